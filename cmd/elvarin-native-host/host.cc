#include "cmd/elvarin-native-host/host.h"

#include <system_error>

#include "core/base/secret.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/paths/paths.h"
#include "core/version/version.h"

namespace elvarin::nativehost {

using protocol::ErrorResponse;

namespace {

// Keeps a text with a secret in it only as long as it is needed.
struct WipedText {
  std::string text;
  ~WipedText() { WipeString(text); }
};

struct WipedValue {
  Value value;
  ~WipedValue() { WipeValue(value); }
};

}  // namespace

void Host::Serve(protocol::Reader& in, protocol::Writer& out) {
  bool writable = true;  // until a write fails: the browser has stopped reading
  while (true) {
    auto frame = protocol::ReadFrame(in, protocol::kMaxFromBrowser);
    if (!frame) {
      // A length over the limit, a read error or an end inside the payload: the stream can no
      // longer be followed, so answer once and stop.
      if (writable) (void)SendReply(out, ErrorResponse(std::nullopt, protocol::kBadRequest));
      return;
    }
    if (!frame->has_value()) return;  // the browser closed the connection
    // A browser that sends a request and closes the connection at once still wants it done
    // (a login to save): it is answered like any other.
    WipedValue reply{Handle(**frame)};
    WipeBytes(**frame);
    if (writable && !SendReply(out, reply.value)) writable = false;
  }
}

Value Host::Handle(ByteView frame) {
  auto parsed = strictjson::ParseValue(AsText(frame));
  if (!parsed) return ErrorResponse(std::nullopt, protocol::kBadRequest);
  WipedValue request{std::move(*parsed)};
  auto msg = protocol::ParseRequestValue(request.value);
  if (!msg) return ErrorResponse(msg.error());
  if (!caller_ || !caller_->IsAllowed()) return ErrorResponse(msg->ID, protocol::kNotAllowed);
  return answer(request.value, *msg);
}

Value Host::answer(const Value& request, const protocol::RequestMsg& msg) {
  const std::string& id = msg.ID;
  if (msg.Request.Type == protocol::RequestType::kOpenApp) {
    if (!Launch()) return ErrorResponse(id, protocol::kInternal, kLaunchFailed);
    Value result = Value::Object();
    result.Set("launched", Value::Bool(true));
    return protocol::OKResponse(id, std::move(result));
  }

  WipedValue envelope{Value::Object()};
  envelope.value.Set("v", Value::Uint(protocol::kVersion));
  envelope.value.Set("caller", caller_->JSON());
  envelope.value.Set("request", request);
  auto reply = Relay(envelope.value);
  if (!reply) {
    // A length over the limit came from a program that runs and answered: not one to report as
    // closed.
    if (Is(reply.error(), protocol::ErrMessageTooLarge)) return ErrorResponse(id, protocol::kInternal, protocol::kReplyTooLong);
    if (msg.Request.Type == protocol::RequestType::kStatus) return LocalStatus(id);
    return ErrorResponse(id, protocol::kAppNotRunning);
  }
  const Value* replyID = reply->Find("id");
  const Value* replyV = reply->Find("v");
  if (replyID == nullptr || !replyID->IsString() || replyID->Text() != id || replyV == nullptr ||
      !protocol::IsVersion(*replyV)) {
    WipeValue(*reply);
    return ErrorResponse(id, protocol::kInternal);
  }
  return std::move(*reply);
}

Result<Value> Host::Relay(const Value& envelope) {
  ELV_ASSIGN(std::string json, protocol::Marshal(envelope));
  WipedText out{std::move(json)};
  ELV_ASSIGN(auto conn, dialer_.Dial(paths::IPCSocketPath(), kBusyTimeout));
  conn->SetDeadline(platform::ipc::Clock::now() + kReplyTimeout);
  ELV_TRY(protocol::WriteFrame(*conn, AsBytes(out.text)));
  ELV_ASSIGN(auto frame, protocol::ReadFrame(*conn, protocol::kMaxFromApp));
  conn.reset();
  if (!frame) return Fail(ErrRelay, "closed");
  auto value = strictjson::ParseValue(AsText(*frame));
  WipeBytes(*frame);
  if (!value) return Fail(value.error());
  if (!value->IsObject()) {
    WipeValue(*value);
    return Fail(ErrRelay, "bad response");
  }
  return std::move(*value);
}

std::optional<std::filesystem::path> AppLocation(const std::filesystem::path& folder) {
  for (std::string_view name : kAppNames) {
    std::filesystem::path candidate = folder / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Status Host::Launch() {
  auto self = launcher_.ExecutablePath();
  if (!self) return Fail(platform::launch::ErrLaunch, "app not found");
  auto app = AppLocation(self->parent_path());
  if (!app) return Fail(platform::launch::ErrLaunch, "app not found");
  if (launcher_.StartDetached(*app)) return Ok();
  // One more start of the same file; its error is the launch's.
  return launcher_.StartDetached(*app);
}

Value LocalStatus(std::string_view id) {
  Value result = Value::Object();
  result.Set("app", Value::String("not_running"));
  result.Set("state", Value::String("unknown"));
  result.Set("mode", Value::String("none"));
  result.Set("app_version", Value::String(version::AppVersion()));
  return protocol::OKResponse(id, std::move(result));
}

Status SendReply(protocol::Writer& out, const Value& reply) {
  ELV_ASSIGN(std::string json, protocol::Marshal(reply));
  WipedText text{std::move(json)};
  if (text.text.size() > protocol::kMaxToBrowser) {
    WipeString(text.text);
    ELV_ASSIGN(text.text, protocol::Marshal(ErrorResponse(std::nullopt, protocol::kInternal)));
  }
  return protocol::WriteFrame(out, AsBytes(text.text));
}

int Main(std::span<const std::string> args, protocol::Reader& in, protocol::Writer& out,
         platform::ipc::Dialer& dialer, platform::launch::Launcher& launcher) {
  Host host(protocol::CallerFromArgs(args), dialer, launcher);
  host.Serve(in, out);
  return 0;
}

}  // namespace elvarin::nativehost
