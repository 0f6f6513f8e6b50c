// The Noise handshake Noise_XX_25519_ChaChaPoly_SHA256 as a pure state machine (no input or
// output of its own), its transport cipher states, and the identity payload that peers put in
// the handshake to bind their Ed25519 key to the Noise static key.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::syncnet {

inline constexpr ErrorKind ErrHandshake{"noise handshake failed"};
inline constexpr ErrorKind ErrDecrypt{"noise decryption failed"};

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTag = 16;

// ChaCha20-Poly1305 (IETF, 96-bit nonce) from libsodium.
Result<Bytes> ChaChaPolySeal(ByteView key, ByteView nonce12, ByteView ad, ByteView plaintext);
Result<Bytes> ChaChaPolyOpen(ByteView key, ByteView nonce12, ByteView ad, ByteView sealed);

class CipherState {
 public:
  CipherState() = default;
  void InitializeKey(ByteView key);
  bool HasKey() const { return has_key_; }
  // Without a key the text passes through unchanged.
  Result<Bytes> EncryptWithAd(ByteView ad, ByteView plaintext);
  // A failed decryption leaves the nonce unchanged.
  Result<Bytes> DecryptWithAd(ByteView ad, ByteView ciphertext);
  // Transport messages without copies: seals len bytes at buf in place and writes the tag after
  // them; opens a message of n bytes (tag included) into out, which may be the message itself.
  Status SealInPlace(std::uint8_t* buf, std::size_t len);
  Status OpenTo(const std::uint8_t* msg, std::size_t n, std::uint8_t* out);
  std::uint64_t Nonce() const { return n_; }

 private:
  SecretBytes k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

struct X25519KeyPair {
  SecretBytes secret;  // 32 bytes
  Bytes public_key;    // 32 bytes
};
Result<X25519KeyPair> X25519FromSecret(ByteView secret);
Result<X25519KeyPair> X25519Generate();

class NoiseXX {
 public:
  // ephemeral may be given for reproducible runs; otherwise one is drawn at the first use.
  NoiseXX(bool initiator, X25519KeyPair static_key, ByteView prologue,
          std::optional<X25519KeyPair> ephemeral = std::nullopt);

  // Writes the next handshake message with the payload; fails when it is not this side's turn.
  Result<Bytes> WriteMessage(ByteView payload);
  // Reads the peer's next handshake message and returns its payload.
  Result<Bytes> ReadMessage(ByteView message);

  bool Complete() const { return step_ == 3; }
  bool Failed() const { return failed_; }
  const Bytes& RemoteStatic() const { return rs_; }
  const Bytes& HandshakeHash() const { return h_; }
  const Bytes& LocalStatic() const { return s_.public_key; }

  // After the handshake: the cipher for sending and the cipher for receiving.
  struct Split {
    CipherState send;
    CipherState recv;
  };
  Result<Split> Finish();

 private:
  void mixHash(ByteView data);
  Status mixKey(ByteView ikm);
  Result<Bytes> encryptAndHash(ByteView plaintext);
  Result<Bytes> decryptAndHash(ByteView ciphertext);
  Status dh(const X25519KeyPair& local, const Bytes& remote);
  Status ensureEphemeral();

  bool initiator_;
  int step_ = 0;  // messages done
  bool failed_ = false;
  X25519KeyPair s_;
  std::optional<X25519KeyPair> e_;
  Bytes re_, rs_;
  SecretBytes ck_;
  Bytes h_;
  CipherState cs_;
};

// The handshake payload: the protobuf-encoded identity key and its signature over
// "noise-libp2p-static-key:" followed by the Noise static public key.
Result<Bytes> MakeIdentityPayload(ByteView ed25519_secret, ByteView ed25519_public, ByteView noise_static);
// Checks a peer's payload against its Noise static key and returns its Ed25519 public key.
Result<Bytes> VerifyIdentityPayload(ByteView payload, ByteView remote_noise_static);

}  // namespace elvarin::syncnet
