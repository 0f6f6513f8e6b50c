// The native-messaging host: the small program a browser starts for the Elvarin extension. It
// reads framed requests on its standard input, checks each one and its caller, answers
// "open_app" by starting the desktop program, relays everything else to the desktop program
// over the per-user channel, and writes one framed reply per request on its standard output.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/protocol/protocol.h"
#include "platform/ipc/ipc.h"
#include "platform/launch/launch.h"

namespace elvarin::nativehost {

using protocol::Value;

inline constexpr std::string_view kLaunchFailed =
    "Couldn't open the Elvarin app. Open it from your Applications or Start menu.";

// The desktop program's file beside the host, in order of preference.
inline constexpr std::array<std::string_view, 2> kAppNames = {"elvarin", "elvarin-desktop"};

// How long a busy desktop program is tried again before the host gives up on it.
inline constexpr std::chrono::milliseconds kBusyTimeout = std::chrono::seconds(20);
// How long the host waits for the reply once connected: a little longer than the desktop
// program's own limit for answering a connection (10 seconds from its start, the wait for the
// vault included), so that a program that took the connection and never answers is given up.
// The wait is kept even when the browser has gone: the desktop program checks the host's
// process when it takes the connection, so a host that left before would lose the request.
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(12);

inline constexpr ErrorKind ErrRelay{"relay"};

class Host {
 public:
  Host(std::optional<protocol::Caller> caller, platform::ipc::Dialer& dialer, platform::launch::Launcher& launcher)
      : caller_(std::move(caller)), dialer_(dialer), launcher_(launcher) {}

  // Answers frames from in on out, one after the other, until the input ends or a framing
  // error has been answered. The browser closing the connection does not cut a request short:
  // every request that came before the end of the input is relayed, and its reply written
  // while out can still be written (once a write has failed, nothing more is written).
  void Serve(protocol::Reader& in, protocol::Writer& out);

  // The reply to one frame from the browser.
  Value Handle(ByteView frame);

  // Sends the envelope to the desktop program on a connection of its own and returns its reply
  // object; fails when the program cannot be reached, does not answer within kReplyTimeout or
  // answers with anything but one object.
  Result<Value> Relay(const Value& envelope);

  // Starts the desktop program beside the host.
  Status Launch();

 private:
  Value answer(const Value& request, const protocol::RequestMsg& msg);

  std::optional<protocol::Caller> caller_;
  platform::ipc::Dialer& dialer_;
  platform::launch::Launcher& launcher_;
};

// The desktop program's file: the first of kAppNames in folder that is a regular file (links
// followed).
std::optional<std::filesystem::path> AppLocation(const std::filesystem::path& folder);

// The host's own "status" answer while the desktop program cannot be reached.
Value LocalStatus(std::string_view id);

// Writes the reply as one frame; a reply longer than the browser takes is replaced by an
// "internal" error with a null id. Fails only when the reply cannot be encoded or written.
Status SendReply(protocol::Writer& out, const Value& reply);

// The whole program: args as the browser passed them (the program path first). Always 0.
int Main(std::span<const std::string> args, protocol::Reader& in, protocol::Writer& out,
         platform::ipc::Dialer& dialer, platform::launch::Launcher& launcher);

using protocol::WipeValue;

}  // namespace elvarin::nativehost
