/*
 * Turns a 16-byte invite secret into a code people can copy, reads it back, and uses the secret to
 * seal the invite and to prove a claim on it. InviteText and ParseInvite are inverses and share
 * the check bytes from withCheck. The id, sealing key and proof key come from the secret under
 * separate labels; SealInvite and OpenInvite take the secret and derive what they need, while the
 * proof functions take the proof key itself. ShareKey stands apart and starts from a vault key.
 */
#include "core/syncwire/invite.h"

// Has to come before the include: it makes the plain pcre2 names mean the 8-bit versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <optional>

#include "core/base/crypto.h"
#include "core/internal/strictjson/utf8.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/text.h"

namespace elvarin::syncwire {

Error NotInviteCodeError() {
  return Error(ErrNotInviteCode,
               "That isn’t an Elvarin invite code. Check that you copied all of it. It starts with “EVS1-”.");
}
Error InviteUnopenableError() {
  return Error(ErrInviteUnopenable, "That invite couldn’t be opened. Ask for a new one.");
}
Error InviteNewerError() {
  return Error(ErrInviteNewer,
               "This invite was made by a newer version of Elvarin. Please update Elvarin, then try again.");
}

namespace {

// A symbol's position is its 5-bit value: "0" is 0, "A" is 10, "Z" is 31. I, L, O and U are left
// out.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 16 secret and 2 check bytes are 144 bits, which take 28 full symbols and a 29th holding 4 bits.
// The pattern below repeats this number.
constexpr std::size_t kBodySymbols = 29;

// The prefix in any case, then 29 letters or digits, each after any run of white space or "-".
class CodePattern {
 public:
  CodePattern() {
    int err = 0;
    PCRE2_SIZE off = 0;
    // The search is not anchored, so a code inside a longer message is found. In UTF mode,
    // ignoring case also lets U+017F match "s" and U+212A match "k", so the body may hold
    // characters of several bytes.
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"((?i)EVS1((?:[\t\n\f\r \-]*[0-9a-z]){29}))"),
                        PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
  }
  ~CodePattern() { pcre2_code_free(re_); }
  // The destructor frees re_, so a copy would free it twice.
  CodePattern(const CodePattern&) = delete;
  CodePattern& operator=(const CodePattern&) = delete;

  // The captured body of the first match.
  std::optional<std::string> Find(std::string_view s) const {
    // If the pattern did not compile, each search ends as not found.
    if (!re_) return std::nullopt;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (!md) return std::nullopt;
    int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    std::optional<std::string> out;
    // A positive result is the highest group set plus one, so 2 means the body was captured; ov[2]
    // and ov[3] are its start and end. No match and errors are negative.
    if (rc >= 2) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out = std::string(s.substr(ov[2], ov[3] - ov[2]));
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* re_ = nullptr;
};

// Appends the first two bytes of a labelled hash, so a mistyped code slips through about once in
// 65536.
SecretBytes withCheck(ByteView secret) {
  Bytes in = ToBytes("elvarin invite check v1");
  in.push_back(0);
  in.insert(in.end(), secret.begin(), secret.end());
  Bytes h = crypto::Sha256(in);
  WipeBytes(in);
  SecretBytes out(secret);
  out.PushBack(h[0]);
  out.PushBack(h[1]);
  return out;
}

// SealInvite and OpenInvite must pass identical bytes here, or authentication fails.
Bytes inviteAAD(std::string_view id) {
  Bytes ad = ToBytes("elvarin invite v1");
  ad.push_back(0);
  ad.insert(ad.end(), id.begin(), id.end());
  return ad;
}

}  // namespace

Result<SecretBytes> InviteText(ByteView secret) {
  if (secret.size() != kInviteSecretSize)
    return Fail(Error(crypto::ErrCrypto, "an invite secret is 16 bytes"));
  SecretBytes body = withCheck(secret);
  SecretBytes symbols;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : body) {
    // At most 4 bits wait from the byte before, so acc never holds more than 12. A first byte of
    // 0xFF gives symbol 31, "Z", and leaves three bits.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      symbols.PushBack(static_cast<std::uint8_t>(kAlphabet[(acc >> bits) & 31]));
    }
    acc &= (1u << bits) - 1;
  }
  // Of the 144 bits 4 remain, moved up by one so that a zero bit fills the last symbol.
  if (bits > 0) symbols.PushBack(static_cast<std::uint8_t>(kAlphabet[(acc << (5 - bits)) & 31]));
  acc = 0;
  SecretBytes out(std::string_view("EVS1"));
  // 29 symbols make five groups of 5 and one of 4, so the code is 39 characters long with its
  // prefix and dashes.
  for (std::size_t i = 0; i < symbols.size(); i += 5) {
    out.PushBack('-');
    out.Append(symbols.span().subspan(i, std::min<std::size_t>(5, symbols.size() - i)));
  }
  return out;
}

Result<SecretBytes> ParseInvite(std::string_view text) {
  // Compiled once, on the first call. Sharing it between calls works because Find only reads it
  // and makes its own match data.
  static const CodePattern pattern;
  auto found = pattern.Find(text);
  if (!found) return Fail(NotInviteCodeError());
  std::string kept;
  for (std::size_t i = 0; i < found->size();) {
    auto [cp, n] = DecodeRune(*found, i);
    i += n;
    cp = ToUpper(cp);
    if (cp == '\t' || cp == '\n' || cp == '\r' || cp == ' ' || cp == '-') continue;
    // Letters easily mistaken for digits are read as those digits, so a copying slip of this kind
    // still parses.
    if (cp == 'I' || cp == 'L') cp = '1';
    if (cp == 'O') cp = '0';
    if (cp == 'U') {
      WipeString(kept);
      WipeString(*found);
      return Fail(NotInviteCodeError());
    }
    // A character outside ASCII adds more than one byte here, so the length check below, which
    // counts bytes, turns it away.
    strictjson::AppendUTF8(kept, cp);
  }
  WipeString(*found);
  // 29 symbols of the alphabet (a symbol outside it, ASCII or not, fails the decoding).
  if (kept.size() != kBodySymbols) {
    WipeString(kept);
    return Fail(NotInviteCodeError());
  }
  SecretBytes body;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : kept) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) {
      WipeString(kept);
      return Fail(NotInviteCodeError());
    }
    // The reverse of the packing in InviteText: 29 symbols bring 145 bits, which give 18 bytes and
    // leave the padding bit over.
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      body.PushBack(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  acc = 0;
  WipeString(kept);
  if (body.size() != kInviteSecretSize + 2) return Fail(NotInviteCodeError());
  SecretBytes secret(body.span().subspan(0, kInviteSecretSize));
  // Recomputes the check bytes from the decoded secret; a difference is reported like any other
  // text that is not a code.
  SecretBytes expect = withCheck(secret.span());
  if (!ConstantTimeEqual(expect.span().subspan(kInviteSecretSize), body.span().subspan(kInviteSecretSize)))
    return Fail(NotInviteCodeError());
  return secret;
}

// HKDF outputs under different info texts are unrelated, so someone who knows the id or the proof
// key cannot work out the sealing key from it.
std::string InviteID(ByteView secret) { return HexEncode(Derive(secret, "elvarin invite id v1", 16).span()); }
SecretBytes InviteKey(ByteView secret) { return Derive(secret, "elvarin invite key v1", 32); }
SecretBytes InviteProofKey(ByteView secret) { return Derive(secret, "elvarin invite proof v1", 32); }

Result<Bytes> SealInvite(ByteView secret, ByteView content) {
  SecretBytes key = InviteKey(secret);
  Bytes out(1 + crypto::kXChaChaNonceSize);
  // The layout is a format byte, a 24-byte nonce, then ciphertext with its 16-byte tag, 41 bytes
  // more than the content.
  out[0] = 0x01;
  // The key is the same for each sealing under one secret, so the nonce must be fresh each time.
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(out.data() + 1, crypto::kXChaChaNonceSize)));
  ELV_ASSIGN(Bytes ct, crypto::XChaChaSeal(key.span(), ByteView(out.data() + 1, crypto::kXChaChaNonceSize),
                                           content, inviteAAD(InviteID(secret))));
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

Result<SecretBytes> OpenInvite(ByteView secret, ByteView sealed) {
  // Also keeps the read of sealed[0] within bounds for empty input. Exactly 41 bytes is a sealed
  // empty content.
  if (sealed.size() < 1 + crypto::kXChaChaNonceSize + crypto::kXChaChaTagSize)
    return Fail(InviteUnopenableError());
  if (sealed[0] != 0x01) return Fail(InviteNewerError());
  SecretBytes key = InviteKey(secret);
  // 25 is the format byte plus the 24-byte nonce, and must move with the layout in SealInvite.
  auto pt = crypto::XChaChaOpen(key.span(), sealed.subspan(1, crypto::kXChaChaNonceSize), sealed.subspan(25),
                                inviteAAD(InviteID(secret)));
  // A wrong secret and altered bytes give the same error, as authentication cannot tell them
  // apart.
  if (!pt) return Fail(InviteUnopenableError());
  return std::move(*pt);
}

Bytes InviteProof(ByteView proof_key, std::string_view invite_id, std::string_view account_id,
                  std::string_view device_id) {
  std::string msg = "elvarin invite claim v1";
  for (std::string_view part : {invite_id, account_id, device_id}) {
    // A zero byte before each part keeps the borders visible: "ab" with "c" and "a" with "bc" give
    // different messages, as long as the ids contain no zero byte.
    msg.push_back('\0');
    msg.append(part);
  }
  return crypto::Hmac(crypto::Digest::kSha256, proof_key, AsBytes(msg));
}

bool CheckInviteProof(ByteView proof_key, ByteView proof, std::string_view invite_id, std::string_view account_id,
                      std::string_view device_id) {
  // A proof key of any other length is refused before a MAC is computed with it.
  if (proof_key.size() != 32) return false;
  Bytes want = InviteProof(proof_key, invite_id, account_id, device_id);
  if (want.size() != proof.size()) return false;
  // Takes the same time wherever the first difference lies, so timing does not show how much of a
  // guess was right.
  return ConstantTimeEqual(want, proof);
}

SecretBytes ShareKey(ByteView vault_key, std::string_view share_id) {
  // The share id is the salt, so one vault key yields a different key for each share, and the same
  // pair gives the same key again.
  auto k = crypto::HkdfSha256(vault_key, AsBytes(share_id), AsBytes("elvarin share sync key v1"), 32);
  if (!k) return SecretBytes(32);  // not reached: HKDF cannot fail for 32 bytes of output
  return std::move(*k);
}

}  // namespace elvarin::syncwire
