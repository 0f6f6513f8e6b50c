// QR codes: a text becomes a QR code the page can draw as vector path data, and a text is read
// back from one camera frame of 8-bit grey pixels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::qr {

// The frame's dimensions do not match its bytes, or exceed 16,777,216 pixels.
inline constexpr ErrorKind ErrBadImageSize{"bad image size"};
// The frame holds no readable QR code; the caller tries the next one.
inline constexpr ErrorKind ErrNoCode{"no QR code found"};
// The encoder refused the text (too long for version 40 at level M, or a character outside
// ISO-8859-1).
inline constexpr ErrorKind ErrEncode{"qr encode"};

inline constexpr std::uint64_t kMaxPixels = 16'777'216;
inline constexpr int kQuietZone = 4;

// A QR code for the page (JSON keys in this order): size, the side in modules with a quiet zone
// of 4 on each side; path, SVG path data that fills each dark module as a 1 x 1 square.
struct Code {
  int size = 0;
  std::string path;
};

Result<Code> Encode(std::string_view text);
// {"size":..,"path":".."}
Result<std::string> MarshalCode(const Code& code);

// Reads one QR code from grey pixels (one byte each, rows from the top, 0 black, 255 white).
Result<std::string> Decode(ByteView grey, std::int64_t width, std::int64_t height);

namespace internal {
enum class Mode { Numeric, Alphanumeric, Bytes };
// The mode of a single segment for this text.
Mode ModeFor(std::string_view text);
// The symbol's modules, row by row (true = dark), and its width; for tests and rasterising.
struct Matrix {
  int width = 0;
  std::vector<bool> dark;
};
Result<Matrix> EncodeMatrix(std::string_view text);
std::string PathOf(const Matrix& m);
}  // namespace internal

}  // namespace elvarin::qr
