// Runs against a real X server (Xvfb, started by with_display.sh) and reads the clipboard
// with xclip, as another program on the desktop would.
#include "platform/clipboard/system_clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace elvarin::clipboard {
namespace {

// Output and exit status of a shell command.
struct Output {
  std::string out;
  int status = -1;
};

Output run(const std::string& cmd) {
  Output r;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

Output xclipOut(const std::string& target = "") {
  std::string cmd = "xclip -selection clipboard -o";
  if (!target.empty()) cmd += " -t " + target;
  return run(cmd);
}

// One GTK event loop for the whole test program, on its own thread, as the window's loop is
// in the desktop program.
class GtkLoop : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = getenv("ELVARIN_TEST_DISPLAY");
    if (display == nullptr || *display == '\0') return;
    setenv("DISPLAY", display, 1);
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    thread_ = std::thread([&] {
      bool ok = gtk_init_check(nullptr, nullptr);
      {
        std::lock_guard lock(mu);
        ready_ = ok;
        started = true;
      }
      cv.notify_all();
      if (ok) gtk_main();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    if (ready_) {
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
    thread_.join();
  }
  static bool ready() { return ready_; }

 private:
  std::thread thread_;
  static inline bool ready_ = false;
};

const auto* const kLoop = ::testing::AddGlobalTestEnvironment(new GtkLoop);

#define NEED_DISPLAY()                                                    \
  if (!GtkLoop::ready()) GTEST_SKIP() << "needs an X display (with_display.sh)"

// A sleep that returns when the test says so.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  SystemClipboard::Sleep sleeper() {
    return [this](std::chrono::seconds) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    };
  }
};

// Polls until the clipboard no longer offers text (the clearing runs on other threads).
bool waitUntilEmpty() {
  for (int i = 0; i < 100; ++i) {
    Output r = xclipOut();
    if (r.status != 0 || r.out.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(SystemClipboard, OffersTheSecretMarkedAndClearsItAfterItsTime) {
  NEED_DISPLAY();
  // The secret's time is held open until it has been read: on a slow machine its second could
  // otherwise end while xclip is still asking for it, and xclip waits for an answer for ever.
  Gate gate;
  SystemClipboard clipboard(gate.sleeper());
  const std::string secret = "Qp7r-Hz2m-Lw9c-Tn5b ünï";
  ASSERT_TRUE(clipboard.CopySecret(secret, 1).has_value());

  Output targets = xclipOut("TARGETS");
  ASSERT_EQ(targets.status, 0);
  EXPECT_NE(targets.out.find("x-kde-passwordManagerHint"), std::string::npos) << targets.out;
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;

  Output hint = xclipOut("x-kde-passwordManagerHint");
  EXPECT_EQ(hint.out, "secret");
  Output text = xclipOut("UTF8_STRING");
  EXPECT_TRUE(text.out == secret) << "the copied text is not on the clipboard";

  gate.Open();
  EXPECT_TRUE(waitUntilEmpty()) << "the secret is still on the clipboard after its time";
}

TEST(SystemClipboard, LeavesTextThatReplacedTheSecret) {
  NEED_DISPLAY();
  Gate gate;
  SystemClipboard clipboard(gate.sleeper());
  ASSERT_TRUE(clipboard.CopySecret("first secret", 30).has_value());
  // xclip stays in the background to serve its text; keep it off our pipes.
  ASSERT_EQ(system("printf 'other text' | xclip -selection clipboard -i >/dev/null 2>&1"), 0);
  // xclip takes the selection from its background child: wait until it really holds it
  // before the clearing task may look.
  bool replaced = false;
  for (int i = 0; i < 100 && !replaced; ++i) {
    replaced = xclipOut().out == "other text";
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(replaced) << "xclip did not take the clipboard";
  gate.Open();
  // The clearing task has run once the event loop has answered a later request; give it
  // the time to do so, then the other text must still be there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(xclipOut().out, "other text");
}

TEST(SystemClipboard, RefusesTextWithNul) {
  SystemClipboard clipboard;
  auto st = clipboard.CopySecret(std::string_view("a\0b", 3), 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Couldn't use the clipboard.");
}

}  // namespace
}  // namespace elvarin::clipboard
