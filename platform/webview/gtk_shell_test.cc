// The real window's dialogs, under the X server and session bus that the caller made (xvfb-run
// and dbus-run-session): where each file chooser and the print dialog start, and where the
// chosen folder leads the next dialog of the same purpose. The dialogs are GTK's own; this
// program answers them from the window's main loop in place of a person.
//
// usage: gtk_shell_test
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/csp.h"
#include "platform/webview/gtk_shell.h"
#include "tests/support/children.h"

namespace fs = std::filesystem;
using namespace elvarin;
using namespace elvarin::platform::webview;

namespace {

std::vector<std::string> failures;

void check(bool ok, const std::string& what) {
  if (!ok) {
    failures.push_back(what);
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  }
}

// What the main loop does with the next dialog that shows, and what it saw there.
struct Answerer {
  std::mutex mu;
  std::condition_variable cv;
  // The next dialog's answer: a path to choose and accept (a save dialog takes its folder and
  // name, a folder dialog the folder), or nothing to cancel; for the print dialog, whether to
  // print.
  std::optional<std::string> choose;
  bool print = false;
  // Filled by the main loop: the folder the file dialog opened in, or the file the print
  // dialog's "Print to File" offered.
  std::optional<std::string> seen;
  std::string target;  // the folder a dialog was sent to, to be accepted there
  bool ready = false;  // the page has loaded

  std::string take(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return seen.has_value(); })) return "(no dialog showed)";
    std::string s = *seen;
    seen.reset();
    return s;
  }
};

Answerer answerer;

std::string pathOfURI(const char* uri) {
  if (uri == nullptr) return "(none)";
  char* p = g_filename_from_uri(uri, nullptr, nullptr);
  std::string s = p != nullptr ? p : std::string("(not a file) ") + uri;
  g_free(p);
  return s;
}

bool printsToFile(GtkPrinter* p) {
  return std::string_view(G_OBJECT_TYPE_NAME(gtk_printer_get_backend(p))) == "GtkPrintBackendFile";
}

// Picks "Print to File" in the print dialog's list of printers, as a person would, once the
// list holds it.
void choosePrintToFile(GtkWidget* w) {
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k != nullptr; k = k->next) choosePrintToFile(GTK_WIDGET(k->data));
    g_list_free(kids);
  }
  if (!GTK_IS_TREE_VIEW(w)) return;
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
  if (model == nullptr) return;
  GtkTreeIter it;
  if (!gtk_tree_model_get_iter_first(model, &it)) return;
  do {
    for (int c = 0; c < gtk_tree_model_get_n_columns(model); ++c) {
      if (!g_type_is_a(gtk_tree_model_get_column_type(model, c), G_TYPE_OBJECT)) continue;
      GObject* o = nullptr;
      gtk_tree_model_get(model, &it, c, &o, -1);
      const bool file = o != nullptr && GTK_IS_PRINTER(o) && printsToFile(GTK_PRINTER(o));
      if (o != nullptr) g_object_unref(o);
      if (file) {
        gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), &it);
        return;
      }
    }
  } while (gtk_tree_model_iter_next(model, &it));
}

// The print dialog's button that shows and chooses the output file: the plain button among the
// printer options.
GtkWidget* fileButton(GtkWidget* w, bool inOption) {
  inOption = inOption || std::string_view(G_OBJECT_TYPE_NAME(w)) == "GtkPrinterOptionWidget";
  if (inOption && GTK_IS_BUTTON(w) && !GTK_IS_TOGGLE_BUTTON(w)) return w;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k != nullptr && found == nullptr; k = k->next) found = fileButton(GTK_WIDGET(k->data), inOption);
    g_list_free(kids);
  }
  return found;
}

// Runs on the main loop every 50 ms, also inside the dialogs' own loops.
gboolean answerDialogs(gpointer) {
  // Held while looked at: answering a dialog may destroy windows.
  GList* tops = gtk_window_list_toplevels();
  g_list_foreach(tops, reinterpret_cast<GFunc>(+[](gpointer w, gpointer) { g_object_ref(w); }), nullptr);
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(w)) continue;
    std::lock_guard lock(answerer.mu);
    // Marked on the widget itself: a new dialog may take the address of one that is gone.
    if (g_object_get_data(G_OBJECT(w), "answered") != nullptr) continue;
    if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
      // Its folder is known a moment after it shows (it is looked up first); a chooser left to
      // itself may show recent files, with no folder, instead. A folder it is sent to is
      // reached a moment later too, and the dialog is answered then.
      GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
      if (!gtk_widget_get_mapped(w)) continue;
      auto* shown = static_cast<gint64*>(g_object_get_data(G_OBJECT(w), "shown"));
      if (shown == nullptr) {
        shown = g_new(gint64, 1);
        *shown = g_get_monotonic_time();
        g_object_set_data_full(G_OBJECT(w), "shown", shown, g_free);
      }
      char* folder = gtk_file_chooser_get_current_folder(fc);
      if (folder == nullptr && g_get_monotonic_time() - *shown < 10 * G_USEC_PER_SEC) continue;
      const std::string now = folder != nullptr ? folder : "(no folder)";
      g_free(folder);
      if (g_object_get_data(G_OBJECT(w), "sent") != nullptr) {
        if (now != answerer.target) continue;
        g_object_set_data(G_OBJECT(w), "answered", w);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
        continue;
      }
      answerer.seen = now;
      answerer.cv.notify_all();
      if (!answerer.choose) {
        g_object_set_data(G_OBJECT(w), "answered", w);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        continue;
      }
      const fs::path p(*answerer.choose);
      const bool save = gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE;
      answerer.target = save ? p.parent_path().string() : p.string();
      g_object_set_data(G_OBJECT(w), "sent", w);
      gtk_file_chooser_set_current_folder(fc, answerer.target.c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else if (GTK_IS_PRINT_UNIX_DIALOG(w)) {
      auto* d = GTK_PRINT_UNIX_DIALOG(w);
      // The printers appear a moment after the dialog; "Print to File" is the one here.
      GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(d);
      if (printer == nullptr || !printsToFile(printer)) {
        choosePrintToFile(w);
        continue;
      }
      GtkPrintSettings* s = gtk_print_unix_dialog_get_settings(d);
      const std::string file = pathOfURI(gtk_print_settings_get(s, GTK_PRINT_SETTINGS_OUTPUT_URI));
      if (g_object_get_data(G_OBJECT(w), "sent") == nullptr) {
        answerer.seen = std::string(gtk_printer_get_name(printer)) + ": " + file;
        answerer.cv.notify_all();
      }
      if (answerer.choose && file != *answerer.choose) {
        // Another file: the person presses the file's button, whose file dialog (answered
        // above) sets it.
        if (g_object_get_data(G_OBJECT(w), "sent") == nullptr) {
          g_object_set_data(G_OBJECT(w), "sent", w);
          if (GtkWidget* b = fileButton(w, false)) gtk_button_clicked(GTK_BUTTON(b));
        }
        g_object_unref(s);
        continue;
      }
      g_object_unref(s);
      g_object_set_data(G_OBJECT(w), "answered", w);
      gtk_dialog_response(GTK_DIALOG(w), answerer.print ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free_full(tops, g_object_unref);
  return G_SOURCE_CONTINUE;
}

std::string makeDir(const fs::path& p) {
  fs::create_directories(p);
  return p.string();
}

constexpr char kPage[] = "<!doctype html><title>t</title><script src=\"t.js\"></script><p>Kit</p>";
// The page says when it is ready, and prints when the program sends "print".
constexpr char kScript[] =
    "window.elvarin.on('print', () => window.print());"
    "window.elvarin.invoke('ready', {});";

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/elvarin-shell-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const std::string home = makeDir(root / "home");
  const std::string work = makeDir(root / "work");
  const std::string other = makeDir(root / "other");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", makeDir(root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", makeDir(root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", makeDir(root / "cache").c_str(), 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  if (chdir(work.c_str()) != 0) return 2;

  const Asset files[] = {{"index.html", kPage}, {"t.js", kScript}};
  WindowOptions w;
  w.app_id = "app.elvarin.ShellTest";
  w.assets = WithCSP(FileServer(files));
  w.invoke = [](std::string_view name, std::string_view) -> Result<SecretBytes> {
    if (name == "ready") {
      std::lock_guard lock(answerer.mu);
      answerer.ready = true;
      answerer.cv.notify_all();
    }
    SecretBytes b;
    b.Append(std::string_view("null"));
    return b;
  };
  std::thread worker;
  w.on_startup = [&](Shell& shell) {
    // Printers of this machine stay out of it (and so does the keyring the CUPS backend asks).
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
    g_timeout_add(50, answerDialogs, nullptr);
    worker = std::thread([&shell, home, other, work] {
      auto next = [](std::optional<std::string> choose, bool print = false) {
        std::lock_guard lock(answerer.mu);
        answerer.choose = std::move(choose);
        answerer.print = print;
      };
      const auto limit = std::chrono::seconds(60);
      auto startsIn = [&](const std::string& want, const std::string& what) {
        const std::string seen = answerer.take(limit);
        check(seen == want, what + " (it opened in " + seen + ")");
      };
      const FileDialog save{"Save an encrypted backup", "Elvarin Backup.elvarin", {}};
      const FileDialog open{"Choose an Elvarin backup", "", {}};
      const FileDialog folder{"Choose a folder for your backups", "", {}};

      // A first dialog opens in the home folder; what is chosen leads the next of its kind.
      next(other + "/copy.elvarin");
      auto got = shell.SaveFile(save);
      startsIn(home, "a save dialog starts in the home folder");
      check(got == other + "/copy.elvarin", "the save dialog answers the chosen file: " + got.value_or("(none)"));
      next(std::nullopt);
      check(!shell.SaveFile(save).has_value(), "a cancelled dialog answers nothing");
      startsIn(other, "the next save dialog starts where the last file went");
      next(std::nullopt);
      (void)shell.OpenFile(open);
      startsIn(home, "another purpose's dialog still starts in the home folder");

      const std::string chosen = makeDir(fs::path(other) / "backups");
      next(chosen);
      got = shell.ChooseFolder(folder);
      startsIn(home, "a folder dialog starts in the home folder");
      check(got == chosen, "the folder dialog answers the chosen folder: " + got.value_or("(none)"));
      next(std::nullopt);
      (void)shell.ChooseFolder(folder);
      startsIn(chosen, "the next folder dialog starts in the chosen folder");
      fs::remove(chosen);
      next(std::nullopt);
      (void)shell.ChooseFolder(folder);
      startsIn(home, "a chosen folder that is gone leads back to the home folder");

      // The print dialog: "Print to File" offers the kit's file in the home folder and writes it
      // there, not into the working folder.
      {
        std::unique_lock lock(answerer.mu);
        answerer.cv.wait_for(lock, limit, [] { return answerer.ready; });
      }
      check(answerer.ready, "the page loaded");
      next(std::nullopt, true);
      shell.Emit("print", "");
      const std::string kit = home + "/Elvarin Emergency Kit.pdf";
      const std::string offered = answerer.take(limit);
      check(offered.ends_with(": " + kit), "the print dialog offers the kit's file in the home folder: " + offered);
      for (int i = 0; i < 600 && !fs::exists(kit); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check(fs::exists(kit), "printing to a file writes it in the home folder");
      check(fs::is_empty(work), "nothing is written to the working folder");
      // Printed elsewhere, the next print offers that folder.
      const std::string elsewhere = other + "/kit.pdf";
      next(elsewhere, true);
      shell.Emit("print", "");
      check(answerer.take(limit).ends_with(": " + kit), "the second print offers the home folder first");
      startsIn(home, "choosing the file in the print dialog starts in the home folder");
      for (int i = 0; i < 600 && !fs::exists(elsewhere); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check(fs::exists(elsewhere), "printing to another file writes that file");
      next(std::nullopt, false);
      shell.Emit("print", "");
      const std::string third = answerer.take(limit);
      check(third.ends_with(": " + other + "/Elvarin Emergency Kit.pdf"),
            "the next print offers the kit's file in the folder last printed to: " + third);
      shell.Quit();
    });
  };
  RunResult r = RunWindow(std::move(w), argc, argv);
  if (worker.joinable()) worker.join();
  check(r.status == 0 && r.error.empty(), "the window ran: " + r.error);
  // WebKit's web and network processes may write in the folder for a moment after the window closed.
  check(elvarin::testing::RemoveOnceChildrenEnd(root), "WebKit's processes ended and the test's folder was removed");
  if (!failures.empty()) {
    std::printf("%zu failures\n", failures.size());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
