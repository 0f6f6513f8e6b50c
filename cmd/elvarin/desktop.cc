#include "cmd/elvarin/desktop.h"

#include "cmd/elvarin/window_slot.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "app/bridge/bridge.h"
#include "app/bridge/services.h"
#include "app/core.h"
#include "app/import_service.h"
#include "app/pipe_server.h"
#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "app/updates.h"
#include "app/hostreg/hostreg.h"
#include "core/internal/strictjson/writer.h"
#include "core/masterpw/masterpw.h"
#include "core/paths/paths.h"
#include "core/vault/model.h"
#include "platform/browserreg/linux_registry.h"
#include "platform/clipboard/system_clipboard.h"
#include "platform/sound/sound.h"
#include "platform/webview/csp.h"
#include "platform/webview/gtk_shell.h"

namespace elvarin::desktop {
namespace {

using platform::webview::Shell;

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace

std::string SingleInstanceID() {
  const char* dir = std::getenv("ELVARIN_DATA_DIR");
  if (dir == nullptr) return std::string(kAppID);
  return std::string(kAppID) + "-" + hex8(paths::Fnv1a(dir));
}

int Run(int argc, char** argv, Probe probe, bool automation) {
  // 1. The data folder; a failure shows later, where files are written.
  (void)paths::EnsureDataDir();

  // 2. to 4. The core, the updater and the bridge.
  app::Core::Options options;
  options.protected_kdf = vault::DefaultKdf;
  options.new_sync = app::sync::Factory();
  options.new_sharing = [](app::Core& c) { return std::make_unique<app::sync::RealSharing>(c); };
  auto core = app::Core::NewCore(paths::SettingsPath(), paths::VaultPath(), vault::UnprotectedKdf.memory_kib,
                                 vault::UnprotectedKdf.iterations, vault::UnprotectedKdf.parallelism,
                                 std::move(options));
  WindowSlot window;
  app::update::Updater updater;
  updater.Core = core.get();
  updater.Emit = [&window](const std::string& event, const std::optional<strictjson::Value>& payload) {
    std::string text;
    if (payload) {
      strictjson::Writer w;
      w.Write(*payload);
      text = w.Finish().value_or("");
    }
    window.Emit(event, text);
  };
  updater.Quit = [&window] { window.Quit(); };
  auto updates = std::make_unique<bridge::UpdaterService>(updater);
  auto imports = std::make_unique<bridge::CoreImport>(*core);
  auto pipe = std::make_unique<bridge::BrowserPipe>();
  clipboard::SystemClipboard clip;
  auto sound = platform::sound::NewSystemSound();
  platform::browserreg::LinuxRegistry registry;
  bridge::Bridge bridge(bridge::Services{*core, *updates, *imports, window, clip, *sound, registry});

  auto onChange = [&window] { window.Emit("state-changed", ""); };
  // The strength rater's data, built ahead of the first rating.
  std::thread prepare([] { masterpw::Prepare(); });

  // 5. to 8. The window.
  std::vector<platform::webview::Asset> files;
  for (const auto& [path, data] : PageFiles()) files.push_back({path, data});
  platform::webview::WindowOptions w;
  w.app_id = SingleInstanceID();
  w.instance_lock = (std::filesystem::path(paths::DataDir()) / kInstanceLock).string();
  w.assets = platform::webview::WithCSP(platform::webview::FileServer(files));
  w.invoke = [&bridge](std::string_view name, std::string_view args) { return bridge.Invoke(name, args); };
#ifndef NDEBUG
  w.developer_tools = true;
#endif
  w.automation = automation;
  w.probe_script = std::move(probe.script);
  w.on_probe = std::move(probe.on_message);
  w.on_startup = [&](Shell& shell) {
    window.Set(&shell);
    // start: the tasks that run while the window is open. The single-instance lock is held
    // by now, so the socket server may replace a socket file left by an earlier run.
    if (core->BrowserIntegration()) (void)app::BrowserInstall(registry);
    // ---- The long-running tasks: the browser pipe server, the idle check, backups, device sync
    // (through its seam) and the update task.
    pipe->Start(*core, clip, onChange);
    core->StartIdleLoop(onChange);
    core->StartBackupLoop(onChange);
    core->sync()->Start(onChange);
    updates->StartLoop();
  };
  // The slot is emptied before the window's shell goes away: the tasks run on, and reach no
  // window from then on.
  w.on_shutdown = [&] {
    window.Clear();
    core->Lock();
  };
  auto result = platform::webview::RunWindow(std::move(w), argc, argv);
  window.Clear();

  // The way out: the vault is locked, then the tasks are stopped and waited for before the
  // objects they use are destroyed.
  core->Lock();
  pipe->Stop();
  core->StopTasks();
  prepare.join();
  if (!result.calls_done) {
    // A bridge call is still running and may still use the core: end without destroying it.
    core->Lock();
    std::fflush(nullptr);
    std::_Exit(result.status);
  }
  core->Lock();
  if (!result.error.empty()) {
    std::fprintf(stderr, "Elvarin couldn't start: %s\n", result.error.c_str());
    return 1;
  }
  return result.status;
}

}  // namespace elvarin::desktop
