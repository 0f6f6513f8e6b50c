// The window context slot: empty until the window exists, then the window's shell, until the
// window goes away. Every operation that needs the window does nothing while the slot is empty
// (a dialog answers nothing, the clipboard and opening an address fail). The tasks reach the
// window only through it, from any thread.
#pragma once

#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/webview/shell.h"

namespace elvarin::desktop {

class WindowSlot final : public platform::webview::Shell {
 public:
  using FileDialog = platform::webview::FileDialog;

  void Set(Shell* shell) {
    std::unique_lock lock(mu_);
    shell_ = shell;
  }
  // Empties the slot once no call is inside the shell any more: the shell may be destroyed as
  // soon as this returns. (A call inside a dialog ends when the window is closing.)
  void Clear() {
    std::unique_lock lock(mu_);
    shell_ = nullptr;
  }

  void Emit(std::string_view event, std::string_view payload) override {
    std::shared_lock lock(mu_);
    if (shell_ != nullptr) shell_->Emit(event, payload);
  }
  void ShowMain() override {
    std::shared_lock lock(mu_);
    if (shell_ != nullptr) shell_->ShowMain();
  }
  void Quit() override {
    std::shared_lock lock(mu_);
    if (shell_ != nullptr) shell_->Quit();
  }
  std::optional<std::string> OpenFile(const FileDialog& d) override {
    std::shared_lock lock(mu_);
    return shell_ != nullptr ? shell_->OpenFile(d) : std::nullopt;
  }
  std::optional<std::string> ChooseFolder(const FileDialog& d) override {
    std::shared_lock lock(mu_);
    return shell_ != nullptr ? shell_->ChooseFolder(d) : std::nullopt;
  }
  std::optional<std::string> SaveFile(const FileDialog& d) override {
    std::shared_lock lock(mu_);
    return shell_ != nullptr ? shell_->SaveFile(d) : std::nullopt;
  }
  Status SetClipboardText(std::string_view text) override {
    std::shared_lock lock(mu_);
    return shell_ != nullptr ? shell_->SetClipboardText(text) : Fail(Error(std::string("Couldn't use the clipboard.")));
  }
  Status OpenURL(std::string_view url) override {
    std::shared_lock lock(mu_);
    return shell_ != nullptr ? shell_->OpenURL(url) : Fail(Error(std::string("no window")));
  }

 private:
  std::shared_mutex mu_;
  Shell* shell_ = nullptr;
};

}  // namespace elvarin::desktop
