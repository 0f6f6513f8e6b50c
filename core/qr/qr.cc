/*
 * Turns a text into a QR symbol drawn as SVG path data, and reads a symbol back out of a grey
 * frame. For output, Encode gets the modules from EncodeMatrix, which picks one mode for the whole
 * text with ModeFor and hands the bytes to libqrencode; PathOf then draws the dark modules and
 * MarshalCode writes the result as JSON. Decode is independent of that path and checks the frame's
 * size before ZXing sees a pixel. No state is kept between calls.
 */
#include "core/qr/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "core/base/secret.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::qr {

namespace {

// Lower-case letters are outside this set, so a single one makes ModeFor choose Bytes.
bool isAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || std::strchr(" $%*+-./:", c) != nullptr;
}

// UTF-8 text as ISO-8859-1 bytes; nothing when a character lies outside it or the text is not
// UTF-8.
std::optional<std::string> latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) {
      // c2 and c3 lead the two-byte sequences for U+0080 to U+00FF. For é, c3 a9: (c3 & 1f) << 6
      // is c0, a9 & 3f is 29, together e9.
      out += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f));
      ++i;
    } else {
      WipeString(out);
      return std::nullopt;
    }
  }
  return out;
}

Error encodeError(int err) {
  std::string reason = err ? std::strerror(err) : "unknown error";
  return Error(ErrEncode, "Couldn’t make a QR code of this text: " + reason + ".").WithCode(err);
}

}  // namespace

namespace internal {

Mode ModeFor(std::string_view text) {
  bool digits = true, alnum = true;
  for (char c : text) {
    digits = digits && c >= '0' && c <= '9';
    alnum = alnum && isAlphanumeric(c);
  }
  // Digits also pass the alphanumeric test, so this one comes first to get the denser mode. An
  // empty text comes out Numeric.
  if (digits) return Mode::Numeric;
  if (alnum) return Mode::Alphanumeric;
  return Mode::Bytes;
}

Result<Matrix> EncodeMatrix(std::string_view text) {
  const Mode mode = ModeFor(text);
  std::string data;
  if (mode == Mode::Bytes) {
    auto bytes = latin1(text);
    if (!bytes) return Fail(encodeError(EINVAL).WithDetail("not ISO-8859-1"));
    data = std::move(*bytes);
  } else {
    data = std::string(text);
  }
  QRinput* input = QRinput_new2(0, QR_ECLEVEL_M);  // version 0: the smallest that holds the data
  if (!input) return Fail(encodeError(errno));
  const QRencodeMode qmode = mode == Mode::Numeric ? QR_MODE_NUM : mode == Mode::Alphanumeric ? QR_MODE_AN : QR_MODE_8;
  // Cleared so that a failure which sets no errno is reported as "unknown error", not with a stale
  // code.
  errno = 0;
  int rc = QRinput_append(input, qmode, static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.data()));
  WipeString(data);
  if (rc != 0) {
    // Saved before QRinput_free, which could change errno.
    int err = errno;
    QRinput_free(input);
    return Fail(encodeError(err));
  }
  errno = 0;
  QRcode* code = QRcode_encodeInput(input);
  int err = errno;
  QRinput_free(input);
  if (!code) return Fail(encodeError(err));
  Matrix m;
  m.width = code->width;
  const std::size_t cells = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  m.dark.resize(cells);
  // libqrencode keeps the colour in the low bit of a module's byte; the higher bits tell what kind
  // of module it is.
  for (std::size_t k = 0; k < cells; ++k) m.dark[k] = (code->data[k] & 1) != 0;
  SecureZero(code->data, cells);  // the modules spell the text, which may be a Secret Key
  QRcode_free(code);
  return m;
}

// Coordinates include the quiet zone, so module (0, 0) starts at "M4 4" and the path fits a square
// of Code::size units.
std::string PathOf(const Matrix& m) {
  std::string path;
  for (int y = 0; y < m.width; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(m.width) + static_cast<std::size_t>(x)]) continue;
      path += 'M';
      path += std::to_string(x + kQuietZone);
      path += ' ';
      path += std::to_string(y + kQuietZone);
      path += "h1v1h-1z";
    }
  }
  return path;
}

}  // namespace internal

Result<Code> Encode(std::string_view text) {
  ELV_ASSIGN(internal::Matrix m, internal::EncodeMatrix(text));
  Code c;
  c.size = m.width + 2 * kQuietZone;
  c.path = internal::PathOf(m);
  return c;
}

Result<std::string> MarshalCode(const Code& code) {
  strictjson::Writer w;
  w.BeginObject().Name("size").Int(code.size).Name("path").String(code.path).EndObject();
  return w.Finish();
}

Result<std::string> Decode(ByteView grey, std::int64_t width, std::int64_t height) {
  // Each side is bounded first: two sides of at most 2^24 multiply to at most 2^48, so the product
  // below cannot wrap and the casts to int keep their value.
  if (width <= 0 || height <= 0 || width > static_cast<std::int64_t>(kMaxPixels) ||
      height > static_cast<std::int64_t>(kMaxPixels))
    return Fail(ErrBadImageSize, "bad image size");
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > kMaxPixels || grey.size() != pixels) return Fail(ErrBadImageSize, "bad image size");
  try {
    ZXing::ImageView image(grey.data(), static_cast<int>(width), static_cast<int>(height), ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    hints.setTryHarder(true);
    hints.setMaxNumberOfSymbols(1);
    ZXing::Result result = ZXing::ReadBarcode(image, hints);
    if (!result.isValid()) return Fail(ErrNoCode, "no QR code found");
    return result.text();
  } catch (const std::exception&) {
    return Fail(ErrNoCode, "no QR code found");
  } catch (...) {
    return Fail(ErrNoCode, "no QR code found");
  }
}

}  // namespace elvarin::qr
