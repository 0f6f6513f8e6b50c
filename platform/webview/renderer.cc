/*
 * Looks through a device folder for a render node this process can both read and write, and sets
 * the environment variable that turns WebKit's DMA-BUF renderer off when it finds none.
 */
#include "platform/webview/renderer.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace elvarin::platform::webview {

namespace {
constexpr char kSetting[] = "WEBKIT_DISABLE_DMABUF_RENDERER";
}

bool UseSharedMemoryRenderer(const std::filesystem::path& devices, bool userChose) {
  if (userChose) return false;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, which ends the loop, so the answer is
  // true.
  for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

void ChooseRenderer() {
  if (UseSharedMemoryRenderer("/dev/dri", std::getenv(kSetting) != nullptr)) ::setenv(kSetting, "1", 0);
}

}  // namespace elvarin::platform::webview
