// Which of WebKitGTK's two ways of handing frames to the window the program uses.
//
// The DMA-BUF renderer draws through the GPU's render node. Without one (a virtual machine, a
// remote session, Xvfb) WebKit still picks it and falls back to software buffers that take over a
// second per frame while the window starts, so there the shared-memory renderer is chosen. A
// choice already made in the environment (WEBKIT_DISABLE_DMABUF_RENDERER) is left as it is.
#pragma once

#include <filesystem>

namespace elvarin::platform::webview {

// True when frames should go through shared memory: no render node ("renderD…") that this
// user may open is in the given device folder, and the user has not chosen.
bool UseSharedMemoryRenderer(const std::filesystem::path& devices, bool userChose);

// Makes the choice for this process and the web processes it starts; called before WebKit
// starts.
void ChooseRenderer();

}  // namespace elvarin::platform::webview
