// Internal pieces of the vault file shared by the reader, the writer and the account code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/internal/strictjson/decoder.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::strictjson {
class Writer;
}

namespace elvarin::vault::internal {

inline constexpr std::size_t kMaxFileSize = 64u * 1024 * 1024;
inline constexpr std::size_t kFillBlock = 4096;
inline constexpr std::string_view kFormat = "elvarin-vault";
inline constexpr std::string_view kKdfAlg = "argon2id";
inline constexpr std::uint32_t kKdfVersion = 19;
inline constexpr std::string_view kCipher = "xchacha20poly1305";

// One extra vault as read from a file.
struct ParsedVault {
  std::string id;
  Bytes wrap_nonce;  // versions 1 and 2
  Bytes wrapped;
  Bytes payload_nonce;
  Bytes payload;
};

struct ParsedFile {
  Header header;
  Bytes payload_nonce;
  Bytes payload;
  std::vector<ParsedVault> vaults;
};

// What the reader does with the sealed payloads (the large part of a file).
enum class Payloads : std::uint8_t {
  kDecode,  // decoded into ParsedFile
  kCheck,   // judged exactly as for decoding (base64, length) but left out of ParsedFile
};

// The reader with every check in order.
Result<ParsedFile> ParseFile(ByteView file, Payloads payloads = Payloads::kDecode);

// ---- The container as JSON ----------------------------------------------------------------
// A sealed object as text members (before base64 decoding); nonce and ciphertext are read in
// place in the file's bytes when they hold no escapes.
struct RawSealed {
  bool has_alg = false, has_nonce = false, has_ciphertext = false;
  std::string alg;
  strictjson::InPlaceString nonce, ciphertext;
  bool complete() const { return has_alg && has_nonce && has_ciphertext; }
};
struct RawKdf {
  bool has_alg = false, has_version = false, has_memory = false, has_iterations = false, has_parallelism = false,
       has_salt = false;
  std::string alg, salt;
  std::uint32_t version = 0, memory_kib = 0, iterations = 0, parallelism = 0;
  bool complete() const {
    return has_alg && has_version && has_memory && has_iterations && has_parallelism && has_salt;
  }
};
struct RawAccount {
  bool has_id = false, has_skid = false, has_x = false, has_ed = false, has_sig = false;
  std::string id, secret_key_id, x25519_public, ed25519_public, signature;
  bool complete() const { return has_id && has_skid && has_x && has_ed && has_sig; }
};
struct RawVault {
  bool has_id = false, has_key_wrap = false, has_payload = false;
  std::string id;
  RawSealed key_wrap, payload;
};
struct RawContainer {
  std::uint16_t version = 0;
  bool has_kdf = false, has_account = false, has_keyring = false, has_key_wrap = false, has_payload = false,
       has_vaults = false;
  RawKdf kdf;
  RawAccount account;
  RawSealed keyring, key_wrap, payload;
  std::vector<RawVault> vaults;
};

// Reader steps 2 to 6: JSON, format, version, nulls, strict shape. Returns a MalformedError
// (or ErrNewerVersion) with the reader's reason. The result may view into file.
Result<RawContainer> DecodeContainer(ByteView file);

// The container text with the vault file layout and the final line break. The views point at
// the sealed bytes wherever they were sealed; their base64 text goes straight into the file
// text, which is reserved at its full size up front.
struct SealedView {
  ByteView nonce;
  ByteView ciphertext;
};
struct VaultView {
  std::string_view id;
  std::optional<SealedView> key_wrap;
  SealedView payload;
};
// A MalformedError "could not serialize" when a member cannot be written (an id that is not
// UTF-8).
Result<std::string> WriteFileText(const Header& header, SealedView main_seal, SealedView payload,
                                  const std::vector<VaultView>& vaults);

// The same from owned parts, as bytes.
struct OutSealed {
  Bytes nonce;
  Bytes ciphertext;
};
struct OutVault {
  std::string id;
  std::optional<OutSealed> key_wrap;
  OutSealed payload;
};
Result<Bytes> WriteContainer(const Header& header, const OutSealed& main_seal, const OutSealed& payload,
                             const std::vector<OutVault>& vaults);

// ---- Payload plaintext -------------------------------------------------------------------------
// Compact JSON of a Data (members in order, omission rules, minimal escapes, invalid UTF-8
// as U+FFFD).
Result<SecretBytes> EncodeData(const Data& data);
// The same JSON written into w (which must be set up with InvalidUTF8::kReplace).
void WriteData(strictjson::Writer& w, const Data& data);
// Strict decoding of an opened plaintext (fill stripped); any failure is ErrDamaged.
Result<Data> DecodeData(ByteView plaintext);

// ---- Associated data, keys and keyring ---------------------------------------------------------
Bytes AadPrefix(const Header& header);
Bytes WrapAAD(const Header& header);
Bytes KeyringAAD(const Header& header);
Bytes VaultWrapAAD(const Header& header, std::string_view id);
Bytes PayloadAAD(const Header& header, const std::vector<std::string>& ids);
Bytes VaultPayloadAAD(const Header& header, std::string_view id, ByteView main_payload_nonce);

// Argon2id of the NFC password; validates the settings first.
Result<SecretBytes> DeriveKEK(std::string_view password, ByteView salt, const KdfParams& kdf);
Result<std::array<std::uint8_t, 16>> SecretKeyID(const SecretKey& sk, std::string_view account_id);
Result<SecretBytes> DeriveUnlockKey(std::string_view password, const SecretKey& sk, const Header& header);

// A sealed payload: the nonce, and the filled plaintext sealed in the very buffer that its JSON
// was written into (ciphertext followed by the tag).
struct SealedPayload {
  Bytes nonce;
  std::string sealed;
  SealedView view() const { return {nonce, AsBytes(sealed)}; }
};
// Writes the data's JSON, fills it out to the next multiple of 4096 with spaces and seals it in
// place: the plaintext never exists outside that one buffer, which the seal overwrites.
Result<SealedPayload> SealPayload(const Data& data, ByteView key, const Bytes& aad);
// The same as owned bytes.
Result<OutSealed> EncryptData(const Data& data, ByteView key, const Bytes& aad);

}  // namespace elvarin::vault::internal
