/*
 * Tells from the streams of a compound file which encryption it carries, and builds the error
 * value for failed decryption. The pair of encryption streams is looked for before the workbook
 * streams, so it wins when both are present.
 */
#include "core/internal/cfb/cfb.h"
#include "core/offcrypto/offcrypto.h"

namespace elvarin::offcrypto {

Error AgileError(int number, std::string detail) {
  std::string text;
  switch (number) {
    case kAgileWrongPassword:
      text = "wrong password";
      break;
    case kAgileUnsupported:
      text = "unsupported encryption: " + detail;
      break;
    default:
      text = "the encrypted file is damaged (" + detail + ")";
      break;
  }
  // detail may be moved only here, after the switch has copied it into text.
  return Error(ErrAgile, std::move(text)).WithDetail(std::move(detail)).WithCode(number);
}

std::pair<Class, std::string> Classify(ByteView file) {
  auto f = cfb::File::Open(file);
  if (!f) return {kClassNone, ""};
  if (f->IsStream("EncryptionInfo") && f->IsStream("EncryptedPackage")) {
    auto info = f->ReadStream("EncryptionInfo");
    // The minimum of 8 also keeps the four index reads below in range.
    if (!info || info->size() > kMaxInfoBytes || info->size() < 8) return {kClassUnsupported, "unreadable encryption header"};
    // Both numbers are little-endian: 04 00 02 00 is version 4.2, thus "Standard".
    unsigned major = (*info)[0] | ((*info)[1] << 8);
    unsigned minor = (*info)[2] | ((*info)[3] << 8);
    if (major == 4 && minor == 4) return {kClassAgile, ""};
    if (minor == 2 && (major == 2 || major == 3 || major == 4)) return {kClassUnsupported, "Excel 2007 \"Standard\" encryption"};
    if (minor == 3 && (major == 3 || major == 4)) return {kClassUnsupported, "third-party \"Extensible\" encryption"};
    return {kClassUnsupported, "an unknown encryption version"};
  }
  if (f->IsStream("Workbook") || f->IsStream("Book")) return {kClassBiff, ""};
  return {kClassNone, ""};
}

}  // namespace elvarin::offcrypto
