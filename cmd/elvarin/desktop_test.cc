#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/elvarin/desktop.h"
#include "cmd/elvarin/window_slot.h"
#include "platform/webview/fake_shell.h"

namespace elvarin::desktop {
namespace {

TEST(SingleInstanceID, FollowsTheDataFolder) {
  struct Case {
    const char* dir;  // nullptr: not set
    std::string want;
  } cases[] = {
      {nullptr, "app.elvarin.Elvarin"},
      {"", "app.elvarin.Elvarin-811c9dc5"},
      {"a", "app.elvarin.Elvarin-e40c292c"},
  };
  for (const auto& c : cases) {
    if (c.dir == nullptr) {
      unsetenv("ELVARIN_DATA_DIR");
    } else {
      setenv("ELVARIN_DATA_DIR", c.dir, 1);
    }
    EXPECT_EQ(SingleInstanceID(), c.want) << (c.dir ? c.dir : "(unset)");
  }
}

TEST(PageFiles, HoldTheWholePage) {
  std::set<std::string> paths;
  for (const auto& [path, data] : PageFiles()) {
    paths.insert(std::string(path));
    EXPECT_FALSE(data.empty()) << path;
  }
  for (const char* want : {"index.html", "app.js", "style.css", "browsers/chrome.svg", "browsers/edge.svg",
                           "browsers/firefox.svg"}) {
    EXPECT_TRUE(paths.count(want)) << want;
  }
}

// A window whose Emit holds the task that called it until the test lets it go.
class HeldShell final : public platform::webview::FakeShell {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
    inside = false;
    log.push_back("emit left the window");
    lock.unlock();
    FakeShell::Emit(event, payload);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool let_go = false;
  std::vector<std::string> log;
};

// The window's shell is destroyed once the slot is emptied: a task inside it then (a backup
// task's event, say) must have left it by the time Clear returns, and nothing reaches it after.
TEST(WindowSlot, ClearWaitsForCallsInsideTheWindow) {
  HeldShell shell;
  WindowSlot slot;
  slot.Set(&shell);
  std::thread task([&] { slot.Emit("state-changed", ""); });
  {
    std::unique_lock lock(shell.mu);
    ASSERT_TRUE(shell.cv.wait_for(lock, std::chrono::seconds(30), [&] { return shell.inside; }));
  }
  bool cleared = false;
  std::mutex clearMu;
  std::condition_variable clearCv;
  std::thread closing([&] {
    slot.Clear();
    std::lock_guard lock(shell.mu);
    shell.log.push_back("cleared");
    std::lock_guard l2(clearMu);
    cleared = true;
    clearCv.notify_all();
  });
  {
    // A Clear that does not wait returns at once; one that waits is still waiting here.
    std::unique_lock lock(clearMu);
    clearCv.wait_for(lock, std::chrono::milliseconds(300), [&] { return cleared; });
  }
  {
    std::lock_guard lock(shell.mu);
    shell.let_go = true;
    shell.cv.notify_all();
  }
  task.join();
  closing.join();
  EXPECT_EQ(shell.log, (std::vector<std::string>{"emit left the window", "cleared"}));
  slot.Emit("state-changed", "");
  slot.Quit();
  EXPECT_EQ(shell.Events().size(), 1u);
  EXPECT_EQ(shell.Quits(), 0);
  shell.QueueAnswer("/tmp/x");
  EXPECT_FALSE(slot.OpenFile({}).has_value());
  EXPECT_TRUE(shell.Dialogs().empty());
  EXPECT_FALSE(slot.SetClipboardText("x").has_value());
}

}  // namespace
}  // namespace elvarin::desktop
