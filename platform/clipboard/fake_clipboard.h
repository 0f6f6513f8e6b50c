// A clipboard for tests: remembers every copy, clears on request as the real one would.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace elvarin::clipboard {

class FakeClipboard : public ClipboardSink {
 public:
  struct Copy {
    std::string text;
    std::uint32_t seconds = 0;
  };

  Status CopySecret(std::string_view text, std::uint32_t seconds) override {
    std::lock_guard lock(mu_);
    if (fail_ || text.find('\0') != std::string_view::npos) {
      return Fail(ErrClipboard, std::string(kClipboardFailed));
    }
    copies_.push_back({std::string(text), seconds});
    contents_ = std::string(text);
    return Ok();
  }

  // Runs the clearing of copy number i as its timer would: clears only when the clipboard
  // still holds exactly that copy's text.
  void Expire(std::size_t i) {
    std::lock_guard lock(mu_);
    if (i < copies_.size() && contents_ && *contents_ == copies_[i].text) contents_.reset();
  }
  // Another program puts text on the clipboard.
  void SetFromElsewhere(std::string text) {
    std::lock_guard lock(mu_);
    contents_ = std::move(text);
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::optional<std::string> Contents() const {
    std::lock_guard lock(mu_);
    return contents_;
  }
  std::vector<Copy> Copies() const {
    std::lock_guard lock(mu_);
    return copies_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Copy> copies_;
  std::optional<std::string> contents_;
  bool fail_ = false;
};

}  // namespace elvarin::clipboard
