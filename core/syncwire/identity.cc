/*
 * Makes a device's sync identity, keeps it in a JSON file, and derives the ids, keys and texts
 * that sync messages use. NewIdentity draws two random 32-byte secrets and hashes the Ed25519
 * public key into the ID; Save writes them out, and LoadIdentity reads them back and repeats the
 * hash to check that ID and seed belong together. Public keys and the 64-byte signing key are not
 * stored but recomputed from the secrets on each call, with an empty result meaning failure. The
 * group functions depend only on their arguments, so holders of one sync key get the same values.
 */
#include "core/syncwire/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/crypto.h"
#include "core/fsutil/fsutil.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/utf8.h"
#include "core/internal/strictjson/writer.h"
#include "core/syncwire/text.h"

namespace elvarin::syncwire {

Error NewerVersionError() {
  return Error(ErrNewerVersion, "This vault was saved by a newer version of Elvarin. Please update.");
}
Error UnopenableError() { return Error(ErrUnopenable, "a sync message couldn’t be opened"); }

namespace {

// One message covers a key that is bad base64, a key of the wrong length and an ID that does not
// match the seed.
Error unreadable() { return Error(std::string(kUnreadableKeys)); }

// A device.json is a few hundred bytes; anything at that name that is not a small regular file
// (a pipe, a link, a folder, a huge file) is refused unread.
constexpr std::size_t kMaxIdentityFile = 64 * 1024;

Result<SecretBytes> readFile(const std::string& path) { return fsutil::ReadRegularSecret(path, kMaxIdentityFile); }

// "device.json" gives ".", "/device.json" gives "/", and "/a/device.json" gives "/a", so Save has
// a folder to name in each case.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A base64 member that must give exactly 32 bytes.
std::optional<SecretBytes> key32(std::string& text) {
  // The text and the decoded bytes are wiped on the way, also when the length turns out wrong, so
  // the key remains only in the returned SecretBytes.
  auto raw = strictjson::Base64(text);
  WipeString(text);
  if (!raw) return std::nullopt;
  SecretBytes k{ByteView(*raw)};
  WipeBytes(*raw);
  if (k.size() != 32) return std::nullopt;
  return k;
}

}  // namespace

// The declared move operations remove the implicit copy, so this is the one way to duplicate an
// identity, and secrets are not duplicated by accident.
Identity Identity::Copy() const {
  Identity c;
  c.ID = ID;
  c.Name = Name;
  c.EdSeed = EdSeed.Copy();
  c.XPriv = XPriv.Copy();
  return c;
}

SecretBytes Identity::Ed() const {
  auto kp = crypto::Ed25519FromSeed(EdSeed.span());
  if (!kp) return {};
  return std::move(kp->secret);
}

// NewIdentity and LoadIdentity rely on the empty result to detect an unusable seed.
Bytes Identity::EdPub() const {
  auto kp = crypto::Ed25519FromSeed(EdSeed.span());
  if (!kp) return {};
  return kp->public_key;
}

Bytes Identity::XPub() const {
  if (XPriv.size() != crypto::kX25519Size) return {};
  auto pub = crypto::X25519PublicKey(XPriv.span());
  if (!pub) return {};
  return *pub;
}

Result<Bytes> Identity::Sign(ByteView message) const {
  SecretBytes sk = Ed();
  if (sk.empty()) return Fail(Error(crypto::ErrCrypto, "the sync signing key is not usable"));
  return crypto::Ed25519Sign(sk.span(), message);
}

// ID and Name stay, since only the two keys are secret.
void Identity::Wipe() {
  EdSeed.Clear();
  XPriv.Clear();
}

Status Identity::Save(const std::string& path) const {
  strictjson::Writer w;
  std::string seed = Base64Encode(EdSeed.span());
  std::string xpriv = Base64Encode(XPriv.span());
  w.BeginObject();
  w.Name("version").Int(1);
  w.Name("id").String(ID);
  w.Name("name").String(Name);
  w.Name("ed25519_seed").String(seed);
  w.Name("x25519_private").String(xpriv);
  w.EndObject();
  // Wiped before the steps that can return early, so a failed write does not leave the encoded
  // keys in these strings.
  WipeString(seed);
  WipeString(xpriv);
  ELV_ASSIGN(SecretBytes json, w.FinishSecret());
  // The folder has to exist before the atomic write can put a file in it.
  ELV_TRY(fsutil::MakeFolders(parentOf(path), fsutil::kPrivateFolder));
  return fsutil::AtomicWrite(path, json.view(), fsutil::kPrivateFile);
}

Result<Identity> NewIdentity(std::string_view name) {
  Identity id;
  id.EdSeed = SecretBytes(32);
  ELV_TRY(RandomBytes(id.EdSeed.span()));
  id.XPriv = SecretBytes(32);
  ELV_TRY(RandomBytes(id.XPriv.span()));
  id.Name = CleanName(name);
  Bytes pub = id.EdPub();
  if (pub.empty()) return Fail(Error(crypto::ErrCrypto, "the sync signing key could not be made"));
  // The ID depends on the seed, so this has to follow the random fill; LoadIdentity refuses a file
  // where the two disagree.
  id.ID = DeviceID(pub);
  return id;
}

Result<Identity> LoadIdentity(const std::string& path) {
  ELV_ASSIGN(SecretBytes raw, readFile(path));
  strictjson::DecodeOptions opts;
  // Members this code does not know are skipped, so a file with extra fields still loads.
  opts.reject_unknown = false;
  opts.null_as_absent = true;
  strictjson::Decoder d(raw.view(), opts);
  // Stays 0 when the member is absent, which passes the version check below just as 1 does.
  std::int64_t version = 0;
  std::string id, name, seed, xpriv;
  Status st = d.Object([&](std::string_view n) -> Status {
    if (n == "version") return d.Int(version);
    if (n == "id") return d.String(id);
    if (n == "name") return d.String(name);
    if (n == "ed25519_seed") return d.String(seed);
    if (n == "x25519_private") return d.String(xpriv);
    return d.Unknown(n);
  });
  // End runs only after a good object and makes text after the closing brace an error.
  if (st) st = d.End();
  if (!st) {
    WipeString(seed);
    WipeString(xpriv);
    return Fail(std::move(st).error());
  }
  // Tested before the keys are decoded, so a newer file with another key format is reported as
  // newer and not as unreadable.
  if (version > 1) {
    WipeString(seed);
    WipeString(xpriv);
    return Fail(NewerVersionError());
  }
  // A missing key member leaves its string empty, which cannot give 32 bytes and so ends as
  // unreadable.
  auto ed = key32(seed);
  auto x = key32(xpriv);
  if (!ed || !x) return Fail(unreadable());
  Identity out;
  out.ID = std::move(id);
  out.Name = CleanName(name);
  out.EdSeed = std::move(*ed);
  out.XPriv = std::move(*x);
  Bytes pub = out.EdPub();
  // Recomputes the ID from the seed. The comparison is exact, so the right ID in upper case is
  // refused too.
  if (pub.empty() || DeviceID(pub) != out.ID) {
    out.Wipe();
    return Fail(unreadable());
  }
  return out;
}

std::string DeviceID(ByteView key) {
  Bytes in = ToBytes("elvarin device id v1");
  // The zero byte marks where the label ends and the key begins.
  in.push_back(0);
  in.insert(in.end(), key.begin(), key.end());
  Bytes h = crypto::Sha256(in);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // 15 bytes are 120 bits: exactly 24 symbols of 5 bits.
  for (std::size_t group = 0; group < 3; ++group) {
    std::uint64_t bits = 0;
    // Packs 5 bytes into 40 bits, first byte highest; shifts of 35 down to 0 then read them as 8
    // symbols, and three groups give 24.
    for (std::size_t i = 0; i < 5; ++i) bits = (bits << 8) | h[group * 5 + i];
    for (int s = 7; s >= 0; --s) out.push_back(kAlphabet[(bits >> (s * 5)) & 31]);
  }
  return out;
}

std::string CleanName(std::string_view name) {
  std::vector<std::string> pieces;
  std::string cur;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = DecodeRune(name, i);
    i += len;
    // Turning control characters into spaces first lets them separate words like real white space:
    // "Work\tLaptop" becomes "Work Laptop".
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = ' ';
    if (IsUnicodeSpace(cp)) {
      // Empty pieces are not stored, which drops leading and trailing white space and shrinks runs
      // to the single space added when joining.
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    strictjson::AppendUTF8(cur, cp);
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  std::string joined;
  for (const auto& p : pieces) {
    if (!joined.empty()) joined.push_back(' ');
    joined += p;
  }
  // At most 40 code points, then trimmed again (a cut can leave a trailing space).
  std::size_t pos = 0;
  // Moves by whole code points, so the cut cannot split a multi-byte character.
  for (count = 0; pos < joined.size() && count < 40; ++count) pos += DecodeRune(joined, pos).second;
  joined.resize(pos);
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  if (joined.empty()) return "This computer";
  return joined;
}

SecretBytes Derive(ByteView secret, std::string_view info, std::size_t n) {
  auto out = crypto::HkdfSha256(secret, {}, AsBytes(info), n);
  if (!out) return SecretBytes(n);  // not reached for the lengths used in sync
  return std::move(*out);
}

std::string GroupID(ByteView sync_key) {
  // The info text keeps this output apart from the one GroupKey takes from the same key; changing
  // it would change each group's id.
  SecretBytes b = Derive(sync_key, "elvarin sync group id v1", 16);
  return HexEncode(b.span());
}

SecretBytes GroupKey(ByteView sync_key) {
  // 32 bytes because the output serves as an Ed25519 seed.
  SecretBytes seed = Derive(sync_key, "elvarin sync group key v1", 32);
  auto kp = crypto::Ed25519FromSeed(seed.span());
  if (!kp) return {};
  return std::move(kp->secret);
}

// These exact bytes get signed, so the order, the newlines and the lack of a final newline must
// stay as they are or existing signatures stop verifying.
Bytes JoinMessage(std::string_view group_id, std::string_view device_id, ByteView ed25519_public,
                  ByteView x25519_public) {
  std::string text = "elvarin-sync-join-v1\n";
  text.append(group_id).push_back('\n');
  text.append(device_id).push_back('\n');
  text.append(Base64Encode(ed25519_public)).push_back('\n');
  text.append(Base64Encode(x25519_public));
  return ToBytes(text);
}

Result<std::string> NewNonce() {
  // A failing random source is passed on as an error, so no predictable nonce comes out.
  ELV_ASSIGN(Bytes b, RandomBytes(16));
  return HexEncode(b);
}

}  // namespace elvarin::syncwire
