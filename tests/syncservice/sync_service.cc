/*
 * Serves the sync protocol from memory over HTTP or HTTPS, and lets a test inject faults, shift
 * the clock and read what happened. A server thread turns each request into an Incoming and passes
 * it to Impl::handle, which holds the mutex mu while a control call, a fault or an API call
 * produces an Answer. The thread then delays, cuts short or sends that answer after handle has
 * returned. API calls pass parseObject and authenticate before their handler runs. The public
 * methods take mu themselves, while the Impl methods that touch the state expect it to be held.
 */
#include "tests/syncservice/sync_service.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/bytes.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::testing {

namespace {

using strictjson::Value;

constexpr std::string_view kApi = "/api/v1/sync/";

// ---- the service's own checks, written from the protocol rather than taken from the client ----

std::string base32Lower(ByteView b) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Bits collect at the low end of acc and leave five at a time from the top. Fewer than 5 stay
  // over between bytes, so at most 12 are in use, and older bits shifted out of the 32 have
  // already been written.
  for (std::uint8_t byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Left-over bits are filled up with zeros on the right, without padding characters. The single
  // byte 0xff gives 31 and then 111 filled up to 11100, which is 28, so the text is "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// The id is derived from the public key, so a key sent by an unknown device can be checked against
// the id it claims. The zero byte is appended on its own because a string made from a literal
// would end before it.
std::string deviceIdOf(ByteView ed) {
  std::string input("elvarin device id v1");
  input.push_back('\0');
  input.append(AsText(ed));
  Bytes h = sha256(AsBytes(input));
  // 15 bytes are 120 bits, which make exactly 24 characters of 5 bits, the length isDeviceId asks
  // for.
  return base32Lower(ByteView(h).first(15));
}

// Builds the text a request signature covers: a fixed first line, then method, path, device, time
// and nonce on a line each, and last the hash of the body in hexadecimal. Changing one of them
// changes the text. Hashing the body keeps line breaks in it from looking like further fields.
std::string requestText(std::string_view method, std::string_view path, std::string_view device,
                        std::string_view time, std::string_view nonce, std::string_view body) {
  std::string t = "elvarin-sync-request-v1";
  for (std::string_view part : {method, path, device, time, nonce}) {
    t += '\n';
    t += part;
  }
  t += '\n';
  t += HexEncode(sha256(AsBytes(body)));
  return t;
}

bool verify(ByteView key, std::string_view message, ByteView sig) {
  // libsodium reads fixed lengths from these pointers and is not told the sizes, so a short key or
  // signature has to be refused first.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

// Requires exactly n characters and refuses capitals, so a value has one spelling. Nonces and
// group ids use n = 32, code hashes 64.
bool isLowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the form alone: 24 characters of the alphabet that base32Lower writes. Whether such a
// device exists is left to the caller.
bool isDeviceId(std::string_view s) {
  if (s.size() != 24) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

std::string randomId() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  return HexEncode(ByteView(b, sizeof b));
}

// ---- answers --------------------------------------------------------------------------------------

struct Answer {
  int status = 200;
  // An empty JSON object, the answer of calls that have nothing to report.
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  // Number of body bytes to send before the connection is broken off; without a value the whole
  // body is sent.
  std::optional<std::size_t> drop_after;
  // Waited out by the server's handler after handle has returned, so other requests are answered
  // meanwhile.
  std::chrono::milliseconds delay{0};
};

// A writer that fails means the service built bad JSON, so the process stops with a message
// instead of sending a client something misleading.
std::string finish(strictjson::Writer& w) {
  auto out = w.Finish();
  if (!out) {
    std::fprintf(stderr, "test sync service: %s\n", out.error().message().c_str());
    std::abort();
  }
  return *out;
}

// Every refusal has the same shape: failure(404, "no such call") has the body
// {"error":{"message":"no such call"}}.
Answer failure(int status, std::string_view message) {
  strictjson::Writer w;
  w.BeginObject().Name("error").BeginObject().Name("message").String(message).EndObject().EndObject();
  return Answer{status, finish(w), {}, std::nullopt, {}};
}

Answer answerJSON(std::string body) { return Answer{200, std::move(body), {}, std::nullopt, {}}; }

// ---- request bodies ------------------------------------------------------------------------------

// One JSON object; a member named twice, trailing text or anything but an object is refused.
std::optional<Value> parseObject(std::string_view text) {
  strictjson::Decoder d(text);
  Value obj = Value::Object();
  // Looks at the first token before decoding, so an array or a bare value is refused here.
  if (d.Peek() != strictjson::TokenKind::kBeginObject) return std::nullopt;
  auto ok = d.Object([&](std::string_view name) -> Status {
    Value v;
    ELV_TRY(d.Generic(v));
    obj.Set(std::string(name), std::move(v));
    return Ok();
  });
  // End makes sure that nothing follows the object.
  if (!ok || !d.End()) return std::nullopt;
  return obj;
}

// Exactly these members, no other.
bool exactly(const Value& obj, std::initializer_list<std::string_view> names) {
  // Equal counts and every name present together leave no room for an extra member.
  // {"addrs":[],"x":1} against {"addrs"} fails at 2 and 1, and an empty list of names accepts {}
  // alone.
  if (obj.Members().size() != names.size()) return false;
  for (auto n : names) {
    if (!obj.Find(n)) return false;
  }
  return true;
}

// Gives a pointer into obj, valid as long as obj is unchanged, or null both for a missing member
// and for one that is not a string.
const std::string* text(const Value& obj, std::string_view name) {
  const Value* v = obj.Find(name);
  return v && v->IsString() ? &v->Text() : nullptr;
}

// One item that is not a string refuses the whole list. An empty array is a valid, empty list and
// differs from nullopt.
std::optional<std::vector<std::string>> texts(const Value& obj, std::string_view name) {
  const Value* v = obj.Find(name);
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->Items()) {
    if (!item.IsString()) return std::nullopt;
    out.push_back(item.Text());
  }
  return out;
}

// Gives nullopt when the member is missing, is not a string or is not valid base64. The caller
// checks the length.
std::optional<Bytes> base64(const Value& obj, std::string_view name) {
  const std::string* t = text(obj, name);
  if (!t) return std::nullopt;
  auto b = strictjson::Base64(*t);
  if (!b) return std::nullopt;
  return *b;
}

// ---- state ---------------------------------------------------------------------------------------

struct Blob {
  std::string id;
  // Device id of the sender, which lets the sender delete the item again from the receiver's
  // mailbox.
  std::string from;
  Bytes data;
  std::int64_t created = 0;
};

// What the service knows of a device. group is set by a join and admitted by a pairing claim. A
// join clears admitted, so a device that was let in by a claim becomes a full member.
struct DeviceRec {
  std::string id;
  Bytes ed;
  Bytes x;
  std::string group;
  std::string admitted;
  // The record of a removed device is kept, so its key is still known and its requests get 403
  // instead of 401.
  bool removed = false;
  std::vector<std::string> addrs;
  std::string observed_ip;
  std::int64_t last_seen = 0;
  // Ids of devices that knocked, each held once, until this device's next presence call collects
  // them.
  std::vector<std::string> knocks;
  std::vector<Blob> mailbox;

  // The group whose devices it sees and reaches.
  const std::string& effectiveGroup() const { return group.empty() ? admitted : group; }
};

// An inviter's open offer, found by the hash of its code. It can be claimed once, and before
// expires.
struct Pairing {
  std::string group;
  std::string inviter;
  std::int64_t expires = 0;
  bool claimed = false;
};

// A claim waiting for its inviter, who receives it in the answer to the next presence call.
struct QueuedClaim {
  std::string inviter;
  std::string code_hash;
  Value claim;
};

struct Invite {
  // stateJSON uses these values as indexes into its list of names, so the order here and there
  // must stay the same.
  enum class State { kOpen, kUsed, kCancelled };
  std::string owner;
  std::string group;
  Bytes data;
  std::int64_t expires = 0;
  State state = State::kOpen;
  // Key of the device that used the invite. It is empty while the invite is unused and again after
  // a used invite is revoked.
  Bytes claimer;
};

struct Incoming {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;

  // Finds a header without regard to case. The first match wins, and a missing header gives an
  // empty text, the same as an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            // The casts are needed because tolower is undefined for negative values, which a char
            // above 127 can be.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

// The caller of an API request, once its signature checked out.
struct Caller {
  std::string id;
  Bytes key;
  // Points into the devices map, whose entries stay in place when others are added. It is good
  // until the entry itself is erased, as forget does.
  DeviceRec* rec = nullptr;  // nullptr: the service does not know it (yet)
  std::string remote;        // its address as the service sees it
};

}  // namespace

std::string LoggedRequest::Header(std::string_view name) const {
  Incoming in;
  in.headers = headers;
  return in.header(name);
}

// All state of one service, shared by its listeners. mu guards the fields from stopping to log;
// opt is set before the first listener starts and just read from then on.
struct TestSyncService::Impl {
  ServiceOptions opt;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::uint64_t releases = 0;  // raised by ReleaseDelayed: the delayed answers waiting then go
  // Seconds added to the real clock, negative to go back. Request times, expiry times and
  // last_seen all follow it.
  std::int64_t offset = 0;
  bool control = false;
  std::map<std::string, Bytes> groups;  // group id → public key
  std::map<std::string, DeviceRec> devices;
  std::map<std::string, Pairing> pairings;  // code hash → pairing
  std::vector<QueuedClaim> claims;
  std::map<std::string, Invite> invites;
  std::map<std::string, std::int64_t> nonces;  // device id + " " + nonce → request time
  std::vector<Fault> faults;
  std::vector<LoggedRequest> log;

  struct Listener {
    // Held by pointer, so the address that the thread uses stays the same when the listener is
    // moved into the list.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::string base;
  };
  // Separate from mu, because server threads take mu for each request while a stop waits for those
  // threads to end.
  std::mutex listeners_mu;
  std::vector<std::unique_ptr<Listener>> listeners;

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset;
  }

  // ---- faults ----

  std::optional<Fault> takeFault(const Incoming& in, const std::string& device, bool after) {
    // Faults are tried in the order they were added and the first match is taken. Empty selectors
    // match everything, and after tells which of the two passes in handle a fault belongs to.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->after != after) continue;
      if (!it->path.empty() && it->path != in.path) continue;
      if (!it->device.empty() && it->device != device) continue;
      if (!it->body_has.empty() && in.body.find(it->body_has) == std::string::npos) continue;
      Fault f = *it;
      // The fault was copied first because erase destroys it. With times at 2 the first match
      // leaves 1 and the second removes the fault; with 0 it stays until it is cleared.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  static void apply(const Fault& f, Answer& a) {
    // A fault before the call makes the whole answer, with 200 and an empty body where nothing is
    // given. A fault after the call replaces just what it sets and keeps the rest of the real
    // answer.
    if (!f.after) {
      a.status = f.status ? f.status : 200;
      a.body = f.body.value_or("");
    } else {
      if (f.status) a.status = f.status;
      if (f.body) a.body = *f.body;
    }
    // Comes after the body is settled, as it counts the final length: "{}" with pad_to 10 gets 8
    // spaces. Spaces after a JSON value leave it valid.
    if (f.pad_to > a.body.size()) a.body.append(f.pad_to - a.body.size(), ' ');
    a.drop_after = f.drop_after;
    a.delay = f.delay;
    for (const auto& h : f.headers) a.headers.push_back(h);
  }

  // ---- one request ----

  Answer handle(const Incoming& in) {
    // Held for the whole request, so requests change the state one at a time and the handlers need
    // no locks of their own.
    std::lock_guard lock(mu);
    LoggedRequest entry{in.method, in.path, in.headers, in.body, in.remote, 0, false, std::chrono::steady_clock::now()};
    Answer a;
    std::string device = in.header("Elvarin-Device");
    // Control calls come before faults, so a fault that matches every request can't cut a test off
    // from clearing it. With control off these paths go on as API requests and get 404.
    if (control && in.path.starts_with("/control/")) {
      a = controlRequest(in);
    } else if (auto f = takeFault(in, device, false)) {
      apply(*f, a);
      entry.faulted = true;
    } else {
      // Here the call has taken effect before the fault changes its answer, which is how a test
      // gets a request that succeeded but whose answer was lost.
      a = apiRequest(in);
      if (auto g = takeFault(in, device, true)) {
        apply(*g, a);
        entry.faulted = true;
      }
    }
    entry.status = a.status;
    // Control calls stay out of the log, so that a test counts just the traffic of its clients.
    if (!in.path.starts_with("/control/")) log.push_back(std::move(entry));
    return a;
  }

  Answer apiRequest(const Incoming& in) {
    if (!in.path.starts_with(kApi)) return failure(404, "no such page");
    using Handler = Answer (Impl::*)(const Caller&, const Value&);
    // Built on the first request and shared by all services in the process. It holds pointers to
    // member functions, so the call further down supplies the object.
    static const std::map<std::string, Handler, std::less<>> kRoutes = {
        {"/api/v1/sync/join", &Impl::join},
        {"/api/v1/sync/presence", &Impl::presence},
        {"/api/v1/sync/knock", &Impl::knock},
        {"/api/v1/sync/pairings", &Impl::createPairing},
        {"/api/v1/sync/pairings/cancel", &Impl::cancelPairing},
        {"/api/v1/sync/pairings/claim", &Impl::claimPairing},
        {"/api/v1/sync/devices/remove", &Impl::removeDevice},
        {"/api/v1/sync/mailbox/put", &Impl::put},
        {"/api/v1/sync/mailbox/list", &Impl::list},
        {"/api/v1/sync/mailbox/get", &Impl::get},
        {"/api/v1/sync/mailbox/delete", &Impl::del},
        {"/api/v1/sync/forget", &Impl::forget},
        {"/api/v1/sync/invites", &Impl::createInvite},
        {"/api/v1/sync/invites/revoke", &Impl::revokeInvite},
        {"/api/v1/sync/invites/claim", &Impl::claimInvite},
    };
    auto route = kRoutes.find(in.path);
    if (route == kRoutes.end()) return failure(404, "no such call");
    // The order of these checks decides which status a request with several mistakes gets: path,
    // method, content type, JSON, signature and last the members the call takes.
    if (in.method != "POST") return failure(405, "calls are POST requests");
    // A prefix is enough, so "application/json; charset=utf-8" passes too.
    if (!in.header("Content-Type").starts_with("application/json")) return failure(415, "the body must be JSON");

    auto body = parseObject(in.body);
    if (!body) return failure(400, "the body is not one JSON object with distinct members");

    Caller caller;
    // caller is filled in only when nothing was refused, so a handler sees just devices whose
    // signature checked out.
    if (auto refused = authenticate(in, *body, caller)) return *refused;
    return (this->*(route->second))(caller, *body);
  }

  // The signature headers: a known device signs with its key; a device the service does not
  // know yet may sign with the key it sends along when it joins or claims.
  std::optional<Answer> authenticate(const Incoming& in, const Value& body, Caller& caller) {
    std::string device = in.header("Elvarin-Device");
    std::string time = in.header("Elvarin-Time");
    std::string nonce = in.header("Elvarin-Nonce");
    std::string sig_text = in.header("Elvarin-Signature");
    if (!isDeviceId(device)) return failure(400, "Elvarin-Device is not a device id");
    // 18 digits at most keep stoll from overflowing, as the largest 64-bit value has 19. Allowing
    // digits alone also rules out a sign or spaces.
    if (time.empty() || time.size() > 18 || !std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return failure(400, "Elvarin-Time is not a time");
    }
    if (!isLowerHex(nonce, 32)) return failure(400, "Elvarin-Nonce is not a nonce");
    auto sig = strictjson::Base64(sig_text);
    if (!sig || sig->size() != 64) return failure(400, "Elvarin-Signature is not a signature");

    std::int64_t t = std::stoll(time);
    std::int64_t n = now();
    // Both ends belong to the window: with window_seconds at 300 and the clock at 1000, times from
    // 700 to 1300 pass and 699 and 1301 do not.
    if (t < n - opt.window_seconds || t > n + opt.window_seconds) return failure(401, "the request time is outside the window");

    auto known = devices.find(device);
    Bytes key;
    if (known != devices.end()) {
      // A known device is held to the key on record, even when it joins again and sends a key
      // along.
      key = known->second.ed;
    } else if (in.path == "/api/v1/sync/join" || in.path == "/api/v1/sync/pairings/claim" ||
               in.path == "/api/v1/sync/invites/claim") {
      // The id must follow from the key sent, so a new device can't sign under an id that belongs
      // to another key.
      auto sent = base64(body, "ed25519");
      if (!sent || sent->size() != 32 || deviceIdOf(*sent) != device) return failure(401, "unknown device");
      key = *sent;
    } else {
      return failure(401, "unknown device");
    }
    std::string signed_text = requestText(in.method, in.path, device, time, nonce, in.body);
    // Must come before the nonce is stored, or a request with a bad signature could use up a nonce
    // that the real device is about to send.
    if (!verify(key, signed_text, *sig)) return failure(401, "the request signature does not verify");

    // Nonces are remembered for as long as their time stays inside the window.
    std::erase_if(nonces, [&](const auto& e) { return e.second < n - 2 * opt.window_seconds; });
    // emplace checks and stores in one step and reports false for a pair already there. The device
    // id is part of the key, so two devices may pick the same nonce.
    if (!nonces.emplace(device + " " + nonce, t).second) return failure(401, "the request nonce was used before");

    // Comes after the signature check, so only the holder of the device's key learns that it was
    // removed.
    if (known != devices.end() && known->second.removed) return failure(403, "this device was removed");
    caller.id = device;
    caller.key = std::move(key);
    caller.rec = known != devices.end() ? &known->second : nullptr;
    caller.remote = in.remote;
    return std::nullopt;
  }

  static Answer badRequest(std::string_view what) { return failure(400, what); }

  // Writes one device as other devices see it, as the next value of a writer that is in the middle
  // of an array or after a name.
  void writePeer(strictjson::Writer& w, const DeviceRec& d) const {
    w.BeginObject();
    w.Name("device").String(d.id);
    w.Name("ed25519").Base64String(d.ed);
    w.Name("x25519").Base64String(d.x);
    w.Name("addrs").BeginArray();
    for (const auto& a : d.addrs) w.String(a);
    w.EndArray();
    w.Name("observed_ip").String(d.observed_ip);
    w.Name("last_seen").Int(d.last_seen);
    w.EndObject();
  }

  // A device that reaches a group: a member or a device admitted by a pairing claim.
  static bool inGroup(const DeviceRec& d, const std::string& group) {
    // The test for an empty group matters: a device without a group has empty texts in both
    // fields, and two such devices would otherwise count as sharing one.
    return !group.empty() && !d.removed && (d.group == group || d.admitted == group);
  }

  // ---- calls ----

  Answer join(const Caller& c, const Value& body) {
    if (!exactly(body, {"group", "group_key", "device", "ed25519", "x25519", "group_sig"})) {
      return badRequest("join takes group, group_key, device, ed25519, x25519 and group_sig");
    }
    const std::string* group = text(body, "group");
    const std::string* device = text(body, "device");
    auto group_key = base64(body, "group_key");
    auto ed = base64(body, "ed25519");
    auto x = base64(body, "x25519");
    auto group_sig = base64(body, "group_sig");
    if (!group || !isLowerHex(*group, 32)) return badRequest("group is not a group id");
    if (!device || *device != c.id) return badRequest("a device joins only itself");
    // Ties the key in the body to the one that signed the request, so the record below can't be
    // given somebody else's key.
    if (!ed || *ed != c.key) return badRequest("ed25519 is not the signing key");
    if (!x || x->size() != 32) return badRequest("x25519 is not a key");
    if (!group_key || group_key->size() != 32) return badRequest("group_key is not a key");
    // The group key signs the group, the device and both its keys. That shows the joining device
    // holds the group's secret, and the signature can't be reused for other keys.
    std::string message = "elvarin-sync-join-v1\n" + *group + "\n" + *device + "\n" + Base64Encode(*ed) + "\n" +
                          Base64Encode(*x);
    if (!group_sig || !verify(*group_key, message, *group_sig)) return badRequest("the group signature does not verify");
    auto g = groups.find(*group);
    // The first join of a group fixes its public key. The signature was checked against the key in
    // the body, so without this comparison anyone could join an existing group with a key pair of
    // their own.
    if (g != groups.end() && g->second != *group_key) return badRequest("the group has another key");
    if (g == groups.end()) groups.emplace(*group, *group_key);

    // Creates the record on a first join. A device that is known already keeps its mailbox, knocks
    // and addresses, and gets its keys and group written again.
    DeviceRec& d = devices[c.id];
    d.id = c.id;
    d.ed = *ed;
    d.x = *x;
    d.group = *group;
    d.admitted.clear();
    return answerJSON("{}");
  }

  // Records where the caller can be reached, then answers with everything waiting for it: its
  // peers, knocks, pairing claims and the number of mail items.
  Answer presence(const Caller& c, const Value& body) {
    if (!exactly(body, {"addrs"})) return badRequest("presence takes addrs");
    auto addrs = texts(body, "addrs");
    if (!addrs) return badRequest("addrs is not a list of texts");
    if (!c.rec || c.rec->effectiveGroup().empty()) return failure(401, "this device is in no group");
    DeviceRec& me = *c.rec;
    me.addrs = std::move(*addrs);
    // The address the connection came from, as opposed to addrs, which the device states itself.
    me.observed_ip = c.remote;
    me.last_seen = now();

    strictjson::Writer w;
    w.BeginObject();
    w.Name("observed_ip").String(me.observed_ip);
    w.Name("devices").BeginArray();
    for (const auto& [id, d] : devices) {
      if (id != me.id && inGroup(d, me.effectiveGroup())) writePeer(w, d);
    }
    w.EndArray();
    w.Name("knocks").BeginArray();
    for (const auto& k : me.knocks) w.String(k);
    w.EndArray();
    // Knocks are handed over once. They are dropped when the answer is built, whether or not the
    // client receives it, and the claims below are treated the same way.
    me.knocks.clear();
    w.Name("claims").BeginArray();
    // Takes out the caller's claims while walking the list. erase returns the next element, so the
    // iterator moves on by itself only when a claim belongs to another inviter.
    for (auto it = claims.begin(); it != claims.end();) {
      if (it->inviter != me.id) {
        ++it;
        continue;
      }
      w.BeginObject().Name("code_hash").String(it->code_hash).Name("claim").Write(it->claim).EndObject();
      it = claims.erase(it);
    }
    w.EndArray();
    // Just the count; the items stay in the mailbox and are fetched through the mailbox calls.
    w.Name("mail").Int(static_cast<std::int64_t>(me.mailbox.size()));
    w.EndObject();
    return answerJSON(finish(w));
  }

  Answer knock(const Caller& c, const Value& body) {
    if (!exactly(body, {"to"})) return badRequest("knock takes to");
    const std::string* to = text(body, "to");
    if (!to) return badRequest("to is not a device id");
    if (!c.rec || c.rec->effectiveGroup().empty()) return failure(401, "this device is in no group");
    auto target = devices.find(*to);
    // An unknown device, the caller itself and a device of another group get the same answer, so a
    // caller can't find out which ids exist outside its group.
    if (target == devices.end() || *to == c.id || !inGroup(target->second, c.rec->effectiveGroup())) {
      return failure(404, "no such device in this group");
    }
    auto& knocks = target->second.knocks;
    // Knocking again before the other device has called changes nothing, so the list holds each
    // sender once.
    if (std::find(knocks.begin(), knocks.end(), c.id) == knocks.end()) knocks.push_back(c.id);
    return answerJSON("{}");
  }

  Answer createPairing(const Caller& c, const Value& body) {
    if (!exactly(body, {"code_hash"})) return badRequest("pairings takes code_hash");
    const std::string* hash = text(body, "code_hash");
    if (!hash || !isLowerHex(*hash, 64)) return badRequest("code_hash is not a code hash");
    // Asks for group and not effectiveGroup: a device that is merely admitted by a claim can't
    // invite others until it has joined.
    if (!c.rec || c.rec->group.empty()) return failure(401, "this device has not joined a group");
    // A pairing with the same hash is replaced, with a new expiry time and open to be claimed
    // again.
    pairings[*hash] = Pairing{c.rec->group, c.id, now() + opt.pairing_seconds, false};
    return answerJSON("{}");
  }

  Answer cancelPairing(const Caller& c, const Value& body) {
    if (!exactly(body, {"code_hash"})) return badRequest("pairings/cancel takes code_hash");
    const std::string* hash = text(body, "code_hash");
    if (!hash) return badRequest("code_hash is not a code hash");
    if (!c.rec || c.rec->group.empty()) return failure(401, "this device has not joined a group");
    auto p = pairings.find(*hash);
    // A hash that is unknown or belongs to another inviter is left alone, and the answer is the
    // same, so cancelling twice does no harm.
    if (p != pairings.end() && p->second.inviter == c.id) pairings.erase(p);
    return answerJSON("{}");
  }

  Answer claimPairing(const Caller& c, const Value& body) {
    if (!exactly(body, {"code_hash", "claim", "ed25519", "x25519"})) {
      return badRequest("pairings/claim takes code_hash, claim, ed25519 and x25519");
    }
    const std::string* hash = text(body, "code_hash");
    const Value* claim = body.Find("claim");
    if (!hash) return badRequest("code_hash is not a code hash");
    if (!claim || !claim->IsObject() || !exactly(*claim, {"device", "name", "ed25519", "x25519", "proof"})) {
      return badRequest("claim takes device, name, ed25519, x25519 and proof");
    }
    // With this and the check of names above, text can't return null for the claim's members,
    // which the comparison below relies on when it dereferences the results.
    for (const auto& m : claim->Members()) {
      if (!m.value.IsString()) return badRequest("the claim's members are texts");
    }
    const std::string* ed_text = text(body, "ed25519");
    const std::string* x_text = text(body, "x25519");
    auto x = base64(body, "x25519");
    if (!ed_text || !x_text || !x || x->size() != 32) return badRequest("ed25519 and x25519 are keys");
    // The claim is passed on to the inviter as it stands, so its device and keys must be the ones
    // this request was checked with. The base64 texts are compared as sent.
    if (*text(*claim, "device") != c.id || *text(*claim, "ed25519") != *ed_text || *text(*claim, "x25519") != *x_text) {
      return badRequest("the claim is not this device's");
    }
    // A value that does not decode is nullopt, which is unequal to every key and so refused as
    // well.
    if (base64(body, "ed25519") != c.key) return badRequest("ed25519 is not the signing key");

    auto p = pairings.find(*hash);
    // Unknown, already claimed and expired look alike to the caller. A pairing that expires at
    // 1300 is over once the clock shows 1300.
    if (p == pairings.end() || p->second.claimed || p->second.expires <= now()) {
      return failure(404, "no such pairing");
    }
    auto inviter = devices.find(p->second.inviter);
    // The inviter may have been removed, forgotten or moved to another group since it made the
    // pairing.
    if (inviter == devices.end() || !inGroup(inviter->second, p->second.group)) return failure(404, "no such pairing");
    // Set after all the checks, so a refused claim does not use up the pairing.
    p->second.claimed = true;

    DeviceRec& d = devices[c.id];
    // An empty id means that the line above has just created the record. A device known before
    // keeps the keys it has.
    if (d.id.empty()) {
      d.id = c.id;
      d.ed = c.key;
      d.x = *x;
    }
    // A claim admits the device to the inviter's group without making it a member. A device that
    // has joined this group already needs no admission.
    if (d.group != p->second.group) d.admitted = p->second.group;
    claims.push_back(QueuedClaim{p->second.inviter, *hash, *claim});

    strictjson::Writer w;
    w.BeginObject();
    w.Name("group").String(p->second.group);
    w.Name("inviter");
    writePeer(w, inviter->second);
    w.EndObject();
    return answerJSON(finish(w));
  }

  Answer removeDevice(const Caller& c, const Value& body) {
    if (!exactly(body, {"device"})) return badRequest("devices/remove takes device");
    const std::string* target = text(body, "device");
    if (!target) return badRequest("device is not a device id");
    if (!c.rec || c.rec->group.empty()) return failure(401, "this device has not joined a group");
    auto t = devices.find(*target);
    // A device that is unknown or outside the caller's group is passed over, with the same answer
    // as a removal.
    if (t != devices.end() && inGroup(t->second, c.rec->group)) {
      DeviceRec& d = t->second;
      // What was waiting for the device is dropped, but the record and its group stay, so
      // authenticate can go on refusing it.
      d.removed = true;
      d.mailbox.clear();
      d.knocks.clear();
      d.addrs.clear();
    }
    return answerJSON("{}");
  }

  Answer put(const Caller& c, const Value& body) {
    if (!exactly(body, {"to", "data"})) return badRequest("mailbox/put takes to and data");
    const std::string* to = text(body, "to");
    auto data = base64(body, "data");
    if (!to || !data) return badRequest("to is a device id and data base64");
    if (!c.rec || c.rec->effectiveGroup().empty()) return failure(401, "this device is in no group");
    // The limit applies to the decoded bytes, not to the longer base64 text.
    if (data->size() > opt.max_item) return failure(413, "the item is too large");
    auto target = devices.find(*to);
    // Unlike knock, this lets a device put an item into its own mailbox.
    if (target == devices.end() || !inGroup(target->second, c.rec->effectiveGroup())) {
      return failure(404, "no such device in this group");
    }
    std::string id = randomId();
    target->second.mailbox.push_back(Blob{id, c.id, std::move(*data), now()});
    strictjson::Writer w;
    w.BeginObject().Name("id").String(id).EndObject();
    return answerJSON(finish(w));
  }

  // Lists the items with their sizes but without their content, and leaves them in the mailbox.
  Answer list(const Caller& c, const Value& body) {
    if (!exactly(body, {})) return badRequest("mailbox/list takes nothing");
    if (!c.rec || c.rec->effectiveGroup().empty()) return failure(401, "this device is in no group");
    strictjson::Writer w;
    w.BeginObject().Name("blobs").BeginArray();
    for (const auto& b : c.rec->mailbox) {
      w.BeginObject();
      w.Name("id").String(b.id);
      w.Name("from").String(b.from);
      w.Name("size").Int(static_cast<std::int64_t>(b.data.size()));
      w.Name("created").Int(b.created);
      w.EndObject();
    }
    w.EndArray().EndObject();
    return answerJSON(finish(w));
  }

  // Looks in the caller's own mailbox alone, and reading does not remove the item; that takes a
  // separate delete call.
  Answer get(const Caller& c, const Value& body) {
    if (!exactly(body, {"id"})) return badRequest("mailbox/get takes id");
    const std::string* id = text(body, "id");
    if (!id) return badRequest("id is not a text");
    if (!c.rec || c.rec->effectiveGroup().empty()) return failure(401, "this device is in no group");
    for (const auto& b : c.rec->mailbox) {
      if (b.id != *id) continue;
      strictjson::Writer w;
      // Base64 takes 4 characters for 3 bytes, so 300 bytes need 400; the 32 more cover the JSON
      // around it and the padding.
      w.Reserve(b.data.size() / 3 * 4 + 32);
      w.BeginObject().Name("data").Base64String(b.data).EndObject();
      return answerJSON(finish(w));
    }
    return failure(404, "no such item");
  }

  Answer del(const Caller& c, const Value& body) {
    if (!exactly(body, {"ids"})) return badRequest("mailbox/delete takes ids");
    auto ids = texts(body, "ids");
    if (!ids) return badRequest("ids is not a list of texts");
    if (!c.rec || c.rec->effectiveGroup().empty()) return failure(401, "this device is in no group");
    auto listed = [&](const Blob& b) { return std::find(ids->begin(), ids->end(), b.id) != ids->end(); };
    // The caller's own items, and the items it put into another device's mailbox (a sender
    // takes back what it no longer wants delivered).
    std::erase_if(c.rec->mailbox, listed);
    // Goes through every mailbox, since the request does not say where an item was sent. Both the
    // sender and the id must match, and ids found nowhere are ignored.
    for (auto& [id, rec] : devices) {
      std::erase_if(rec.mailbox, [&](const Blob& b) { return b.from == c.id && listed(b); });
    }
    return answerJSON("{}");
  }

  Answer forget(const Caller& c, const Value& body) {
    if (!exactly(body, {})) return badRequest("forget takes nothing");
    if (!c.rec) return failure(401, "unknown device");
    // Pairings and claims addressed to the device would have no one to answer them. Its invites
    // and the group's key are kept.
    std::erase_if(pairings, [&](const auto& p) { return p.second.inviter == c.id; });
    std::erase_if(claims, [&](const QueuedClaim& q) { return q.inviter == c.id; });
    // Frees the record that c.rec points to, so it must not be used after this line. c.id is the
    // caller's own copy.
    devices.erase(c.id);
    return answerJSON("{}");
  }

  Answer createInvite(const Caller& c, const Value& body) {
    if (!exactly(body, {"id", "data"})) return badRequest("invites takes id and data");
    const std::string* id = text(body, "id");
    auto data = base64(body, "data");
    if (!id || id->empty() || id->size() > 128 || !data) return badRequest("id is a text and data base64");
    if (!c.rec || c.rec->group.empty()) return failure(401, "this device has not joined a group");
    if (data->size() > opt.max_invite) return failure(413, "the invite is too large");
    // Ids are shared by all groups, and used, cancelled and expired invites keep theirs, so an id
    // can't be taken a second time.
    if (invites.contains(*id)) return failure(409, "an invite with this id exists");
    invites.emplace(*id, Invite{c.id, c.rec->group, std::move(*data), now() + opt.invite_seconds,
                                Invite::State::kOpen, {}});
    return answerJSON("{}");
  }

  Answer revokeInvite(const Caller& c, const Value& body) {
    if (!exactly(body, {"id"})) return badRequest("invites/revoke takes id");
    const std::string* id = text(body, "id");
    if (!id) return badRequest("id is not a text");
    if (!c.rec || c.rec->group.empty()) return failure(401, "this device has not joined a group");
    auto inv = invites.find(*id);
    // Compares the group and not the owner, so any joined member of the group can revoke the
    // invite.
    if (inv != invites.end() && inv->second.group == c.rec->group) {
      // An invite that was used stays used (a later claim hears so); only its content goes.
      if (inv->second.state == Invite::State::kUsed) {
        inv->second.data.clear();
        // With no claimer on record, claimInvite refuses the device that used the invite as well.
        inv->second.claimer.clear();
      } else {
        // The content is kept here, and reopenInvite depends on that.
        inv->second.state = Invite::State::kCancelled;
      }
    }
    return answerJSON("{}");
  }

  // Does not look at c.rec: a device without a record can claim an invite, and claiming does not
  // create one.
  Answer claimInvite(const Caller& c, const Value& body) {
    if (!exactly(body, {"id", "ed25519"})) return badRequest("invites/claim takes id and ed25519");
    const std::string* id = text(body, "id");
    if (!id) return badRequest("id is not a text");
    if (base64(body, "ed25519") != c.key) return badRequest("ed25519 is not the signing key");
    auto inv = invites.find(*id);
    if (inv == invites.end()) return failure(404, "no such invite");
    Invite& i = inv->second;
    if (i.state == Invite::State::kCancelled) return failure(410, "the invite was cancelled");
    // The device that used an invite may fetch it again (its first answer may have been lost),
    // until the owner has revoked it.
    if (i.state == Invite::State::kUsed && (i.claimer.empty() || i.claimer != c.key))
      return failure(409, "the invite was used");
    if (i.state == Invite::State::kOpen) {
      // Expiry counts for open invites alone, so the device that used one in time can still fetch
      // it again later.
      if (i.expires <= now()) return failure(404, "no such invite");
      i.state = Invite::State::kUsed;
      i.claimer = c.key;
    }
    strictjson::Writer w;
    w.BeginObject().Name("data").Base64String(i.data).EndObject();
    return answerJSON(finish(w));
  }

  // A cancelled invite whose content the service still holds is open again, as a service that
  // ignores the owner's cancel would have it.
  bool reopenInvite(const std::string& id) {
    auto inv = invites.find(id);
    if (inv == invites.end() || inv->second.state != Invite::State::kCancelled || inv->second.data.empty())
      return false;
    // The expiry time is left as it was, so an invite that ran out in the meantime opens again but
    // can't be claimed.
    inv->second.state = Invite::State::kOpen;
    inv->second.claimer.clear();
    return true;
  }

  // ---- the control interface ----

  Answer controlRequest(const Incoming& in);
  std::string stateJSON() const;
  std::optional<DeviceView> view(const std::string& id) const;
};

// ---- control -----------------------------------------------------------------------------------

namespace {

// Reads a fault from the JSON of a control call. Members left out keep the defaults of Fault, and
// an unknown name refuses the whole fault, so a misspelt one shows up as 400 instead of being
// ignored.
std::optional<Fault> faultFrom(const Value& v) {
  if (!v.IsObject()) return std::nullopt;
  Fault f;
  for (const auto& m : v.Members()) {
    const Value& x = m.value;
    // Reads an unsigned whole number into a field of whatever type is passed in; anything else
    // leaves the field as it was and gives false.
    auto number = [&](auto& out) {
      auto n = strictjson::Uint64(x.Text());
      if (!x.IsNumber() || !n) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
      return true;
    };
    bool ok = true;
    if (m.name == "path") {
      ok = x.IsString();
      f.path = x.Text();
    } else if (m.name == "device") {
      ok = x.IsString();
      f.device = x.Text();
    } else if (m.name == "body_has") {
      ok = x.IsString();
      f.body_has = x.Text();
    } else if (m.name == "times") {
      ok = number(f.times);
    } else if (m.name == "after") {
      ok = x.IsBool();
      f.after = x.AsBool();
    } else if (m.name == "status") {
      ok = number(f.status);
    } else if (m.name == "body") {
      ok = x.IsString();
      f.body = x.Text();
    } else if (m.name == "pad_to") {
      ok = number(f.pad_to);
    } else if (m.name == "drop_after") {
      // Goes through a plain number because the field is optional, and being set at all, even to
      // 0, makes the answer break off.
      std::size_t n = 0;
      ok = number(n);
      f.drop_after = n;
    } else if (m.name == "delay_ms") {
      std::int64_t ms = 0;
      ok = number(ms);
      f.delay = std::chrono::milliseconds(ms);
    } else if (m.name == "headers") {
      ok = x.IsObject();
      for (const auto& h : x.Members()) {
        if (!h.value.IsString()) ok = false;
        f.headers.emplace_back(h.name, h.value.Text());
      }
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return f;
}

}  // namespace

// Runs with mu held, called by handle or by Reset. It does not check whether control is switched
// on; handle does that before it calls.
Answer TestSyncService::Impl::controlRequest(const Incoming& in) {
  if (in.path == "/control/state" && in.method == "GET") return answerJSON(stateJSON());
  if (in.path == "/control/requests" && in.method == "GET") {
    // Logged headers and bodies are whatever a client sent and need not be valid UTF-8. Replacing
    // bad bytes keeps finish from ending the process over them.
    strictjson::Writer w(strictjson::WriteOptions{.invalid_utf8 = strictjson::InvalidUTF8::kReplace});
    w.BeginArray();
    for (const auto& r : log) {
      w.BeginObject();
      w.Name("method").String(r.method);
      w.Name("path").String(r.path);
      w.Name("headers").BeginObject();
      for (const auto& [n, v] : r.headers) w.Name(n).String(v);
      w.EndObject();
      w.Name("body").String(r.body);
      w.Name("status").Int(r.status);
      w.Name("faulted").Bool(r.faulted);
      w.EndObject();
    }
    w.EndArray();
    return answerJSON(finish(w));
  }
  if (in.method != "POST") return failure(405, "control calls other than state and requests are POST requests");
  // An empty body counts as {}, so calls without arguments can be posted with nothing in them.
  auto body = in.body.empty() ? std::optional<Value>(Value::Object()) : parseObject(in.body);
  if (!body) return failure(400, "the body is not one JSON object");
  if (in.path == "/control/fault") {
    auto f = faultFrom(*body);
    if (!f) return failure(400, "not a fault");
    faults.push_back(std::move(*f));
    return answerJSON("{}");
  }
  if (in.path == "/control/clear-faults") {
    faults.clear();
    return answerJSON("{}");
  }
  if (in.path == "/control/clear-requests") {
    log.clear();
    return answerJSON("{}");
  }
  if (in.path == "/control/release-delayed") {
    // A waiting answer compares this counter with the value it saw when its wait began, so the
    // change releases those waiting now and not later ones.
    ++releases;
    stop_cv.notify_all();
    return answerJSON("{}");
  }
  if (in.path == "/control/reopen-invite") {
    const std::string* id = text(*body, "id");
    if (!id) return failure(400, "reopen-invite takes id");
    return reopenInvite(*id) ? answerJSON("{}") : failure(404, "no cancelled invite with this id");
  }
  if (in.path == "/control/reset") {
    // Clears the data and the clock but not the settings: the options and the switch for the
    // control interface stay, so the program can still be driven after a reset.
    groups.clear();
    devices.clear();
    pairings.clear();
    claims.clear();
    invites.clear();
    nonces.clear();
    faults.clear();
    log.clear();
    offset = 0;
    return answerJSON("{}");
  }
  if (in.path == "/control/clock") {
    const Value* v = body->Find("offset_seconds");
    std::int64_t seconds = 0;
    if (!v || !v->IsNumber()) return failure(400, "clock takes offset_seconds");
    try {
      seconds = std::stoll(v->Text());
    } catch (...) {
      return failure(400, "offset_seconds is not a whole number");
    }
    // Replaces the earlier offset and does not add to it, so sending 600 twice still means ten
    // minutes.
    offset = seconds;
    return answerJSON("{}");
  }
  return failure(404, "no such control call");
}

// Copies a record for a test to look at once the lock is gone. Keys are given as base64 and the
// mailbox as its number of items.
std::optional<DeviceView> TestSyncService::Impl::view(const std::string& id) const {
  auto it = devices.find(id);
  if (it == devices.end()) return std::nullopt;
  const DeviceRec& d = it->second;
  return DeviceView{d.id, Base64Encode(d.ed), Base64Encode(d.x), d.group, d.admitted, d.removed, d.addrs,
                    d.observed_ip, d.last_seen, d.knocks, d.mailbox.size()};
}

std::string TestSyncService::Impl::stateJSON() const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("now").Int(now());
  w.Name("groups").BeginObject();
  for (const auto& [id, key] : groups) {
    w.Name(id).BeginObject().Name("key").Base64String(key).Name("devices").BeginArray();
    for (const auto& [did, d] : devices) {
      // Lists devices that joined the group. One that was merely admitted by a pairing shows this
      // in its own entry below.
      if (d.group == id) w.String(did);
    }
    w.EndArray().EndObject();
  }
  w.EndObject();
  w.Name("devices").BeginObject();
  for (const auto& [id, d] : devices) {
    w.Name(id).BeginObject();
    w.Name("group").String(d.group);
    w.Name("admitted").String(d.admitted);
    w.Name("removed").Bool(d.removed);
    w.Name("addrs").BeginArray();
    for (const auto& a : d.addrs) w.String(a);
    w.EndArray();
    w.Name("observed_ip").String(d.observed_ip);
    w.Name("last_seen").Int(d.last_seen);
    w.Name("knocks").BeginArray();
    for (const auto& k : d.knocks) w.String(k);
    w.EndArray();
    w.Name("mail").BeginArray();
    for (const auto& b : d.mailbox) {
      w.BeginObject().Name("id").String(b.id).Name("from").String(b.from);
      w.Name("size").Int(static_cast<std::int64_t>(b.data.size())).Name("created").Int(b.created).EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.Name("pairings").BeginObject();
  for (const auto& [hash, p] : pairings) {
    w.Name(hash).BeginObject().Name("group").String(p.group).Name("inviter").String(p.inviter);
    w.Name("expires").Int(p.expires).Name("claimed").Bool(p.claimed).EndObject();
  }
  w.EndObject();
  w.Name("invites").BeginObject();
  for (const auto& [id, i] : invites) {
    // In the order of Invite::State.
    static constexpr std::string_view kStates[] = {"open", "used", "cancelled"};
    w.Name(id).BeginObject().Name("owner").String(i.owner).Name("group").String(i.group);
    w.Name("size").Int(static_cast<std::int64_t>(i.data.size())).Name("expires").Int(i.expires);
    w.Name("state").String(kStates[static_cast<int>(i.state)]).EndObject();
  }
  w.EndObject();
  w.EndObject();
  return finish(w);
}

// ---- listeners ----------------------------------------------------------------------------------

namespace {

// Declared ahead because startListener installs the handlers before it opens the port.
void serve(const std::shared_ptr<TestSyncService::Impl>& impl, httplib::Server& server);

}  // namespace

TestSyncService::TestSyncService(ServiceOptions options) : impl_(std::make_shared<Impl>()) {
  // sodium_init gives 1 when the library was set up before, so a second service in a process is
  // fine and only a negative value is a failure.
  if (sodium_init() < 0) std::abort();
  impl_->opt = options;
}

// Ends and joins the server threads before the state is let go. After an explicit Stop there is
// nothing left to do.
TestSyncService::~TestSyncService() { Stop(); }

namespace {

std::string baseOf(const std::string& scheme, const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

}  // namespace

namespace {

// cpp-httplib's compiled part is not instrumented, and the statics that its request handling sets
// up on first use (the set of known methods, for one) are guarded by the C++ runtime's one-time
// guard, whose fast path ThreadSanitizer does not see from there: a server thread that read them
// while another server thread was still handling the very first request seemed to race with it
// (memcmp reading what the other's operator new had written). So, once in a process, before any
// server thread exists, a request of each kind goes through a server's handling on the thread
// that starts them, in memory; every server thread started after that is ordered after it.
class WarmUp : public httplib::Server {
 public:
  WarmUp() {
    auto plain = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    Get(".*", plain);
    Put(".*", plain);
    Delete(".*", plain);
    Patch(".*", plain);
    // Answers through a content provider, as cut-off answers do, while the other methods answer
    // with plain content, so both ways of sending are gone through.
    Post(".*", [](const httplib::Request&, httplib::Response& res) {
      auto body = std::make_shared<std::string>("{}");
      res.set_content_provider(body->size(), "application/json",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
    });
  }
  void Run() {
    for (const char* request : {
             "GET /warm HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer x\r\n\r\n",
             "POST /warm HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             "Content-Length: 2\r\n\r\n{}",
             "PUT /warm HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
             "DELETE /warm HTTP/1.1\r\nHost: localhost\r\n\r\n",
             "PATCH /warm HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
             "BREW /warm HTTP/1.1\r\nHost: localhost\r\n\r\n",
         }) {
      InMemory stream(request);
      bool closed = false;
      // Deriving from Server gives access to this function, which handles one request on a given
      // stream without a socket or thread.
      process_request(stream, true, closed, [](httplib::Request&) {});
    }
  }

 private:
  // A stream that reads the request from a string and throws the answer away. Writes report full
  // success, so the server goes through its whole answer.
  class InMemory : public httplib::Stream {
   public:
    explicit InMemory(std::string in) : in_(std::move(in)) {}
    bool is_readable() const override { return at_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* p, std::size_t n) override {
      // At the end of the text this makes n zero, which tells the reader that the stream has
      // ended.
      n = std::min(n, in_.size() - at_);
      std::copy_n(in_.data() + at_, n, p);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, std::size_t n) override { return static_cast<ssize_t>(n); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = 1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = 2;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

   private:
    std::string in_;
    std::size_t at_ = 0;
  };
};

void warmUpServers() {
  static std::once_flag once;
  // A second thread that comes here during the first run waits until it is finished, so no caller
  // goes on to start a server too early.
  std::call_once(once, [] { WarmUp().Run(); });
}

}  // namespace

static std::string startListener(const std::shared_ptr<TestSyncService::Impl>& impl,
                                 std::unique_ptr<httplib::Server> server, const std::string& scheme,
                                 const std::string& host, int port) {
  warmUpServers();
  // For HTTPS this is false, for example, when the certificate or key could not be loaded.
  if (!server->is_valid()) {
    std::fprintf(stderr, "test sync service: the server could not be set up\n");
    std::abort();
  }
  serve(impl, *server);
  // Port 0 lets the system choose, and bound is then the port it gave. A given port is used as it
  // is, with -1 standing for failure.
  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "test sync service: can't listen on %s port %d\n", host.c_str(), port);
    std::abort();
  }
  auto l = std::make_unique<TestSyncService::Impl::Listener>();
  l->base = baseOf(scheme, host, bound);
  l->server = std::move(server);
  // The thread gets the server's own address, which does not change when l is moved into the list
  // below.
  httplib::Server* s = l->server.get();
  l->thread = std::thread([s] { s->listen_after_bind(); });
  // A stop that came before the accept loop runs would be missed, and the loop never end.
  while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Copied now because l is empty once it has been moved.
  std::string base = l->base;
  std::lock_guard lock(impl->listeners_mu);
  impl->listeners.push_back(std::move(l));
  return base;
}

// Can be called more than once, also together with ListenTLS. All listeners serve the same state.
std::string TestSyncService::Listen(const std::string& host, int port) {
  return startListener(impl_, std::make_unique<httplib::Server>(), "http", host, port);
}

std::string TestSyncService::ListenTLS(const TestCert& cert, const std::string& host, int port) {
  return startListener(impl_, std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str()), "https",
                       host, port);
}

// The address of the first listener, or an empty text before the first Listen and after Stop.
std::string TestSyncService::Base() const {
  std::lock_guard lock(impl_->listeners_mu);
  return impl_->listeners.empty() ? std::string() : impl_->listeners.front()->base;
}

void TestSyncService::EnableControl() {
  std::lock_guard lock(impl_->mu);
  impl_->control = true;
}

void TestSyncService::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu so that a delayed answer can't check the flag, miss the notification and then
    // sleep for its full delay.
    impl_->stopping = true;
  }
  // Wakes delayed answers first, since joining a server thread below would otherwise wait for
  // them.
  impl_->stop_cv.notify_all();
  std::vector<std::unique_ptr<Impl::Listener>> listeners;
  {
    std::lock_guard lock(impl_->listeners_mu);
    // Takes the list away under the lock and works on it without. A second Stop finds it empty and
    // returns.
    listeners.swap(impl_->listeners);
  }
  for (auto& l : listeners) {
    l->server->stop();
    if (l->thread.joinable()) l->thread.join();
  }
}

namespace {

void serve(const std::shared_ptr<TestSyncService::Impl>& impl, httplib::Server& server) {
  // The state owns the servers and the servers own this handler, so a shared pointer here would
  // form a circle and keep all of them alive.
  std::weak_ptr<TestSyncService::Impl> weak = impl;
  server.set_payload_max_length(impl->opt.max_request);
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    auto self = weak.lock();
    if (!self) return;
    Incoming in;
    in.method = req.method;
    in.path = req.path;
    for (const auto& [n, v] : req.headers) {
      // cpp-httplib adds these on its side; they did not come from the client.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      in.headers.emplace_back(n, v);
    }
    in.body = req.body;
    in.remote = req.remote_addr;
    Answer a = self->handle(in);
    if (a.delay.count() > 0) {
      std::unique_lock lock(self->mu);
      // Read when the wait begins, so just a release from here on ends it. wait_for gives up mu
      // while it sleeps, and other requests go on.
      const std::uint64_t release = self->releases;
      self->stop_cv.wait_for(lock, a.delay, [&] { return self->stopping || self->releases != release; });
    }
    res.status = a.status;
    for (const auto& [n, v] : a.headers) res.set_header(n, v);
    if (a.drop_after) {
      auto body = std::make_shared<std::string>(std::move(a.body));
      std::size_t keep = std::min(*a.drop_after, body->size());
      // Announces the full length, sends the first keep bytes and then reports failure, which
      // breaks the connection. With a body of 100 and drop_after at 10 the client is promised 100
      // bytes and gets 10.
      res.set_content_provider(body->size(), "application/json",
                               [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < keep) sink.write(body->data() + offset, keep - offset);
                                 return false;
                               });
    } else {
      res.set_content(a.body, "application/json");
    }
  };
  // Catches every path for these methods, so wrong paths and methods also reach handle, where they
  // are logged and can meet a fault.
  server.Post(".*", handler);
  server.Get(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
}

}  // namespace

// Added at the end, so an earlier fault that matches the same request is used up first.
void TestSyncService::Inject(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void TestSyncService::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Lets the answers that are being held back now go out at once; faults still in the list go on
// delaying later ones.
void TestSyncService::ReleaseDelayed() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->stop_cv.notify_all();
}

bool TestSyncService::ReopenInvite(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  return impl_->reopenInvite(id);
}

void TestSyncService::SetClockOffset(std::chrono::seconds offset) {
  std::lock_guard lock(impl_->mu);
  impl_->offset = offset.count();
}

std::int64_t TestSyncService::Now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->now();
}

std::vector<LoggedRequest> TestSyncService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// An empty path counts all logged requests, including those answered by a fault.
std::size_t TestSyncService::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
    return path.empty() || r.path == path;
  }));
}

void TestSyncService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Uses the control call so that both ways of resetting clear the same things. It goes past handle,
// so it works without EnableControl and takes the lock itself.
void TestSyncService::Reset() {
  Incoming in;
  in.method = "POST";
  in.path = "/control/reset";
  std::lock_guard lock(impl_->mu);
  impl_->controlRequest(in);
}

std::optional<DeviceView> TestSyncService::Device(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->view(id);
}

// Ids of the devices that joined the group, in sorted order because the map is. Removed devices
// are included, admitted ones are not.
std::vector<std::string> TestSyncService::Members(const std::string& group) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, d] : impl_->devices) {
    if (d.group == group) out.push_back(id);
  }
  return out;
}

// An unknown device gives 0, the same as an empty mailbox.
std::size_t TestSyncService::MailCount(const std::string& device) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device);
  return it == impl_->devices.end() ? 0 : it->second.mailbox.size();
}

std::string TestSyncService::StateJSON() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stateJSON();
}

}  // namespace elvarin::testing
