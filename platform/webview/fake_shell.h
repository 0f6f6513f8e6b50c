// A window for tests: records events, clipboard text and opened addresses, and answers each
// file dialog with the next queued answer (none queued: cancelled).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/webview/shell.h"

namespace elvarin::platform::webview {

// One mutex guards all the recorded state, and the reading methods return copies, so a test may
// look while other threads call the shell.
class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Shown {
    std::string kind;  // "open", "folder", "save"
    FileDialog dialog;
  };

  void Emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(payload)});
    // Runs on the emitting thread with mu_ held, so the callback must not call this shell: the
    // mutex is not recursive.
    if (onEmit_) onEmit_(events_.back());
  }
  void ShowMain() override {
    std::lock_guard lock(mu_);
    ++shown_;
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }
  std::optional<std::string> OpenFile(const FileDialog& d) override { return answer("open", d); }
  std::optional<std::string> ChooseFolder(const FileDialog& d) override { return answer("folder", d); }
  std::optional<std::string> SaveFile(const FileDialog& d) override { return answer("save", d); }
  Status SetClipboardText(std::string_view text) override {
    std::lock_guard lock(mu_);
    // A failed call leaves the earlier clipboard text in place.
    if (clipboardFails_) return Fail(Error(std::string("Couldn't use the clipboard.")));
    clipboard_ = std::string(text);
    return Ok();
  }
  Status OpenURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    // A refused address is not recorded, so Opened lists only those that passed OpenableURL.
    if (!OpenableURL(url)) return Fail(Error(std::string("not an http or https address")));
    opened_.emplace_back(url);
    return Ok();
  }

  // Test controls.
  void QueueAnswer(std::optional<std::string> path) {
    // An empty optional may be queued too: it cancels one dialog and leaves the later answers for
    // the next ones.
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(path));
  }
  void SetClipboardFails(bool fails) {
    std::lock_guard lock(mu_);
    clipboardFails_ = fails;
  }
  void OnEmit(std::function<void(const Event&)> fn) {
    std::lock_guard lock(mu_);
    onEmit_ = std::move(fn);
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Shown> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::optional<std::string> Clipboard() {
    // Empty until a text has been set, and again after Reset; this differs from a text of length
    // zero.
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  void Reset() {
    // Clears the records and the queued answers. The emit callback, the clipboard failure switch
    // and the show and quit counts stay as they were.
    std::lock_guard lock(mu_);
    events_.clear();
    dialogs_.clear();
    answers_.clear();
    clipboard_.reset();
    opened_.clear();
  }

 private:
  // The three dialog kinds share one queue, used in call order. With "/a" queued, the first dialog
  // of whatever kind gets "/a" and the second is cancelled; both are recorded.
  std::optional<std::string> answer(const char* kind, const FileDialog& d) {
    std::lock_guard lock(mu_);
    dialogs_.push_back({kind, d});
    if (answers_.empty()) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  std::mutex mu_;
  std::vector<Event> events_;
  std::function<void(const Event&)> onEmit_;
  std::vector<Shown> dialogs_;
  std::deque<std::optional<std::string>> answers_;
  std::optional<std::string> clipboard_;
  bool clipboardFails_ = false;
  std::vector<std::string> opened_;
  int shown_ = 0;
  int quits_ = 0;
};

}  // namespace elvarin::platform::webview
