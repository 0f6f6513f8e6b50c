// The payload writer: the JSON of a Data is written into one buffer that already has room for
// the fill and the tag, filled, and sealed where it lies. A vault of thousands of logins thus
// costs one buffer of its size, with no copies of the plaintext to make and zero.
#include <algorithm>

#include "core/internal/strictjson/writer.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"

namespace elvarin::vault::internal {

namespace {

// The JSON size of an entry without escapes: 101 bytes of names and punctuation, the texts, and
// three bytes per website.
std::size_t entrySize(const Entry& e) {
  std::size_t n = 112 + e.id.size() + e.title.size() + e.username.size() + e.password.size() + e.notes.size() +
                  e.created.size() + e.modified.size();
  for (const auto& w : e.websites) n += w.size() + 3;
  return n;
}

std::size_t refSize(const std::optional<VaultRef>& r) { return r ? 64 + r->id.size() + r->name.size() : 0; }

// A close estimate of the JSON size (exact but for escapes and a few bytes per record), so that
// the buffer rarely has to grow.
std::size_t estimateJSON(const Data& d) {
  std::size_t n = 96 + d.name.size() + d.saved.size();
  for (const auto& e : d.entries) n += entrySize(e);
  for (const auto& t : d.trash) n += entrySize(t.entry) + 32 + t.deleted.size() + refSize(t.from);
  for (const auto& p : d.passkeys) {
    n += 320 + p.id.size() + p.rp_id.size() + p.rp_name.size() + p.user_id.size() + p.user_name.size() +
         p.user_display_name.size() + p.credential_id.size() + p.public_key.size() + p.private_key.size() +
         p.created.size() + p.modified.size() + refSize(p.from);
  }
  return n;
}

std::size_t filledSize(std::size_t json) { return kFillBlock * std::max<std::size_t>(1, (json + kFillBlock - 1) / kFillBlock); }

}  // namespace

Result<SealedPayload> SealPayload(const Data& data, ByteView key, const Bytes& aad) {
  strictjson::WriteOptions o;
  o.invalid_utf8 = strictjson::InvalidUTF8::kReplace;
  strictjson::Writer w(o);
  w.Reserve(filledSize(estimateJSON(data)) + prim::kTagSize);
  WriteData(w, data);
  auto json = w.Finish();
  if (!json) return Fail(MalformedError("could not serialize"));
  std::string buf = std::move(*json);
  const std::size_t n = buf.size();
  const std::size_t filled = filledSize(n);
  const std::size_t total = filled + prim::kTagSize;
  if (buf.capacity() < total) {
    // More escapes than foreseen: move to a larger buffer by hand, so that the old one is wiped.
    std::string bigger;
    bigger.reserve(total);
    bigger.append(buf);
    WipeString(buf);
    buf.swap(bigger);
  }
  buf.resize_and_overwrite(total, [&](char* p, std::size_t size) {
    std::fill(p + n, p + filled, ' ');
    std::fill(p + filled, p + size, '\0');
    return size;
  });
  SealedPayload out;
  auto nonce = RandomBytes(prim::kNonceSize);
  if (!nonce) {
    WipeString(buf);
    return Fail(std::move(nonce).error());
  }
  out.nonce = std::move(*nonce);
  auto* bytes = reinterpret_cast<std::uint8_t*>(buf.data());
  if (!prim::SealInPlace(key, out.nonce, std::span<std::uint8_t>(bytes, filled),
                         std::span<std::uint8_t, prim::kTagSize>(bytes + filled, prim::kTagSize), aad)) {
    WipeString(buf);
    return Fail(MalformedError("encryption failed"));
  }
  out.sealed = std::move(buf);
  return out;
}

Result<OutSealed> EncryptData(const Data& data, ByteView key, const Bytes& aad) {
  ELV_ASSIGN(SealedPayload sealed, SealPayload(data, key, aad));
  return OutSealed{std::move(sealed.nonce), Bytes(sealed.sealed.begin(), sealed.sealed.end())};
}

}  // namespace elvarin::vault::internal
