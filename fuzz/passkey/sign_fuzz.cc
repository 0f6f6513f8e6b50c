// A sign-in request and a stored passkey as they may come from a page and from a vault: the
// origin, the relying-party id, the challenge, and the stored user id and private key text,
// separated by 0x00 bytes. Signing fails only with the authenticator's own errors or a key
// reader's, leaves the counter as the rule says, and a signature is always over 37 bytes of
// authenticator data for the id as it is used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/crypto.h"
#include "core/passkey/passkey.h"

using namespace elvarin;
using namespace elvarin::passkey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(5);
  std::size_t field = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && field + 1 < parts.size()) {
      ++field;
    } else {
      parts[field].push_back(static_cast<char>(data[i]));
    }
  }
  const std::string &origin = parts[0], &rpID = parts[1], &challenge = parts[2];

  auto host = CheckOriginAndRPID(origin, rpID);
  if (!host && !Is(host.error(), ErrNotWebsite) && !Is(host.error(), ErrAddressMismatch)) __builtin_trap();

  PasskeyRecord record;
  record.RPID = host ? RelyingPartyID(rpID, *host) : rpID;
  record.UserID = parts[3];
  record.PrivateKey = parts[4];
  record.SignCount = size % 3 == 0 ? 0 : static_cast<std::uint32_t>(size);
  const std::uint32_t before = record.SignCount;
  auto a = Sign(&record, origin, rpID, challenge);
  if (record.SignCount != before && record.SignCount != nextSignCount(before)) __builtin_trap();
  if (a) {
    if (!host || a->AuthenticatorData.size() != 37 || a->SignCount != nextSignCount(before)) __builtin_trap();
    const Bytes hash = crypto::Sha256(AsBytes(record.RPID));
    if (!std::equal(hash.begin(), hash.end(), a->AuthenticatorData.begin())) __builtin_trap();
  }
  if (auto b = b64dec(challenge)) {
    auto again = b64dec(b64enc(*b));
    if (!again || *again != *b) __builtin_trap();
  }
  return 0;
}
