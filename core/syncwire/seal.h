// The byte formats that protect what sync sends and keeps: the inner seal under a group's
// shared key, the envelope from one device to another (encrypted to the recipient, signed by
// the sender), and the text a device signs for each call to the sync web service.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/syncwire/identity.h"

namespace elvarin::syncwire {

// A sealed item is this much longer than its plaintext: format byte, nonce, tag.
inline constexpr std::size_t kInnerOverhead = 41;

Result<Bytes> SealInner(ByteView key, std::string_view sender, std::string_view recipient, ByteView plaintext);
// ErrNewerVersion or ErrUnopenable on failure; nothing of the plaintext is returned then.
Result<SecretBytes> OpenInner(ByteView key, std::string_view sender, std::string_view recipient, ByteView sealed);

struct Envelope {
  std::int64_t v = 0;
  std::string from;
  std::string to;
  std::string epk;
  std::string nonce;
  std::string ct;
  std::string sig;

  // The text the sender signs: every member but v and sig.
  std::string Signed() const;
  Result<std::string> JSON() const;
};
Result<Envelope> ParseEnvelope(std::string_view json);

// The JSON bytes of an envelope to one device.
Result<std::string> Seal(const Identity& sender, std::string_view recipient_id, ByteView recipient_x25519,
                         ByteView plaintext);

struct Opened {
  std::string from;
  SecretBytes plaintext;
};
// Ed25519 public key of a device id; empty when the device is not known.
using KeyLookup = std::function<Bytes(std::string_view device_id)>;
// ErrNewerVersion or ErrUnopenable on failure.
Result<Opened> Open(const Identity& self, std::string_view envelope_json, const KeyLookup& lookup);

Bytes RequestMessage(std::string_view method, std::string_view path, std::string_view device_id,
                     std::string_view time, std::string_view nonce, ByteView body);

}  // namespace elvarin::syncwire
