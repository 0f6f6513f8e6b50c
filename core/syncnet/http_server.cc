/*
 * Carries out the sync service's operations as signed JSON POST requests. Each operation writes
 * its body and hands it to HTTPServer::call, which builds the request, has Sign add the identity
 * headers, sends it through the client, and lets StatusError turn a refusing status into an error.
 * Only after a 2xx status does a reader, if the operation gave one, parse the answer into the
 * caller's result. Base, Identity and Client are shared by the calls and are filled in by
 * NewHTTPServer.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "core/base/crypto.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/syncnet/server.h"
#include "core/syncwire/seal.h"

namespace elvarin::syncnet {

// These functions keep one kind and one wording for each failure, so every place that reports it
// agrees. This one covers a missing client, a failed transport and server errors other than 503;
// call adds the transport's own message as detail where there is one.
Error UnreachableError() { return Error(ErrUnreachable, "Can’t reach the Elvarin server."); }
Error UnknownDeviceError() { return Error(ErrUnknownDevice, "The Elvarin server doesn’t know this device."); }
Error RemovedError() { return Error(ErrRemoved, "This device was removed from sync on another device."); }
Error PairingCodeGoneError() {
  return Error(ErrPairingCodeGone,
               "That pairing code has expired or was already used. Make a new one on your other device.");
}
Error ServersOffError() {
  return Error(ErrServersOff, "Your devices are set to never hold changes on the Elvarin server.");
}
Error TooLargeError() { return Error(ErrServiceTooLarge, "That change is too large for the Elvarin server."); }
Error BusyError() { return Error(ErrBusy, "The Elvarin server is busy. Elvarin will try again later."); }
Error InviteGoneError() {
  return Error(ErrInviteGone, "That invite has expired or doesn’t exist. Ask for a new one.");
}
Error InviteUsedError() {
  return Error(ErrInviteUsed, "That invite was already used. Each invite works once. Ask for a new one.");
}
Error InviteCancelledError() { return Error(ErrInviteCancelled, "That invite was cancelled. Ask for a new one."); }

// ---- HTTPRequest ---------------------------------------------------------------------------------

namespace {

// The sizes are compared first because std::equal takes its length from a alone and would read
// past a shorter b. The casts matter too: std::tolower is undefined for negative values other than
// EOF.
bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The first match keeps its place and its spelling, and only the value changes. Signing the same
// request again therefore replaces the four signature headers instead of sending them twice.
void HTTPRequest::SetHeader(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (sameHeaderName(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// The view points into the stored header, so it must not be used after that header or the list
// changes. A missing header and one with an empty value look the same.
std::string_view HTTPRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameHeaderName(h.first, name)) return h.second;
  }
  return {};
}

// ---- answers -------------------------------------------------------------------------------------

namespace {

// Answers are read as every sync format is: names match exactly, unknown members are skipped,
// a name given twice is an error, null leaves a member as it was.
strictjson::DecodeOptions answerOptions() {
  strictjson::DecodeOptions o;
  // With this off, the d.Unknown calls in the readers step over a member instead of failing, so
  // the service can add members without breaking this client.
  o.reject_unknown = false;
  o.null_as_absent = true;
  return o;
}

// A member missing from the answer leaves its field as the caller passed it, so callers hand in a
// fresh PeerInfo.
Status readPeerInfo(strictjson::Decoder& d, PeerInfo& p) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "device") return d.String(p.device);
    if (n == "ed25519") return d.String(p.ed25519);
    if (n == "x25519") return d.String(p.x25519);
    if (n == "addrs") return d.StringList(p.addrs);
    if (n == "observed_ip") return d.String(p.observed_ip);
    if (n == "last_seen") return d.Int(p.last_seen);
    return d.Unknown(n);
  });
}

Status readClaim(strictjson::Decoder& d, syncwire::Claim& c) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "device") return d.String(c.device);
    if (n == "name") return d.String(c.name);
    if (n == "ed25519") return d.String(c.ed25519);
    if (n == "x25519") return d.String(c.x25519);
    if (n == "proof") return d.String(c.proof);
    return d.Unknown(n);
  });
}

Status readPresence(std::string_view body, Presence& out) {
  // The decoder works through body once, from front to back, so every handler must consume exactly
  // the value that follows its name, with d.Unknown doing so for the names not handled.
  strictjson::Decoder d(body, answerOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "observed_ip") return d.String(out.observed_ip);
    if (n == "devices") {
      out.devices.clear();
      return d.Array([&]() -> Status {
        // A new object for each element, so a member that one device leaves out cannot inherit the
        // value of the device before it.
        PeerInfo p;
        ELV_TRY(readPeerInfo(d, p));
        out.devices.push_back(std::move(p));
        return Ok();
      });
    }
    if (n == "knocks") return d.StringList(out.knocks);
    if (n == "claims") {
      out.claims.clear();
      return d.Array([&]() -> Status {
        // Each element nests the claim beside the hash it belongs to: {"code_hash": "...",
        // "claim": {...}}.
        PairingClaim c;
        ELV_TRY(d.Object([&](std::string_view m) -> Status {
          if (m == "code_hash") return d.String(c.code_hash);
          if (m == "claim") return readClaim(d, c.claim);
          return d.Unknown(m);
        }));
        out.claims.push_back(std::move(c));
        return Ok();
      });
    }
    if (n == "mail") return d.Int(out.mail);
    return d.Unknown(n);
  }));
  // The object must be the whole body: anything but blank space after it makes the answer an
  // error.
  return d.End();
}

Status readClaimResult(std::string_view body, ClaimResult& out) {
  strictjson::Decoder d(body, answerOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "group") return d.String(out.group);
    if (n == "inviter") return readPeerInfo(d, out.inviter);
    return d.Unknown(n);
  }));
  return d.End();
}

Status readBlobs(std::string_view body, std::vector<BlobInfo>& out) {
  strictjson::Decoder d(body, answerOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n != "blobs") return d.Unknown(n);
    // Cleared only when the member is present; without "blobs" the list stays as it came in, which
    // for List is empty.
    out.clear();
    return d.Array([&]() -> Status {
      BlobInfo b;
      ELV_TRY(d.Object([&](std::string_view m) -> Status {
        if (m == "id") return d.String(b.id);
        if (m == "from") return d.String(b.from);
        if (m == "size") return d.Int(b.size);
        if (m == "created") return d.Int(b.created);
        return d.Unknown(m);
      }));
      out.push_back(std::move(b));
      return Ok();
    });
  }));
  return d.End();
}

// An answer object with one text member of interest.
Status readTextMember(std::string_view body, std::string_view name, std::string& out) {
  // An answer without the member, such as {}, is no error: out keeps its value, which is empty
  // text for the callers here.
  strictjson::Decoder d(body, answerOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == name) return d.String(out);
    return d.Unknown(n);
  }));
  return d.End();
}

// The text of {"error": {"message": "..."}}, or nothing.
std::string serviceMessage(std::string_view body) {
  // Used on error answers, which may come in any shape or not be JSON at all, so every failure
  // ends in empty text and StatusError falls back to its own wording.
  std::string message;
  strictjson::Decoder d(body, answerOptions());
  auto read = d.Object([&](std::string_view n) -> Status {
    if (n != "error") return d.Unknown(n);
    // Looking at the token first keeps an unexpected shape from being a failure: for {"error":
    // "busy"} the text is skipped and the result is empty.
    if (d.Peek() != strictjson::TokenKind::kBeginObject) return d.Unknown(n);
    return d.Object([&](std::string_view m) -> Status {
      if (m != "message") return d.Unknown(m);
      if (d.Peek() != strictjson::TokenKind::kString) return d.Unknown(m);
      return d.String(message);
    });
  });
  // A message already read is dropped if the rest of the body turns out to be malformed.
  if (!read || !d.End()) return {};
  return message;
}

// ---- request bodies --------------------------------------------------------------------------------

Result<std::string> finish(strictjson::Writer& w) { return w.Finish(); }

// For example, oneText("to", "d1") gives {"to":"d1"}; the writer takes care of quoting the value.
Result<std::string> oneText(std::string_view name, std::string_view value) {
  strictjson::Writer w;
  w.BeginObject().Name(name).String(value).EndObject();
  return finish(w);
}

Result<std::string> emptyObject() {
  strictjson::Writer w;
  w.BeginObject().EndObject();
  return finish(w);
}

}  // namespace

// ---- status mapping -------------------------------------------------------------------------------

std::optional<Error> StatusError(std::string_view path, int status, std::string_view body) {
  // The order of the tests decides the meaning, as several codes depend on the path. The invite
  // tests must come before the general ones: 409 means a used invite on kPathClaimInvite, but
  // elsewhere that the devices are set to keep nothing on the server.
  if (status >= 200 && status <= 299) return std::nullopt;
  bool invite_claim = path == kPathClaimInvite;
  if (invite_claim && status == 404) return InviteGoneError();
  if (invite_claim && status == 409) return InviteUsedError();
  if (invite_claim && status == 410) return InviteCancelledError();
  if (status == 401) return UnknownDeviceError();
  if (status == 403) return RemovedError();
  // Only on kPathClaim does 404 speak of a pairing code. On the remaining paths it goes on to the
  // service's own message below.
  if (status == 404 && path == kPathClaim) return PairingCodeGoneError();
  if (status == 409) return ServersOffError();
  if (status == 413) return TooLargeError();
  // Tested before the split at 500, or 503 would be reported as an unreachable server rather than
  // a busy one.
  if (status == 429 || status == 503) return BusyError();
  // Takes whatever is left below 500, redirects included, since the transport follows none. The
  // service's message is preferred, and the status number is shown only when there is no message.
  if (status < 500) {
    std::string message = serviceMessage(body);
    if (!message.empty()) return Error(std::move(message));
    return Error("The Elvarin server answered with an error (" + std::to_string(status) + ").");
  }
  return UnreachableError();
}

// ---- signing -------------------------------------------------------------------------------------------

namespace {

// The path of an absolute address: from the first "/" after "scheme://host", up to a query.
std::string_view urlPath(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto slash = url.find('/', from);
  if (slash == std::string_view::npos) return "/";
  std::string_view path = url.substr(slash);
  auto end = path.find_first_of("?#");
  return end == std::string_view::npos ? path : path.substr(0, end);
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past on both sides of the epoch: half a second before it gives -1,
  // where a plain duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The method and url must be final before this is called, since the signed message is built from
// them, along with the device, time, nonce and body. The host, the query and the other headers are
// not passed into it. The body comes as its own argument because call has not yet stored it in the
// request.
Status Sign(HTTPRequest& request, const syncwire::Identity& identity, ByteView body,
            std::chrono::system_clock::time_point time) {
  std::string when = std::to_string(unixSeconds(time));
  ELV_ASSIGN(std::string nonce, syncwire::NewNonce());
  Bytes message = syncwire::RequestMessage(request.method, urlPath(request.url), identity.ID, when, nonce, body);
  ELV_ASSIGN(Bytes sig, identity.Sign(message));
  // The headers are set only once both steps that can fail are done, so a failed signing leaves
  // the request as it was. They must carry the same time and nonce that went into the message, or
  // the signature would not match it.
  request.SetHeader(kHeaderDevice, identity.ID);
  request.SetHeader(kHeaderTime, std::move(when));
  request.SetHeader(kHeaderNonce, std::move(nonce));
  request.SetHeader(kHeaderSignature, Base64Encode(sig));
  return Ok();
}

// ---- calls -------------------------------------------------------------------------------------------

std::unique_ptr<HTTPServer> NewHTTPServer(std::string base, syncwire::Identity identity,
                                          std::shared_ptr<HTTPClient> client) {
  // A null client is accepted here; each call then fails with UnreachableError.
  auto s = std::make_unique<HTTPServer>();
  s->Base = std::move(base);
  s->Identity = std::move(identity);
  s->Client = std::move(client);
  return s;
}

std::chrono::system_clock::time_point HTTPServer::now() const {
  // Now, when set, replaces the system clock as the source of the time that requests are signed
  // with.
  return Now ? Now() : std::chrono::system_clock::now();
}

// The single way out for all operations. The path serves twice: it completes the address, and it
// tells StatusError how to interpret the status.
Status HTTPServer::call(std::string_view path, std::string body, const AnswerReader& read) const {
  HTTPRequest req;
  req.method = "POST";
  req.url = Base + std::string(path);
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("User-Agent", std::string(kUserAgent));
  // Signing comes before the move below, because AsBytes looks at body itself and a moved-from
  // string no longer has dependable contents. The bytes signed and the bytes sent are thus the
  // same.
  ELV_TRY(Sign(req, Identity, AsBytes(body), now()));
  req.body = std::move(body);
  if (!Client) return Fail(UnreachableError());
  auto answer = Client->Send(req, kMaxAnswer);
  if (!answer) return Fail(UnreachableError().WithDetail(answer.error().message()));
  // The status is settled before the body is parsed: an error answer has a different shape and
  // would otherwise surface as an unreadable one.
  if (auto err = StatusError(path, answer->status, answer->body)) return Fail(std::move(*err));
  // Operations that pass nullptr need only the status, so whatever a 2xx answer holds is ignored.
  if (!read) return Ok();
  if (auto ok = read(answer->body); !ok) return Fail(Error(std::string(kUnreadableAnswer)).WithDetail(ok.error().message()));
  return Ok();
}

Status HTTPServer::Join(std::string_view group, ByteView group_key) {
  // The key is the 32-byte seed followed by the 32-byte public key. The exact size also guarantees
  // that the subspan below stays in range.
  if (group_key.size() != 64) return Fail(Error("the sync group key is not a 64-byte Ed25519 key"));
  Bytes ed = Identity.EdPub();
  Bytes x = Identity.XPub();
  Bytes message = syncwire::JoinMessage(group, Identity.ID, ed, x);
  // This signature is made with the group's key, over a message naming the group and this device's
  // ID and keys. It is separate from the one Sign adds to the request with the device's own
  // identity.
  ELV_ASSIGN(Bytes group_sig, crypto::Ed25519Sign(group_key, message));
  strictjson::Writer w;
  w.BeginObject();
  w.Name("group").String(group);
  // Only the second half, the public key, goes into the body; the first half is the secret seed
  // and must never be sent.
  w.Name("group_key").Base64String(group_key.subspan(32));
  w.Name("device").String(Identity.ID);
  w.Name("ed25519").Base64String(ed);
  w.Name("x25519").Base64String(x);
  w.Name("group_sig").Base64String(group_sig);
  w.EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  return call(kPathJoin, std::move(body), nullptr);
}

Result<syncnet::Presence> HTTPServer::Presence(const std::vector<std::string>& addrs) {
  strictjson::Writer w;
  w.BeginObject().Name("addrs").BeginArray();
  // With no addresses the array is still written, as {"addrs":[]}.
  for (const auto& a : addrs) w.String(a);
  w.EndArray().EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  // The namespace is needed because inside this method plain Presence names the method itself. The
  // reader below fills out by reference, which is sound because call runs it before returning.
  syncnet::Presence out;
  ELV_TRY(call(kPathPresence, std::move(body), [&](std::string_view answer) { return readPresence(answer, out); }));
  return out;
}

Status HTTPServer::Knock(std::string_view device) {
  ELV_ASSIGN(std::string body, oneText("to", device));
  return call(kPathKnock, std::move(body), nullptr);
}

Status HTTPServer::CreatePairing(std::string_view code_hash) {
  ELV_ASSIGN(std::string body, oneText("code_hash", code_hash));
  return call(kPathCreatePairing, std::move(body), nullptr);
}

Status HTTPServer::CancelPairing(std::string_view code_hash) {
  ELV_ASSIGN(std::string body, oneText("code_hash", code_hash));
  return call(kPathCancelPairing, std::move(body), nullptr);
}

// The claim's keys are already text, so they are written with String; Base64String, as Join uses
// for raw bytes, would encode them a second time. Both keys appear twice in the body, inside the
// claim and beside it, always from the same fields.
Result<ClaimResult> HTTPServer::Claim(std::string_view code_hash, const syncwire::Claim& claim) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("code_hash").String(code_hash);
  w.Name("claim").BeginObject();
  w.Name("device").String(claim.device);
  w.Name("name").String(claim.name);
  w.Name("ed25519").String(claim.ed25519);
  w.Name("x25519").String(claim.x25519);
  w.Name("proof").String(claim.proof);
  w.EndObject();
  w.Name("ed25519").String(claim.ed25519);
  w.Name("x25519").String(claim.x25519);
  w.EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  ClaimResult out;
  ELV_TRY(call(kPathClaim, std::move(body), [&](std::string_view answer) { return readClaimResult(answer, out); }));
  return out;
}

Status HTTPServer::RemoveDevice(std::string_view device) {
  ELV_ASSIGN(std::string body, oneText("device", device));
  return call(kPathRemoveDevice, std::move(body), nullptr);
}

Result<std::string> HTTPServer::Put(std::string_view to, ByteView data) {
  // Refused before any encoding or sending, with the same error that a 413 answer gives, so
  // callers handle one case.
  if (data.size() > kMaxMailItem) return Fail(TooLargeError());
  strictjson::Writer w;
  // Base64 turns 3 bytes into 4 characters: 300 bytes for a 10-character recipient reserve 400 +
  // 10 + 64 = 474. The 64 leaves room for the names and punctuation and for a last partial group,
  // which the division rounds away.
  w.Reserve(data.size() / 3 * 4 + to.size() + 64);
  w.BeginObject().Name("to").String(to).Name("data").Base64String(data).EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  std::string id;
  ELV_TRY(call(kPathPut, std::move(body), [&](std::string_view answer) { return readTextMember(answer, "id", id); }));
  return id;
}

Result<std::vector<BlobInfo>> HTTPServer::List() {
  // There is nothing to ask for, but the body is still a JSON object and is signed like any other.
  ELV_ASSIGN(std::string body, emptyObject());
  std::vector<BlobInfo> out;
  ELV_TRY(call(kPathList, std::move(body), [&](std::string_view answer) { return readBlobs(answer, out); }));
  return out;
}

namespace {

// The bytes of an answer's base64 "data" member; a member that is not standard base64 gives
// the decoder's error as it stands.
Result<Bytes> decodeData(const std::string& data) { return strictjson::Base64(data); }

}  // namespace

Result<Bytes> HTTPServer::Get(std::string_view id) {
  ELV_ASSIGN(std::string body, oneText("id", id));
  std::string data;
  ELV_TRY(call(kPathGet, std::move(body), [&](std::string_view answer) { return readTextMember(answer, "data", data); }));
  // Decoding happens after call has returned, so bad base64 is reported with the decoder's error
  // and not as an unreadable answer.
  return decodeData(data);
}

// All ids travel in one request, and an empty list is still sent.
Status HTTPServer::Delete(const std::vector<std::string>& ids) {
  strictjson::Writer w;
  w.BeginObject().Name("ids").BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray().EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  return call(kPathDelete, std::move(body), nullptr);
}

Status HTTPServer::Forget() {
  // The body names no device; the signed headers already carry Identity.ID.
  ELV_ASSIGN(std::string body, emptyObject());
  return call(kPathForget, std::move(body), nullptr);
}

Status HTTPServer::CreateInvite(std::string_view id, ByteView sealed) {
  // Invites have a limit of their own, apart from the one in Put. The bytes are sent as they are
  // given: sealing them is the caller's part.
  if (sealed.size() > kMaxInvite) return Fail(TooLargeError());
  strictjson::Writer w;
  w.BeginObject().Name("id").String(id).Name("data").Base64String(sealed).EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  return call(kPathCreateInvite, std::move(body), nullptr);
}

Status HTTPServer::RevokeInvite(std::string_view id) {
  ELV_ASSIGN(std::string body, oneText("id", id));
  return call(kPathRevokeInvite, std::move(body), nullptr);
}

Result<Bytes> HTTPServer::ClaimInvite(std::string_view id) {
  strictjson::Writer w;
  // The key is this device's own public one, taken from Identity as raw bytes and therefore
  // encoded here.
  w.BeginObject().Name("id").String(id).Name("ed25519").Base64String(Identity.EdPub()).EndObject();
  ELV_ASSIGN(std::string body, finish(w));
  std::string data;
  // On this path StatusError tells 404, 409 and 410 apart as an invite that is gone, used or
  // cancelled, so the caller can say which.
  ELV_TRY(call(kPathClaimInvite, std::move(body),
               [&](std::string_view answer) { return readTextMember(answer, "data", data); }));
  return decodeData(data);
}

}  // namespace elvarin::syncnet
