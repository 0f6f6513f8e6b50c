// What the program's start-up needs of the browser side: the server that answers the native
// host over the per-user channel. The browser subsystem provides the real one (ServeIPC);
// until then NullPipeServer starts nothing.
#pragma once

#include <functional>

#include "platform/clipboard/clipboard.h"

namespace elvarin::app {

class Core;

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Starts serving on a task of its own and returns at once; onChange is called after each
  // request that reached the core.
  virtual void Start(Core& core, clipboard::ClipboardSink& clipboard, std::function<void()> onChange) = 0;
  // Stops accepting and waits for the connections being answered.
  virtual void Stop() = 0;
};

class NullPipeServer : public PipeServer {
 public:
  void Start(Core&, clipboard::ClipboardSink&, std::function<void()>) override {}
  void Stop() override {}
};

}  // namespace elvarin::app
