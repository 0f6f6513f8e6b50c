#include "platform/webview/gtk_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/crypto.h"
#include "core/internal/strictjson/writer.h"
#include "platform/webview/answer.h"
#include "platform/webview/renderer.h"

namespace elvarin::platform::webview {
namespace {

// The single-instance lock file, open (and locked) for the life of the process once taken.
int instanceLockFd = -1;

constexpr auto kCallsWait = std::chrono::seconds(30);

// WebKit reads the page's messages into a JavaScript context of its own (a JavaScript engine of
// its own in this process), which it destroys after ten seconds without use and builds again for
// the next message. Tearing that engine down on a timer, at a moment when nothing is going on,
// is where the window has been seen to crash inside WebKit's JavaScript library. A script run in
// the page more often than that keeps the context in use (WebKit reads each script's result
// into it), so the window keeps one for as long as it is open.
constexpr guint kKeepContextSeconds = 4;

// What the print dialog's "Print to File" offers as the file's name; the folder is chosen as for
// the file dialogs, under the key kPrintKey.
constexpr char kPrintFileName[] = "Elvarin Emergency Kit.pdf";
constexpr char kPrintKey[] = "print";

// The page's side of the bridge: window.elvarin.
constexpr char kBridgeScript[] = R"JS((function () {
  "use strict";
  const handler = window.webkit.messageHandlers.elvarin;
  const listeners = new Map();
  async function invoke(name, args) {
    const text = await handler.postMessage({ name: String(name), args: args === undefined ? "{}" : JSON.stringify(args) });
    const answer = JSON.parse(text);
    if (!answer.ok) throw new Error(answer.error);
    return answer.result;
  }
  function on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  }
  function deliver(event, hasPayload, payload) {
    for (const fn of listeners.get(event) || []) {
      try { hasPayload ? fn(payload) : fn(); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "elvarin", { value: Object.freeze({ invoke, on }) });
  Object.defineProperty(window, "__elvarinDeliver", { value: deliver });
})();
)JS";

std::string jsonText(std::string_view s) {
  strictjson::Writer w(strictjson::WriteOptions{.invalid_utf8 = strictjson::InvalidUTF8::kReplace});
  w.String(s);
  return w.Finish().value_or("\"\"");
}

// Queues fn for the main loop's thread, where GTK, WebKit and JavaScriptCore may be used; it
// never runs on the calling thread. (g_main_context_invoke runs it at once on any thread that
// can take the main context, and once the window's loop has ended any thread can.) What is
// queued after the loop has stopped for good is never run, and destroy is never called.
void postToMain(GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Runs fn on the main loop and waits for it (or for the window to go away). On the main loop's
// own thread it runs at once.
class MainCall {
 public:
  template <class T>
  static std::optional<T> Run(std::function<T()> fn, const std::atomic<bool>& closing) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> out;
      bool done = false;
      std::function<T()> fn;
    };
    if (closing.load()) return std::nullopt;
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto st = std::make_shared<State>();
    st->fn = std::move(fn);
    auto* hold = new std::shared_ptr<State>(st);
    postToMain(
        [](gpointer p) -> gboolean {
          auto* h = static_cast<std::shared_ptr<State>*>(p);
          auto s = *h;
          delete h;
          T value = s->fn();
          {
            std::lock_guard lock(s->mu);
            s->out = std::move(value);
            s->done = true;
            s->fn = nullptr;
          }
          s->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        hold);
    std::unique_lock lock(st->mu);
    while (!st->done) {
      if (closing.load()) return std::nullopt;
      st->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return std::move(st->out);
  }
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(WindowOptions options) : opt_(std::move(options)) {}
  ~GtkShell() override {
    if (lastPrint_ != nullptr) g_object_unref(lastPrint_);
  }

  // ---- Shell -----------------------------------------------------------------------------
  void Emit(std::string_view event, std::string_view payload) override {
    std::string script = "window.__elvarinDeliver && window.__elvarinDeliver(" + jsonText(event) + "," +
                         (payload.empty() ? std::string("false") : std::string("true,") + std::string(payload)) +
                         ");";
    onMain([this, script = std::move(script)] {
      if (view_ != nullptr) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  void ShowMain() override {
    onMain([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }

  void Quit() override {
    onMain([this] {
      if (window_ != nullptr) gtk_window_close(window_);
    });
  }

  std::optional<std::string> OpenFile(const FileDialog& d) override {
    return dialog(GTK_FILE_CHOOSER_ACTION_OPEN, d);
  }
  std::optional<std::string> ChooseFolder(const FileDialog& d) override {
    return dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, d);
  }
  std::optional<std::string> SaveFile(const FileDialog& d) override { return dialog(GTK_FILE_CHOOSER_ACTION_SAVE, d); }

  Status SetClipboardText(std::string_view text) override {
    if (text.find('\0') != std::string_view::npos) return Fail(Error(std::string("Couldn't use the clipboard.")));
    std::string copy(text);
    auto ok = MainCall::Run<bool>(
        [copy]() mutable {
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          if (cb == nullptr) return false;
          gtk_clipboard_set_text(cb, copy.c_str(), static_cast<gint>(copy.size()));
          gtk_clipboard_store(cb);
          return true;
        },
        closing_);
    if (!ok || !*ok) return Fail(Error(std::string("Couldn't use the clipboard.")));
    return Ok();
  }

  Status OpenURL(std::string_view url) override {
    if (!OpenableURL(url)) return Fail(Error(std::string("not an http or https address")));
    std::string u(url);
    // Handed to the desktop's default handler for the scheme; no shell is involved.
    auto err = MainCall::Run<std::string>(
        [u] {
          GError* e = nullptr;
          if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &e)) return std::string();
          std::string text = e != nullptr ? e->message : "failed";
          if (e != nullptr) g_error_free(e);
          return text;
        },
        closing_);
    if (!err || !err->empty()) return Fail(Error(err ? *err : std::string("closing")));
    return Ok();
  }

  // ---- The window -------------------------------------------------------------------------
  RunResult Run(int argc, char** argv) {
    RunResult result;
    ChooseRenderer();
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    GError* busErr = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busErr);
    if (bus == nullptr) {
      std::fprintf(stderr, "Elvarin: no session bus (%s), so this window runs as an independent instance.\n",
                   busErr != nullptr ? busErr->message : "unknown");
      if (busErr != nullptr) g_error_free(busErr);
      flags = G_APPLICATION_NON_UNIQUE;
    } else {
      g_object_unref(bus);
    }
    if (!g_application_id_is_valid(opt_.app_id.c_str())) {
      result.status = 1;
      result.error = "invalid application id " + opt_.app_id;
      return result;
    }
    app_ = gtk_application_new(opt_.app_id.c_str(), flags);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->activate();
                     }),
                     this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->shutdown();
                     }),
                     this);
    // An ended session or a plain kill closes the window the usual way, so the vault is locked.
    auto onSignal = +[](gpointer self) -> gboolean {
      static_cast<GtkShell*>(self)->Quit();
      return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, onSignal, this);
    guint intr = g_unix_signal_add(SIGINT, onSignal, this);
    // GTK sees no options of ours: only the program name.
    char* gtkArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("elvarin"), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, gtkArgv);
    g_source_remove(term);
    g_source_remove(intr);
    closing_ = true;
    result.calls_done = waitForCalls();
    g_object_unref(app_);
    app_ = nullptr;
    result.status = status;
    if (status != 0 && started_) result.status = 0;
    if (status != 0 && !started_ && !remote_) result.error = "the window could not be shown";
    return result;
  }

 private:
  void onMain(std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    postToMain(
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void activate() {
    if (window_ != nullptr) {
      // A second start of the program handed its launch over.
      ShowMain();
      return;
    }
    if (!holdInstanceLock()) {
      std::fprintf(stderr, "Elvarin is already running with this data folder.\n");
      remote_ = true;  // ends like a second start: nothing was wrong
      return;
    }
    buildWindow();
    started_ = true;
    if (opt_.on_startup) opt_.on_startup(*this);
  }

  // The lock file: another instance holding it means this one must not run. A lock file that
  // cannot be made (no data folder) holds nobody back; the program reports that folder itself.
  bool holdInstanceLock() {
    if (opt_.instance_lock.empty()) return true;
    int fd = ::open(opt_.instance_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const bool held = errno == EWOULDBLOCK;
      ::close(fd);
      return !held;
    }
    // Kept open, and so locked, until the process ends; no program it starts inherits it.
    instanceLockFd = fd;
    return true;
  }

  void shutdown() {
    closing_ = true;
    if (!shutdownDone_ && started_ && opt_.on_shutdown) opt_.on_shutdown();
    shutdownDone_ = true;
  }

  std::string folder(const char* base) const {
    return (std::filesystem::path(base) / opt_.app_id).string();
  }

  void buildWindow() {
    // Web data and caches in the XDG folders of this user, never in the working folder.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", folder(g_get_user_data_dir()).c_str(), "base-cache-directory",
        folder(g_get_user_cache_dir()).c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        ctx, std::string(kScheme).c_str(),
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->answer(req); }, this,
        nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    if (opt_.automation) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<GtkShell*>(self)->automationStarted(session);
                       }),
                       this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "elvarin", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::elvarin",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->call(msg, reply);
                       return TRUE;
                     }),
                     this);
    if (!opt_.probe_script.empty()) {
      WebKitUserScript* probe =
          webkit_user_script_new(opt_.probe_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, probe);
      webkit_user_script_unref(probe);
      webkit_user_content_manager_register_script_message_handler(ucm, "elvarinProbe");
      g_signal_connect(ucm, "script-message-received::elvarinProbe",
                       G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         auto* s = static_cast<GtkShell*>(self);
                         char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         if (s->opt_.on_probe) s->opt_.on_probe(text != nullptr ? text : "");
                         g_free(text);
                       }),
                       this);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, opt_.developer_tools ? TRUE : FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         opt_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(ctx);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                            WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return decide(d, type);
                     }),
                     nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no new windows
                     }),
                     nullptr);
    // The page (or the WebDriver) closing its view closes the window.
    // Closed from the next turn of the loop: whoever asked (the WebDriver among them) is
    // answered before the view goes away.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       g_idle_add(
                           +[](gpointer p) -> gboolean {
                             auto* s = static_cast<GtkShell*>(p);
                             if (s->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(s->window_));
                             return G_SOURCE_REMOVE;
                           },
                           self);
                     }),
                     this);
    g_signal_connect(view_, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation* op, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->preparePrint(op);
                       return FALSE;  // the web view's own print dialog follows
                     }),
                     this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* r, gpointer) -> gboolean {
                       permission(v, r);
                       return TRUE;
                     }),
                     nullptr);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, opt_.title.c_str());
    gtk_window_set_default_size(window_, opt_.width, opt_.height);
    GdkGeometry geo{};
    geo.min_width = opt_.min_width;
    geo.min_height = opt_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       if (s->keepContext_ != 0) g_source_remove(s->keepContext_);
                       s->keepContext_ = 0;
                       s->closing_ = true;
                       s->view_ = nullptr;
                       s->window_ = nullptr;
                     }),
                     this);
    webkit_web_view_load_uri(view_, std::string(kStartURL).c_str());
    keepContext_ = g_timeout_add_seconds(kKeepContextSeconds, +[](gpointer self) -> gboolean {
      auto* s = static_cast<GtkShell*>(self);
      if (s->view_ == nullptr) {
        s->keepContext_ = 0;
        return G_SOURCE_REMOVE;
      }
      webkit_web_view_evaluate_javascript(s->view_, "0", 1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return G_SOURCE_CONTINUE;
    }, this);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  static bool ownPage(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with("elvarin://app/");
  }

  static gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        if (ownPage(webkit_uri_request_get_uri(req))) {
          webkit_policy_decision_use(d);
        } else {
          webkit_policy_decision_ignore(d);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(d);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void permission(WebKitWebView* v, WebKitPermissionRequest* r) {
    // The camera, for the app's own page only; nothing else is granted.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(r);
      if (webkit_user_media_permission_is_for_video_device(media) &&
          !webkit_user_media_permission_is_for_audio_device(media) && ownPage(webkit_web_view_get_uri(v))) {
        webkit_permission_request_allow(r);
        return;
      }
    }
    webkit_permission_request_deny(r);
  }

  void answer(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    Answer a;
    if (!ownPage(uri)) {
      a.status = 404;
      a.content_type = "text/plain; charset=utf-8";
      a.body = "not found";
      a.SetHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
    } else {
      a = opt_.assets(webkit_uri_scheme_request_get_path(req));
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(a.body.data(), static_cast<gssize>(a.body.size()),
                                                               nullptr);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(res, static_cast<guint>(a.status), a.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(res, a.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : a.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(res, headers);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
  }

  void automationStarted(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Elvarin");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkShell*>(self)->view_;
                     }),
                     this);
  }

  // One call from the page: run on a thread of its own, reply on the main thread.
  void call(JSCValue* msg, WebKitScriptMessageReply* reply) {
    std::string name, args;
    if (jsc_value_is_object(msg)) {
      JSCValue* n = jsc_value_object_get_property(msg, "name");
      JSCValue* a = jsc_value_object_get_property(msg, "args");
      if (jsc_value_is_string(n)) {
        char* t = jsc_value_to_string(n);
        name = t;
        g_free(t);
      }
      if (jsc_value_is_string(a)) {
        char* t = jsc_value_to_string(a);
        args = t;
        // The page's copy of the arguments (passwords among them) is not ours to wipe; ours is.
        SecureZero(t, std::strlen(t));
        g_free(t);
      }
      g_object_unref(n);
      g_object_unref(a);
    }
    JSCContext* ctx = jsc_value_get_context(msg);
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    {
      std::lock_guard lock(callsMu_);
      ++calls_;
    }
    std::thread([this, name = std::move(name), args = std::move(args), ctx, reply]() mutable {
      auto r = opt_.invoke(name, args);
      WipeString(args);
      // The answer is built once, in a buffer of its final size, in ASCII (see answer.h), and
      // the page's string is made straight from it (a long list is megabytes: no second copy).
      auto* text = new SecretBytes();
      if (r) {
        text->Reserve(r->size() + 24);
        text->Append(std::string_view("{\"ok\":true,\"result\":"));
        AppendAsciiJSON(*text, r->view());
        text->Append(std::string_view("}"));
      } else {
        text->Append(std::string_view("{\"ok\":false,\"error\":"));
        text->Append(jsonText(r.error().message()));
        text->Append(std::string_view("}"));
      }
      r = Result<SecretBytes>();
      struct Reply {
        SecretBytes* text;
        JSCContext* ctx;
        WebKitScriptMessageReply* reply;
        GtkShell* self;
      };
      auto* rp = new Reply{text, ctx, reply, this};
      // The reply, the context and the answer are let go on the main thread too.
      postToMain(
          [](gpointer p) -> gboolean {
            auto* rp = static_cast<Reply*>(p);
            if (!rp->self->closing_) {
              // Made from the bytes with their length: an all-ASCII answer (the usual case) is
              // copied as it is, where a NUL-ended text would first be widened to UTF-16 in a
              // temporary buffer of twice its size (9 ms instead of 0.5 ms for 1.9 MB).
              GBytes* bytes = g_bytes_new_static(rp->text->data(), rp->text->size());
              JSCValue* v = jsc_value_new_string_from_bytes(rp->ctx, bytes);
              g_bytes_unref(bytes);
              webkit_script_message_reply_return_value(rp->reply, v);
              g_object_unref(v);
            }
            webkit_script_message_reply_unref(rp->reply);
            g_object_unref(rp->ctx);
            delete rp->text;
            delete rp;
            return G_SOURCE_REMOVE;
          },
          rp);
      crypto::EndThread();  // before the count: the window may close and the process exit then
      {
        std::lock_guard lock(callsMu_);
        --calls_;
      }
      callsCv_.notify_all();
    }).detach();
  }

  bool waitForCalls() {
    std::unique_lock lock(callsMu_);
    const auto until = std::chrono::steady_clock::now() + kCallsWait;
    while (calls_ > 0) {
      // Replies queued for the main loop are run (and dropped) while waiting.
      lock.unlock();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      lock.lock();
      if (calls_ == 0) break;
      if (callsCv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                              [&] { return calls_ == 0; })) {
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    lock.unlock();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return true;
  }

  std::optional<std::string> dialog(GtkFileChooserAction action, const FileDialog& d) {
    FileDialog copy = d;
    auto got = MainCall::Run<std::optional<std::string>>(
        [this, action, copy]() -> std::optional<std::string> {
          if (window_ == nullptr) return std::nullopt;
          GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
              copy.title.c_str(), window_, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open",
              "_Cancel");
          GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
          gtk_file_chooser_set_show_hidden(fc, FALSE);
          gtk_file_chooser_set_local_only(fc, TRUE);
          if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (!copy.default_name.empty()) gtk_file_chooser_set_current_name(fc, copy.default_name.c_str());
          }
          if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) gtk_file_chooser_set_create_folders(fc, TRUE);
          // Without a folder of its own a chooser opens in the working folder.
          gtk_file_chooser_set_current_folder(fc, startFolder(copy.title).c_str());
          for (const auto& f : copy.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.label.c_str());
            for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(fc, filter);
          }
          std::optional<std::string> out;
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            char* path = gtk_file_chooser_get_filename(fc);
            if (path != nullptr) {
              out = path;
              g_free(path);
              const std::filesystem::path chosen(*out);
              lastFolder_[copy.title] =
                  (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? chosen : chosen.parent_path()).string();
            }
          }
          g_object_unref(chooser);
          return out;
        },
        closing_);
    if (!got) return std::nullopt;
    return *got;
  }

  // Where a dialog starts (main thread only): the folder last chosen for the same purpose while
  // it still exists, else the home folder, never the working folder. The file dialogs' purposes
  // are their titles (one title each); the print dialog's is kPrintKey.
  std::string startFolder(const std::string& purpose) const {
    std::error_code ec;
    if (auto it = lastFolder_.find(purpose);
        it != lastFolder_.end() && !it->second.empty() && std::filesystem::is_directory(it->second, ec)) {
      return it->second;
    }
    const char* home = g_get_home_dir();
    if (home != nullptr && std::filesystem::is_directory(home, ec)) return home;
    return "/";
  }

  // The page asked to print: the dialog starts from the last print's settings (its printer and
  // options), with "Print to File" offering the kit's name in the folder chosen as above.
  void preparePrint(WebKitPrintOperation* op) {
    GtkPrintSettings* settings = lastPrint_ != nullptr ? gtk_print_settings_copy(lastPrint_) : gtk_print_settings_new();
    const std::string file = (std::filesystem::path(startFolder(kPrintKey)) / kPrintFileName).string();
    if (char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr); uri != nullptr) {
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
      g_free(uri);
    }
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer self) {
                       static_cast<GtkShell*>(self)->printFinished(op);
                     }),
                     this);
  }

  // A print went ahead: its settings are the next print's start, and the folder of a file it
  // printed to is the next one's folder.
  void printFinished(WebKitPrintOperation* op) {
    GtkPrintSettings* settings = webkit_print_operation_get_print_settings(op);
    if (settings == nullptr) return;
    if (lastPrint_ != nullptr) g_object_unref(lastPrint_);
    lastPrint_ = gtk_print_settings_copy(settings);
    const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
    if (uri == nullptr) return;
    if (char* path = g_filename_from_uri(uri, nullptr, nullptr); path != nullptr) {
      lastFolder_[kPrintKey] = std::filesystem::path(path).parent_path().string();
      g_free(path);
    }
  }

  WindowOptions opt_;
  std::map<std::string, std::string> lastFolder_;
  GtkPrintSettings* lastPrint_ = nullptr;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint keepContext_ = 0;
  bool started_ = false;
  bool remote_ = false;
  bool shutdownDone_ = false;
  std::atomic<bool> closing_{false};
  std::mutex callsMu_;
  std::condition_variable callsCv_;
  int calls_ = 0;
};

}  // namespace

RunResult RunWindow(WindowOptions options, int argc, char** argv) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  RunResult r = shell->Run(argc, argv);
  // The shell is kept when calls are still running: they may still reach it.
  if (!r.calls_done) {
    (void)shell.release();
  }
  return r;
}

}  // namespace elvarin::platform::webview
