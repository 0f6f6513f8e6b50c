// The real window's bridge calls over a long session, under the X server and session bus that
// the caller made (xvfb-run and dbus-run-session): calls that outlive ten quiet seconds, calls
// that end while others run, events sent from a worker thread, and quiet spells longer than ten
// seconds between. Every call is answered with its own result, and WebKit keeps one JavaScript
// context for the page's messages all along: left unused for ten seconds, it tears that context
// (and its JavaScript engine) down and builds another for the next message, which is where the
// window has been seen to crash. The contexts are counted here by standing in for
// JSGlobalContextCreate, which WebKit calls through this program's exported symbols. Last, calls
// that end after the window has closed: their replies are let go on the main thread, never on
// the thread that ran the call.
//
// usage: gtk_shell_calls_test [ROUNDS]
#include <dlfcn.h>
#include <glib.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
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
std::atomic<int> contextsMade{0};
pthread_t mainThread;
std::atomic<int> repliesOffMain{0};

void check(bool ok, const std::string& what) {
  if (!ok) {
    failures.push_back(what);
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  }
}

// What the page reports, and the calls that the test holds until it lets them go.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;  // "report" calls: what the page saw
  int held = 0;                      // "hold" calls waiting
  int release = 0;                   // how many held calls may end
};
Board board;

constexpr char kPage[] = "<!doctype html><title>t</title><script src=\"t.js\"></script>";
// Each round: one call held by the program; while it waits, short calls come and go (or none);
// then the program lets it go and the page reports what each call answered.
constexpr char kScript[] = R"JS(
const say = (text) => window.elvarin.invoke("report", { text });
window.elvarin.on("round", async (spec) => {
  try {
    const held = window.elvarin.invoke("hold", { n: spec.n });
    const during = [];
    if (spec.during) {
      for (let i = 0; i < 3; i++) during.push(await window.elvarin.invoke("echo", { n: i }));
    }
    const answer = await held;
    await say("round " + spec.n + " " + JSON.stringify(answer) + " " + JSON.stringify(during));
  } catch (e) {
    await say("round " + spec.n + " error " + e.message);
  }
});
window.elvarin.on("late", (spec) => {
  for (let i = 0; i < spec.count; i++) window.elvarin.invoke("hold", { late: i }).catch(() => {});
});
say("ready");
)JS";

std::string waitReport(std::chrono::seconds limit) {
  std::unique_lock lock(board.mu);
  if (!board.cv.wait_for(lock, limit, [] { return !board.reports.empty(); })) return "(no report)";
  std::string r = board.reports.front();
  board.reports.erase(board.reports.begin());
  return r;
}

bool waitHeld(std::chrono::seconds limit) {
  std::unique_lock lock(board.mu);
  return board.cv.wait_for(lock, limit, [] { return board.held > 0; });
}

}  // namespace

// WebKit's (and JavaScriptCore's) calls to this function come here: the program's own symbols
// come first. Counted, then handed to the real one.
extern "C" void* JSGlobalContextCreate(void* globalObjectClass) {
  using Create = void* (*)(void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "JSGlobalContextCreate"));
  ++contextsMade;
  return real(globalObjectClass);
}

// The shell's calls to let a reply go come here first (this program's symbols come first).
extern "C" void webkit_script_message_reply_unref(void* reply) {
  using Unref = void (*)(void*);
  static const auto real = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, "webkit_script_message_reply_unref"));
  if (!pthread_equal(pthread_self(), mainThread)) ++repliesOffMain;
  real(reply);
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  mainThread = pthread_self();
  char tmpl[] = "/tmp/elvarin-calls-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  const Asset files[] = {{"index.html", kPage}, {"t.js", kScript}};
  WindowOptions w;
  w.app_id = "app.elvarin.CallsTest";
  w.assets = WithCSP(FileServer(files));
  w.invoke = [](std::string_view name, std::string_view args) -> Result<SecretBytes> {
    SecretBytes b;
    if (name == "report") {
      std::lock_guard lock(board.mu);
      board.reports.emplace_back(args);
      board.cv.notify_all();
    } else if (name == "hold") {
      std::unique_lock lock(board.mu);
      ++board.held;
      board.cv.notify_all();
      board.cv.wait(lock, [] { return board.release > 0; });
      --board.release;
      --board.held;
      b.Append(std::string_view("{\"held\":"));
      b.Append(args);
      b.Append(std::string_view("}"));
      return b;
    } else if (name == "echo") {
      b.Append(args);
      return b;
    }
    b.Append(std::string_view("null"));
    return b;
  };
  std::thread worker;
  w.on_startup = [&](Shell& shell) {
    // The rounds run on a worker thread, which sends the page its events.
    worker = std::thread([&shell, rounds] {
      check(waitReport(std::chrono::seconds(120)).find("ready") != std::string::npos, "the page loaded");
      for (int n = 0; n < rounds; ++n) {
        const bool during = n % 2 == 1;
        shell.Emit("round", "{\"n\":" + std::to_string(n) + ",\"during\":" + (during ? "true" : "false") + "}");
        check(waitHeld(std::chrono::seconds(60)), "round " + std::to_string(n) + ": the held call came");
        // Longer than WebKit keeps its context for the page's messages without use.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        {
          std::lock_guard lock(board.mu);
          ++board.release;
          board.cv.notify_all();
        }
        const std::string got = waitReport(std::chrono::seconds(60));
        const std::string n_ = std::to_string(n);
        const std::string want = std::string("{\"text\":\"round ") + n_ + " {\\\"held\\\":{\\\"n\\\":" + n_ + "}} " +
                                 (during ? "[{\\\"n\\\":0},{\\\"n\\\":1},{\\\"n\\\":2}]" : "[]") + "\"}";
        check(got == want, "round " + n_ + ": " + got + " (want " + want + ")");
        // Quiet again, past ten seconds, before the next round.
        std::this_thread::sleep_for(std::chrono::seconds(11));
      }
      check(contextsMade == 1, "WebKit kept one context for the page's messages; it made " +
                                   std::to_string(contextsMade.load()));
      // Calls still running when the window closes, let go once its loop has ended.
      constexpr int kLate = 8;
      shell.Emit("late", "{\"count\":" + std::to_string(kLate) + "}");
      {
        std::unique_lock lock(board.mu);
        check(board.cv.wait_for(lock, std::chrono::seconds(60), [] { return board.held == kLate; }),
              "the late calls came");
      }
      shell.Quit();
      // The window's loop has ended when another thread can take the main context.
      bool ended = false;
      for (int i = 0; i < 6000 && !ended; ++i) {
        if (g_main_context_acquire(g_main_context_default())) {
          g_main_context_release(g_main_context_default());
          ended = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      check(ended, "the window's loop ended");
      std::lock_guard lock(board.mu);
      board.release += kLate;
      board.cv.notify_all();
    });
  };
  RunResult r = RunWindow(std::move(w), argc, argv);
  if (worker.joinable()) worker.join();
  check(r.status == 0 && r.error.empty(), "the window ran: " + r.error);
  check(r.calls_done, "the late calls ended before the window's wait did");
  check(repliesOffMain == 0, std::to_string(repliesOffMain.load()) + " replies were let go off the main thread");
  // WebKit's web and network processes may write in the folder for a moment after the window closed.
  check(elvarin::testing::RemoveOnceChildrenEnd(root), "WebKit's processes ended and the test's folder was removed");
  if (!failures.empty()) {
    std::printf("%zu failures\n", failures.size());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
