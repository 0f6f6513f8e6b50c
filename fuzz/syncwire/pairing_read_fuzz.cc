// Typed pairing codes, scanned pairing QR texts, and received Claim and Welcome messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/syncwire/pairing.h"

using namespace elvarin;
using namespace elvarin::syncwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string code = NormalizeCode(text);
  // A normalized code is either empty or nine characters, like ABCD-EF12, and normalizing it again
  // changes nothing.
  if (!code.empty() && (code.size() != 9 || NormalizeCode(code) != code)) std::abort();
  (void)CodeHash(text);
  (void)IsPairingQR(text);
  auto qr = DecodePairingQR(text);
  if (qr) {
    // An accepted QR text must already hold its code in normalized form.
    if (NormalizeCode(qr->code) != qr->code) std::abort();
  } else if (!Is(qr.error(), ErrNotPairingQR) &&
             qr.error().message() != kQRNewerText) {
    std::abort();
  }
  // The claim is checked against fixed values, so parsed claims reach the check and the device
  // name whatever they contain.
  if (auto claim = ParseClaim(text)) {
    (void)claim->Check("EV1-TEST", "ABCD-EF12");
    (void)claim->DeviceName("EV1-TEST", "ABCD-EF12");
  }
  if (auto welcome = ParseWelcome(text)) (void)welcome->Check("EV1-TEST", "ABCD-EF12", "dev");
  return 0;
}
