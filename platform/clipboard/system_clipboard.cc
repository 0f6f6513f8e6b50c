#include "platform/clipboard/system_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/secret.h"

namespace elvarin::clipboard {
namespace {

constexpr const char* kHintTarget = "x-kde-passwordManagerHint";
constexpr const char* kHintValue = "secret";
constexpr guint kInfoText = 0;
constexpr guint kInfoHint = 1;
// How long a caller waits for the event loop to take the clipboard.
constexpr auto kLoopWait = std::chrono::seconds(5);

// One offer on the clipboard; owned by GTK from set_with_data until its clear callback.
struct Offer {
  SecretBytes text;
};

void offerGet(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  if (info == kInfoHint) {
    gtk_selection_data_set(sel, gdk_atom_intern_static_string(kHintTarget), 8,
                           reinterpret_cast<const guchar*>(kHintValue),
                           static_cast<gint>(std::strlen(kHintValue)));
    return;
  }
  gtk_selection_data_set_text(sel, reinterpret_cast<const gchar*>(offer->text.data()),
                              static_cast<gint>(offer->text.size()));
}

void offerClear(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

// Runs fn on the default main context's thread: at once when this thread owns it, else
// queued to it (never run here: g_main_context_invoke would run it on this thread whenever the
// context has no owner, as once the window's loop has ended, and GTK is not to be used from any
// other thread). The shared state survives a caller that stopped waiting.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::function<bool()> fn;
};

gboolean runCall(gpointer data) {
  auto call = *static_cast<std::shared_ptr<Call>*>(data);
  bool ok = call->fn();
  {
    std::lock_guard lock(call->mu);
    call->ok = ok;
    call->done = true;
    // The work is done; drop what it captured (the secret's copy) now.
    call->fn = nullptr;
  }
  call->cv.notify_all();
  return G_SOURCE_REMOVE;
}

bool onLoop(std::function<bool()> fn, bool wait) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runCall, new std::shared_ptr<Call>(call),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  if (!wait) return true;
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, kLoopWait, [&] { return call->done; })) return false;
  return call->ok;
}

bool setSecret(const SecretBytes& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (cb == nullptr) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kInfoText);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kHintTarget), 0, kInfoHint);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  auto* offer = new Offer{text.Copy()};
  gboolean ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), offerGet, offerClear, offer);
  gtk_target_table_free(targets, n);
  if (!ok) {
    delete offer;
    return false;
  }
  return true;
}

struct Check {
  SecretBytes text;
};

void checkAndClear(GtkClipboard* cb, const gchar* current, gpointer data) {
  std::unique_ptr<Check> check(static_cast<Check*>(data));
  if (current == nullptr) return;
  std::string_view now(current);
  if (now != check->text.view()) return;
  // Take the clipboard with nothing on it, then give it up: the selection has no owner.
  gtk_clipboard_set_text(cb, "", 0);
  gtk_clipboard_clear(cb);
}

void clearIfStill(std::shared_ptr<SecretBytes> text) {
  onLoop(
      [text] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return false;
        GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_text(cb, checkAndClear, new Check{text->Copy()});
        return true;
      },
      /*wait=*/false);
}

}  // namespace

SystemClipboard::SystemClipboard()
    : sleep_([](std::chrono::seconds s) { std::this_thread::sleep_for(s); }) {}

SystemClipboard::SystemClipboard(Sleep sleep) : sleep_(std::move(sleep)) {}

Status SystemClipboard::CopySecret(std::string_view text, std::uint32_t seconds) {
  if (text.find('\0') != std::string_view::npos) return Fail(ErrClipboard, std::string(kClipboardFailed));
  auto secret = std::make_shared<SecretBytes>(text);
  bool ok = onLoop([secret] { return setSecret(*secret); }, /*wait=*/true);
  if (!ok) return Fail(ErrClipboard, std::string(kClipboardFailed));
  // Each copy has its own clearing task; nothing waits for it.
  std::thread([sleep = sleep_, secret, seconds] {
    sleep(std::chrono::seconds(seconds));
    clearIfStill(secret);
  }).detach();
  return Ok();
}

}  // namespace elvarin::clipboard
