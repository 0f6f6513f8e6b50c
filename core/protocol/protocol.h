// The browser request protocol shared by the desktop program and the native host: the request
// record and its checks, the envelope that carries a request with its caller, the allowed
// extensions, and the replies with their codes and default texts. Every function is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/internal/strictjson/value.h"
#include "core/protocol/frame.h"

namespace elvarin::protocol {

using strictjson::Value;

// The protocol version that both sides speak.
inline constexpr std::uint64_t kVersion = 1;

enum class RequestType {
  kStatus,
  kOpenApp,
  kListMatches,
  kGetFill,
  kCopy,
  kListPasskeys,
  kCreatePasskey,
  kAssertPasskey,
  kClassifyLogin,
  kSaveLogin,
};
// The request's "type" text ("status", "open_app", ...).
std::string_view TypeName(RequestType type);
std::optional<RequestType> TypeFromName(std::string_view name);

// CopyField texts.
inline constexpr std::string_view kFieldUsername = "username";
inline constexpr std::string_view kFieldPassword = "password";

// Browser texts: every Chromium-based browser is "chrome".
inline constexpr std::string_view kBrowserChrome = "chrome";
inline constexpr std::string_view kBrowserFirefox = "firefox";

// ErrorCode texts.
using ErrorCode = std::string_view;
inline constexpr ErrorCode kBadRequest = "bad_request";
inline constexpr ErrorCode kUnsupportedVersion = "unsupported_version";
inline constexpr ErrorCode kNotAllowed = "not_allowed";
inline constexpr ErrorCode kLocked = "locked";
inline constexpr ErrorCode kSetupRequired = "setup_required";
inline constexpr ErrorCode kRateLimited = "rate_limited";
inline constexpr ErrorCode kNoMatch = "no_match";
inline constexpr ErrorCode kEntryChanged = "entry_changed";
inline constexpr ErrorCode kAlreadyRegistered = "already_registered";
inline constexpr ErrorCode kAppNotRunning = "app_not_running";
inline constexpr ErrorCode kInternal = "internal";

// The message of the "internal" error for a reply too long to reach the browser, whether the
// desktop program finds it over the host's limit or the host finds it over its own.
inline constexpr std::string_view kReplyTooLong = "Elvarin's answer was too long to send to the browser.";

// The extension that sent a request.
struct Caller {
  std::string Browser;    // "chrome" or "firefox"
  std::string Extension;  // "chrome-extension://<id>/" or the Firefox add-on id

  // {"browser": ..., "extension": ...}
  Value JSON() const;
  bool IsAllowed() const;
  friend bool operator==(const Caller&, const Caller&) = default;
};

struct PasskeyReq {
  std::string RPID;
  std::string RPName;
  std::string UserID;  // base64url
  std::string UserName;
  std::string UserDisplay;
  std::string Challenge;  // base64url
  std::string PasskeyID;
  std::string VaultID;
  std::vector<std::int64_t> PubKeyAlgs;
  std::vector<std::string> AllowIDs;    // base64url
  std::vector<std::string> ExcludeIDs;  // base64url
};

// One validated request; members that the type does not use stay empty or false.
struct Request {
  RequestType Type = RequestType::kStatus;
  std::string EntryID;
  std::string Field;   // kFieldUsername or kFieldPassword
  std::string Origin;  // the page origin as sent
  bool AllowRelated = false;
  std::string Username;  // as sent, not trimmed
  SecretString Password;
  bool Update = false;
  PasskeyReq Passkey;
};

struct RequestMsg {
  std::string ID;
  protocol::Request Request;
};

// A refused request: its id when a valid one was read, and the code to answer with.
struct ProtoError {
  std::optional<std::string> ID;
  std::string Code;
  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

struct Envelope {
  protocol::Caller Caller;
  RequestMsg Msg;
};

// Checks one request, given as the value ParseValue read.
std::expected<RequestMsg, ProtoError> ParseRequestValue(const Value& v);

// Reads and checks the envelope {"v", "caller", "request"} that the host sends to the program;
// a valid request from a caller outside the allow lists is "not_allowed" with its id.
std::expected<Envelope, ProtoError> ParseEnvelope(ByteView frame);

// Compact JSON, members of every object sorted by the bytes of their names, minimal escapes,
// no final line break. Fails on text that is not UTF-8.
Result<std::string> Marshal(const Value& v);

// {"v":1,"id":id or null,"ok":false,"error":{"code":code,"message":message}}; an empty message
// is replaced by the code's default text.
Value ErrorResponse(const std::optional<std::string>& id, std::string_view code, std::string_view message = {});
inline Value ErrorResponse(const ProtoError& e) { return ErrorResponse(e.ID, e.Code); }
// {"v":1,"id":id,"ok":true,"result":result}
Value OKResponse(std::string_view id, Value result);
// The text for the user of a code; codes outside the table get the text of "internal".
std::string_view DefaultMessage(std::string_view code);

// The built-in allow lists, also written into the native-host manifests.
std::span<const std::string_view> ChromeExtensionIDs();
std::span<const std::string_view> FirefoxExtensionIDs();
// "chrome-extension://" + id + "/" for each Chromium identifier, in list order.
std::vector<std::string> ChromeAllowedOrigins();

// Host side: the caller the browser named on the host's command line (args[0] is the program
// path), and whether a reply's "v" is the plain number 1.
std::optional<Caller> CallerFromArgs(std::span<const std::string> args);
bool IsVersion(const Value& v);

// Overwrites every text and number of the value with zeros: requests and replies may carry
// passwords.
void WipeValue(Value& v);

// 1 to max bytes, each an ASCII letter, digit, "-", "_" or one of extra.
bool validToken(std::string_view text, std::size_t max, std::string_view extra);

}  // namespace elvarin::protocol
