// The client of the sync web service: presence and addresses per sync group, knocks, pairing
// claims, the mailbox of sealed envelopes, sealed share invites and device removal. Every call
// is one signed POST of a JSON object to the service's base address and a fixed path; every
// answer status maps to one result or one fixed error value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/syncnet/http_client.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/pairing.h"
#include "core/syncnet/user_agent.h"

namespace elvarin::syncnet {

// ---- fixed error values: one each, recognised with Is() --------------------------------------
inline constexpr ErrorKind ErrUnreachable{"sync service unreachable"};
inline constexpr ErrorKind ErrUnknownDevice{"sync service unknown device"};
inline constexpr ErrorKind ErrRemoved{"sync service device removed"};
inline constexpr ErrorKind ErrPairingCodeGone{"sync service pairing code gone"};
inline constexpr ErrorKind ErrServersOff{"sync service servers off"};
inline constexpr ErrorKind ErrServiceTooLarge{"sync service too large"};
inline constexpr ErrorKind ErrBusy{"sync service busy"};
inline constexpr ErrorKind ErrInviteGone{"sync service invite gone"};
inline constexpr ErrorKind ErrInviteUsed{"sync service invite used"};
inline constexpr ErrorKind ErrInviteCancelled{"sync service invite cancelled"};

Error UnreachableError();      // "Can’t reach the Elvarin server."
Error UnknownDeviceError();    // "The Elvarin server doesn’t know this device."
Error RemovedError();          // "This device was removed from sync on another device."
Error PairingCodeGoneError();  // "That pairing code has expired or was already used. ..."
Error ServersOffError();       // "Your devices are set to never hold changes on the Elvarin server."
Error TooLargeError();         // "That change is too large for the Elvarin server."
Error BusyError();             // "The Elvarin server is busy. Elvarin will try again later."
Error InviteGoneError();       // "That invite has expired or doesn’t exist. Ask for a new one."
Error InviteUsedError();       // "That invite was already used. Each invite works once. ..."
Error InviteCancelledError();  // "That invite was cancelled. Ask for a new one."

// A 2xx answer whose body is not the record the call expects.
inline constexpr std::string_view kUnreadableAnswer = "the Elvarin server sent an answer Elvarin can’t read";

// ---- paths and limits ------------------------------------------------------------------------
inline constexpr std::string_view kPathJoin = "/api/v1/sync/join";
inline constexpr std::string_view kPathPresence = "/api/v1/sync/presence";
inline constexpr std::string_view kPathKnock = "/api/v1/sync/knock";
inline constexpr std::string_view kPathCreatePairing = "/api/v1/sync/pairings";
inline constexpr std::string_view kPathCancelPairing = "/api/v1/sync/pairings/cancel";
inline constexpr std::string_view kPathClaim = "/api/v1/sync/pairings/claim";
inline constexpr std::string_view kPathRemoveDevice = "/api/v1/sync/devices/remove";
inline constexpr std::string_view kPathPut = "/api/v1/sync/mailbox/put";
inline constexpr std::string_view kPathList = "/api/v1/sync/mailbox/list";
inline constexpr std::string_view kPathGet = "/api/v1/sync/mailbox/get";
inline constexpr std::string_view kPathDelete = "/api/v1/sync/mailbox/delete";
inline constexpr std::string_view kPathForget = "/api/v1/sync/forget";
inline constexpr std::string_view kPathCreateInvite = "/api/v1/sync/invites";
inline constexpr std::string_view kPathRevokeInvite = "/api/v1/sync/invites/revoke";
inline constexpr std::string_view kPathClaimInvite = "/api/v1/sync/invites/claim";

// Largest mailbox item and sealed invite sent; exactly the limit is sent.
inline constexpr std::size_t kMaxMailItem = 1'048'576;
inline constexpr std::size_t kMaxInvite = 16'384;
// Answer bodies are read up to this many bytes; the rest is cut.
inline constexpr std::size_t kMaxAnswer = 2'097'152;
// Whole-request time limit of the service's HTTP client.
inline constexpr std::chrono::seconds kRequestTimeout{60};

inline constexpr std::string_view kHeaderDevice = "Elvarin-Device";
inline constexpr std::string_view kHeaderTime = "Elvarin-Time";
inline constexpr std::string_view kHeaderNonce = "Elvarin-Nonce";
inline constexpr std::string_view kHeaderSignature = "Elvarin-Signature";

// ---- answer records ----------------------------------------------------------------------------
struct PeerInfo {
  std::string device;
  std::string ed25519;  // standard base64
  std::string x25519;   // standard base64
  std::vector<std::string> addrs;
  std::string observed_ip;
  std::int64_t last_seen = 0;  // unix seconds
};

struct PairingClaim {
  std::string code_hash;
  syncwire::Claim claim;
};

struct Presence {
  std::string observed_ip;
  std::vector<PeerInfo> devices;
  std::vector<std::string> knocks;
  std::vector<PairingClaim> claims;
  std::int64_t mail = 0;
};

struct ClaimResult {
  std::string group;
  PeerInfo inviter;
};

struct BlobInfo {
  std::string id;
  std::string from;
  std::int64_t size = 0;
  std::int64_t created = 0;
};

// What the sync engine and sharing call. Implementations keep no state between calls that
// would stop two calls from running at once.
class Server {
 public:
  virtual ~Server() = default;

  // group_key: the group's 64-byte Ed25519 private key.
  virtual Status Join(std::string_view group, ByteView group_key) = 0;
  virtual Result<syncnet::Presence> Presence(const std::vector<std::string>& addrs) = 0;
  virtual Status Knock(std::string_view device) = 0;
  virtual Status CreatePairing(std::string_view code_hash) = 0;
  virtual Status CancelPairing(std::string_view code_hash) = 0;
  virtual Result<ClaimResult> Claim(std::string_view code_hash, const syncwire::Claim& claim) = 0;
  virtual Status RemoveDevice(std::string_view device) = 0;
  // The new item's id; empty when the service names none.
  virtual Result<std::string> Put(std::string_view to, ByteView data) = 0;
  virtual Result<std::vector<BlobInfo>> List() = 0;
  virtual Result<Bytes> Get(std::string_view id) = 0;
  virtual Status Delete(const std::vector<std::string>& ids) = 0;
  virtual Status Forget() = 0;
  virtual Status CreateInvite(std::string_view id, ByteView sealed) = 0;
  virtual Status RevokeInvite(std::string_view id) = 0;
  virtual Result<Bytes> ClaimInvite(std::string_view id) = 0;
};

using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// The client over HTTPS. Holds its own copy of the identity, wiped when it goes away.
class HTTPServer final : public Server {
 public:
  // The service's base address: scheme, "://", host and a port only when it is not the
  // scheme's default; no path (see ValidAPIBase).
  std::string Base;
  syncwire::Identity Identity;
  // 60-second whole-request limit, no redirect followed.
  std::shared_ptr<HTTPClient> Client;
  // The clock for the signature time; the system clock when unset.
  TimeSource Now;

  Status Join(std::string_view group, ByteView group_key) override;
  Result<syncnet::Presence> Presence(const std::vector<std::string>& addrs) override;
  Status Knock(std::string_view device) override;
  Status CreatePairing(std::string_view code_hash) override;
  Status CancelPairing(std::string_view code_hash) override;
  Result<ClaimResult> Claim(std::string_view code_hash, const syncwire::Claim& claim) override;
  Status RemoveDevice(std::string_view device) override;
  Result<std::string> Put(std::string_view to, ByteView data) override;
  Result<std::vector<BlobInfo>> List() override;
  Result<Bytes> Get(std::string_view id) override;
  Status Delete(const std::vector<std::string>& ids) override;
  Status Forget() override;
  Status CreateInvite(std::string_view id, ByteView sealed) override;
  Status RevokeInvite(std::string_view id) override;
  Result<Bytes> ClaimInvite(std::string_view id) override;

  std::chrono::system_clock::time_point now() const;

  // One call: the compact JSON body to Base + path, signed; the answer's status mapped as the
  // service's contract says. With a reader, a 2xx body is handed to it (a failure there is the
  // unreadable-answer error).
  using AnswerReader = std::function<Status(std::string_view body)>;
  Status call(std::string_view path, std::string body, const AnswerReader& read) const;
};

std::unique_ptr<HTTPServer> NewHTTPServer(std::string base, syncwire::Identity identity,
                                          std::shared_ptr<HTTPClient> client);

// Adds Elvarin-Device, Elvarin-Time, Elvarin-Nonce and Elvarin-Signature to a request whose url
// and body are set: the identity's Ed25519 signature of the request text over the method, the
// url's path, the device id, the time in unix seconds, a fresh nonce and the body.
Status Sign(HTTPRequest& request, const syncwire::Identity& identity, ByteView body,
            std::chrono::system_clock::time_point time);

// The answer status of a call to path mapped to its error; nothing for 2xx. body is the
// answer's body, for the service's own message.
std::optional<Error> StatusError(std::string_view path, int status, std::string_view body);

// The service address when ELVARIN_API_BASE names a usable one, else the built-in address.
inline constexpr std::string_view kDefaultAPIBase = "https://sync.elvarin.app";
std::string APIBase();
// An https address, or http on a loopback host, without user information, path (other than
// "/"), query or fragment, written as scheme://host[:port] with the default port dropped.
std::optional<std::string> ValidAPIBase(std::string_view text);

}  // namespace elvarin::syncnet
