// elvarin-native-host: started by a browser for the Elvarin extension.
#include <csignal>
#include <string>
#include <vector>

#include "cmd/elvarin-native-host/host.h"
#include "platform/ipc/fd_stream.h"
#include "platform/ipc/unix_socket.h"
#include "platform/launch/launch.h"

int main(int argc, char** argv) {
  // A browser that has gone away shows up as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  elvarin::platform::ipc::FdReader in(0);
  elvarin::platform::ipc::FdWriter out(1);
  elvarin::platform::ipc::UnixDialer dialer;
  elvarin::platform::launch::SystemLauncher launcher;
  return elvarin::nativehost::Main(args, in, out, dialer, launcher);
}
