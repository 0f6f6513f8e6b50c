/*
 * Builds and checks what two devices exchange to pair: a short code, a QR text, the joining
 * device's Claim and the inviter's Welcome. NewClaim seals the device name and adds a proof; the
 * inviter's answer is a Welcome with its own proof, or a refusal. Proofs are HMAC-SHA-256 values
 * from claimMAC, under a key from the Secret Key (proofKey) or, where the two sides may hold
 * different ones, from the code alone (codeKey). Parsing tests no proof, so Check has to be called
 * on a parsed Claim or Welcome before its contents are used.
 */
#include "core/syncwire/pairing.h"

#include "core/base/crypto.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/utf8.h"
#include "core/internal/strictjson/writer.h"
#include "core/syncwire/text.h"

namespace elvarin::syncwire {

Error NotPairingQRError() {
  return Error(ErrNotPairingQR, "That QR code isn’t from “Set up another computer or phone”.");
}

namespace {

constexpr std::string_view kQRPrefix = "EVPAIR1:";

strictjson::DecodeOptions lenient() {
  strictjson::DecodeOptions o;
  o.reject_unknown = false;
  o.null_as_absent = true;
  return o;
}

constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

SecretBytes base64URLEncode(ByteView in) {
  SecretBytes out;
  out.Reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.PushBack(static_cast<std::uint8_t>(kURL[(v >> s) & 63]));
  }
  std::size_t rest = in.size() - i;
  // A single leftover byte becomes two symbols and a pair becomes three, with no = to fill the
  // group.
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out.PushBack(static_cast<std::uint8_t>(kURL[(v >> 18) & 63]));
    out.PushBack(static_cast<std::uint8_t>(kURL[(v >> 12) & 63]));
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out.PushBack(static_cast<std::uint8_t>(kURL[(v >> 18) & 63]));
    out.PushBack(static_cast<std::uint8_t>(kURL[(v >> 12) & 63]));
    out.PushBack(static_cast<std::uint8_t>(kURL[(v >> 6) & 63]));
  }
  return out;
}

// Trimming and upper-casing first makes a loosely typed Secret Key give the same key. The
// normalized copy is a plain string, so it is wiped once the key is derived.
SecretBytes proofKey(std::string_view secret_key) {
  std::string norm = TrimUpper(secret_key);
  SecretBytes k = Derive(AsBytes(norm), "elvarin pairing proof v1", 32);
  WipeString(norm);
  return k;
}

// Works on a copy, since Append would change the proof key that NewClaim uses again for the proof.
SecretBytes nameKey(const SecretBytes& proof_key, std::string_view code) {
  SecretBytes in = proof_key.Copy();
  in.Append(NormalizeCode(code));
  return Derive(in.span(), "elvarin pairing name v1", 32);
}

// The message is the label, a zero byte, the normal form of the code and then each field behind
// its length as four big-endian bytes. The lengths keep neighbouring fields apart: "ab" and "c"
// give 00000002 ab 00000001 c, which "a" and "bc" cannot produce. The label keeps a proof of one
// kind from passing as another. Maker and checker must list the fields in the same order.
Bytes claimMAC(const SecretBytes& proof_key, std::string_view label, std::string_view code,
               std::initializer_list<std::string_view> fields) {
  Bytes msg = ToBytes(label);
  msg.push_back(0);
  std::string norm = NormalizeCode(code);
  msg.insert(msg.end(), norm.begin(), norm.end());
  for (std::string_view f : fields) {
    std::uint32_t n = static_cast<std::uint32_t>(f.size());
    for (int s = 24; s >= 0; s -= 8) msg.push_back(static_cast<std::uint8_t>(n >> s));
    msg.insert(msg.end(), f.begin(), f.end());
  }
  return crypto::Hmac(crypto::Digest::kSha256, proof_key.span(), msg);
}

// A key from the code alone: what both sides of a pairing share whatever Secret Key each holds.
SecretBytes codeKey(std::string_view code) {
  std::string norm = NormalizeCode(code);
  SecretBytes k = Derive(AsBytes(norm), "elvarin pairing code key v1", 32);
  WipeString(norm);
  return k;
}

// The last 16 bytes of a claim's name nonce: a MAC under the code of the claiming device and the
// nonce's first 8 bytes, so that an inviter can tell a claim made with the code (but perhaps
// another Secret Key) from one made up without it. The nonce stays unique per claim.
constexpr std::size_t kNonceRandom = 8;
Bytes codeTag(std::string_view code, std::string_view device, std::string_view ed, std::string_view x,
              ByteView random) {
  SecretBytes ck = codeKey(code);
  std::string_view r(reinterpret_cast<const char*>(random.data()), random.size());
  Bytes mac = claimMAC(ck, "claim code", code, {device, ed, x, r});
  // Keeps 16 of the 32 MAC bytes, which with the 8 random ones fill the 24-byte nonce of
  // XChaCha20-Poly1305.
  mac.resize(24 - kNonceRandom);
  return mac;
}

bool dropInCode(std::uint32_t cp) {
  return IsUnicodeSpace(cp) || cp == '-' || (cp >= 0x2010 && cp <= 0x2014) || cp == 0x200B || cp == 0x2060 ||
         cp == 0xFEFF;
}

// Settings come from a sorted map, so both sides marshal them in the same order and get the same
// hash. The name and v are not covered here or in the MAC, so changing them leaves the proof
// intact.
std::string welcomeHash(const Welcome& w) {
  strictjson::Value settings = strictjson::Value::Object();
  for (const auto& [k, v] : w.settings) settings.Set(k, strictjson::Value::String(v));
  auto json = strictjson::Marshal(settings);
  crypto::Hasher h(crypto::Digest::kSha256);
  h.Update(w.vault);
  Bytes zero{0};
  h.Update(zero);
  h.Update(w.state);
  h.Update(zero);
  h.Update(AsBytes(json ? *json : std::string("{}")));
  return HexEncode(h.Finish());
}

}  // namespace

Result<SecretBytes> Base64URLDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return Fail(Error(strictjson::ErrBase64, "illegal base64 data"));
  SecretBytes out;
  out.Reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return Fail(Error(strictjson::ErrBase64, "illegal base64 data"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // bits counts what acc holds but has not yet written. Two symbols bring it to 12: one byte
    // goes out, 4 bits stay, and if the text ends there they are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.PushBack(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

Result<std::string> NewPairingCode() {
  SecretBytes b(8);
  ELV_TRY(RandomBytes(b.span()));
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    // 256 is a multiple of 32, so keeping five bits of a random byte makes the 32 symbols equally
    // likely; eight of them carry 40 bits.
    code.push_back(kCodeAlphabet[b[i] & 31]);
  }
  return code;
}

// Upper-casing comes before the look-alike letters are replaced, so l and i both end as 1 and o as
// 0: "oolL-IIoo" becomes "0011-1100". Empty text is the answer for a wrong symbol and for more or
// fewer than eight.
std::string NormalizeCode(std::string_view typed) {
  std::string kept;
  for (std::size_t i = 0; i < typed.size();) {
    auto [cp, n] = DecodeRune(typed, i);
    i += n;
    cp = ToUpper(cp);
    if (dropInCode(cp)) continue;
    if (cp == 'I' || cp == 'L') cp = '1';
    if (cp == 'O') cp = '0';
    // The range test has to come before the cast to char, which would cut U+0141 down to 0x41 and
    // take it for A.
    if (cp >= 0x80 || kCodeAlphabet.find(static_cast<char>(cp)) == std::string_view::npos) return {};
    kept.push_back(static_cast<char>(cp));
    if (kept.size() > 8) return {};
  }
  if (kept.size() != 8) return {};
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

// Text that is not a code adds nothing after the zero byte, so such input gives one fixed hash
// rather than an error.
std::string CodeHash(std::string_view typed) {
  Bytes in = ToBytes("elvarin pairing code v1");
  in.push_back(0);
  std::string norm = NormalizeCode(typed);
  in.insert(in.end(), norm.begin(), norm.end());
  return HexEncode(crypto::Sha256(in));
}

Result<SecretBytes> PairingQR::Encode() const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("v").Int(v);
  w.Name("sk").String(sk);
  w.Name("code").String(code);
  w.Name("dev").String(dev);
  w.Name("ed").String(ed);
  if (!addrs.empty()) {
    w.Name("addrs").BeginArray();
    for (const auto& a : addrs) w.String(a);
    w.EndArray();
  }
  w.Name("srv").Bool(srv);
  w.EndObject();
  ELV_ASSIGN(SecretBytes json, w.FinishSecret());
  SecretBytes out(kQRPrefix);
  out.Append(base64URLEncode(json.span()).view());
  return out;
}

// Looks at the prefix alone, in upper case, so a true answer does not mean that the text will
// decode.
bool IsPairingQR(std::string_view text) { return TrimSpace(text).starts_with(kQRPrefix); }

Result<PairingQR> DecodePairingQR(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.starts_with(kQRPrefix)) return Fail(NotPairingQRError());
  auto json = Base64URLDecode(t.substr(kQRPrefix.size()));
  if (!json) return Fail(NotPairingQRError());
  PairingQR qr;
  strictjson::Decoder d(json->view(), lenient());
  Status st = d.Object([&](std::string_view n) -> Status {
    if (n == "v") return d.Int(qr.v);
    if (n == "sk") return d.String(qr.sk);
    if (n == "code") return d.String(qr.code);
    if (n == "dev") return d.String(qr.dev);
    if (n == "ed") return d.String(qr.ed);
    if (n == "addrs") {
      if (d.NextIsNull()) {
        qr.addrs.clear();
        ELV_TRY(d.Raw());
        return Ok();
      }
      return d.StringList(qr.addrs);
    }
    if (n == "srv") return d.Bool(qr.srv);
    return d.Unknown(n);
  });
  if (st) st = d.End();
  if (!st) return Fail(NotPairingQRError());
  // The version is tested before the key, code and device id are judged, so a newer layout gets
  // the advice to update rather than the general refusal.
  if (qr.v > 1) return Fail(Error(std::string(kQRNewerText)));
  auto ed = strictjson::Base64(qr.ed);
  std::string code = NormalizeCode(qr.code);
  if (!ed || code.empty()) return Fail(NotPairingQRError());
  // The device id must follow from the Ed25519 key, so a QR text that joins one device's id to
  // another's key is refused.
  if (DeviceID(*ed) != qr.dev) return Fail(NotPairingQRError());
  qr.code = std::move(code);
  return qr;
}

// ---- Claim --------------------------------------------------------------------------------

Result<Claim> NewClaim(const Identity& id, std::string_view secret_key, std::string_view code) {
  // The steps build on each other: the tag covers the device id and both public keys, the name is
  // sealed under the nonce that holds the tag, and the proof covers the sealed name. That name is
  // 8 random bytes, the 16-byte tag, then the ciphertext with its own 16-byte tag, so "New Phone"
  // takes 9 + 40 = 49 bytes before base64.
  SecretBytes pk = proofKey(secret_key);
  SecretBytes nk = nameKey(pk, code);
  Bytes nonce(kNonceRandom);
  ELV_TRY(RandomBytes(nonce));
  Claim c;
  c.device = id.ID;
  c.ed25519 = Base64Encode(id.EdPub());
  c.x25519 = Base64Encode(id.XPub());
  Bytes tag = codeTag(code, c.device, c.ed25519, c.x25519, nonce);
  nonce.insert(nonce.end(), tag.begin(), tag.end());
  ELV_ASSIGN(Bytes ct, crypto::XChaChaSeal(nk.span(), nonce, AsBytes(id.Name), AsBytes(id.ID)));
  nonce.insert(nonce.end(), ct.begin(), ct.end());
  c.name = Base64Encode(nonce);
  c.proof = Base64Encode(claimMAC(pk, "claim", code, {c.device, c.name, c.ed25519, c.x25519}));
  return c;
}

std::pair<std::string, bool> Claim::DeviceName(std::string_view secret_key, std::string_view code) const {
  auto raw = strictjson::Base64(name);
  if (!raw || raw->size() < 40) return {"", false};
  SecretBytes pk = proofKey(secret_key);
  SecretBytes nk = nameKey(pk, code);
  ByteView all(*raw);
  auto pt = crypto::XChaChaOpen(nk.span(), all.subspan(0, 24), all.subspan(24), AsBytes(device));
  if (!pt) return {"", false};
  std::string text(pt->view());
  // A name that cleaning would change is refused, not repaired, so what is returned is exactly
  // what was sealed.
  if (CleanName(text) != text) return {"", false};
  return {text, true};
}

bool Claim::Check(std::string_view secret_key, std::string_view code) const {
  auto p = strictjson::Base64(proof);
  auto ed = strictjson::Base64(ed25519);
  auto x = strictjson::Base64(x25519);
  if (!p || !ed || !x || x->size() != 32) return false;
  if (DeviceID(*ed) != device) return false;
  if (!DeviceName(secret_key, code).second) return false;
  SecretBytes pk = proofKey(secret_key);
  Bytes want = claimMAC(pk, "claim", code, {device, name, ed25519, x25519});
  // Sizes are compared first; the bytes are then compared in constant time, so the time taken does
  // not tell how many of them matched.
  return p->size() == want.size() && ConstantTimeEqual(*p, want);
}

Result<std::string> Claim::JSON() const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("device").String(device);
  w.Name("name").String(name);
  w.Name("ed25519").String(ed25519);
  w.Name("x25519").String(x25519);
  w.Name("proof").String(proof);
  w.EndObject();
  return w.Finish();
}

Result<Claim> ParseClaim(std::string_view json) {
  strictjson::Decoder d(json, lenient());
  Claim c;
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "device") return d.String(c.device);
    if (n == "name") return d.String(c.name);
    if (n == "ed25519") return d.String(c.ed25519);
    if (n == "x25519") return d.String(c.x25519);
    if (n == "proof") return d.String(c.proof);
    return d.Unknown(n);
  }));
  ELV_TRY(d.End());
  return c;
}

bool Claim::MadeWithCode(std::string_view code) const {
  auto n = strictjson::Base64(name);
  // 24 bytes are the 8 random ones and the tag read below. Text that is not a code is refused
  // because its empty normal form would give the same key as other such texts.
  if (!n || n->size() < 24 || NormalizeCode(code).empty()) return false;
  Bytes want = codeTag(code, device, ed25519, x25519, ByteView(n->data(), kNonceRandom));
  return ConstantTimeEqual(ByteView(n->data() + kNonceRandom, want.size()), want);
}

std::string RefusalProof(std::string_view code, std::string_view from, std::string_view to) {
  // The key comes from the code alone, as a claim may be refused because the Secret Keys differ.
  // The order of from and to is part of the MAC, so a refusal does not hold in the other
  // direction.
  SecretBytes ck = codeKey(code);
  return Base64Encode(claimMAC(ck, "refused", code, {from, to}));
}

bool CheckRefusal(std::string_view code, std::string_view from, std::string_view to, std::string_view proof) {
  auto p = strictjson::Base64(proof);
  if (!p || NormalizeCode(code).empty()) return false;
  SecretBytes ck = codeKey(code);
  Bytes want = claimMAC(ck, "refused", code, {from, to});
  return p->size() == want.size() && ConstantTimeEqual(*p, want);
}

// ---- Welcome ------------------------------------------------------------------------------

Status Welcome::Sign(std::string_view secret_key, std::string_view code, std::string_view recipient) {
  // Call this after from, vault, state, settings and server are set, as they are read now. The
  // recipient is in the MAC but not in the message, so the receiver supplies its own id in Check
  // and a welcome meant for another device fails.
  SecretBytes pk = proofKey(secret_key);
  std::string hash = welcomeHash(*this);
  proof = Base64Encode(claimMAC(pk, "welcome", code, {from, recipient, hash, server ? "true" : "false"}));
  return Ok();
}

bool Welcome::Check(std::string_view secret_key, std::string_view code, std::string_view own_device) const {
  auto p = strictjson::Base64(proof);
  if (!p) return false;
  SecretBytes pk = proofKey(secret_key);
  std::string hash = welcomeHash(*this);
  Bytes want = claimMAC(pk, "welcome", code, {from, own_device, hash, server ? "true" : "false"});
  return p->size() == want.size() && ConstantTimeEqual(*p, want);
}

Result<std::string> Welcome::JSON() const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("v").Int(v);
  w.Name("from").String(from);
  w.Name("name").String(name);
  w.Name("vault").String(Base64Encode(vault));
  w.Name("state").String(Base64Encode(state));
  w.Name("server").Bool(server);
  w.Name("settings").BeginObject();
  for (const auto& [k, val] : settings) w.Name(k).String(val);
  w.EndObject();
  w.Name("proof").String(proof);
  w.EndObject();
  return w.Finish();
}

Result<Welcome> ParseWelcome(std::string_view json) {
  strictjson::Decoder d(json, lenient());
  Welcome wl;
  // Replaces the default of 1, so a message without v is not taken for version 1.
  wl.v = 0;
  auto bytes = [&](Bytes& out) -> Status {
    std::string text;
    ELV_TRY(d.String(text));
    ELV_ASSIGN(out, strictjson::Base64(text));
    return Ok();
  };
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "v") return d.Int(wl.v);
    if (n == "from") return d.String(wl.from);
    if (n == "name") return d.String(wl.name);
    if (n == "vault") return bytes(wl.vault);
    if (n == "state") return bytes(wl.state);
    if (n == "server") return d.Bool(wl.server);
    if (n == "settings") {
      std::map<std::string, std::string> s;
      ELV_TRY(d.Object([&](std::string_view k) -> Status {
        std::string v;
        ELV_TRY(d.String(v));
        s[std::string(k)] = std::move(v);
        return Ok();
      }));
      wl.settings = std::move(s);
      return Ok();
    }
    if (n == "proof") return d.String(wl.proof);
    return d.Unknown(n);
  }));
  ELV_TRY(d.End());
  return wl;
}

}  // namespace elvarin::syncwire
