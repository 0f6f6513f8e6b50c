#include "core/internal/textenc/textenc.h"
#include "core/base/secret.h"
#include "core/base/utf8.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <array>
#include <cstring>
#include <vector>

namespace elvarin::textenc {

namespace detail {

enum class Family : std::uint8_t { kUTF8, kUTF16LE, kUTF16BE, kReplacement, kTable, kICU };

struct Codec {
  std::string_view name;
  Family family;
  bool single_byte;
  const char16_t* table;    // kTable: bytes 0x80..0xFF
  const char* icu_name;     // kICU: ICU's converter name
  unsigned fix;             // kICU: the mends of icuDecode
};

}  // namespace detail

using detail::Codec;
using detail::Family;

namespace {

// Where ICU's converters part from the WHATWG decoders, the decoder mends the difference:
enum Fix : unsigned {
  kFixNone = 0,
  // IBM's Shift_JIS tables swap the controls 0x1A, 0x1C and 0x7F; ASCII stays ASCII here.
  kFixIBMControls = 1,
  // A lone 0x80 is U+0080 (shift_jis) or U+20AC (gbk, gb18030) instead of an error.
  kFix80ToC1 = 2,
  kFix80ToEuro = 4,
  // A lone 0x80 is an error (euc-jp, euc-kr), not U+0080.
  kFix80IsError = 8,
};

struct SingleByteTable {
  const char* name;
  std::array<char16_t, 128> high;
};

// The WHATWG indexes, generated from Node's TextDecoder with the corrections that
// scripts/gen_textenc_tables.mjs lists.
const SingleByteTable kSingleByte[] = {
#include "core/internal/textenc/single_byte_tables.inc"
};

// Windows-1252 by the WHATWG index: bytes 0x80..0x9F; all others are their own code point.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

const Codec kUTF8{"utf-8", Family::kUTF8, false, nullptr, nullptr, 0};
const Codec kUTF16LE{"utf-16le", Family::kUTF16LE, false, nullptr, nullptr, 0};
const Codec kUTF16BE{"utf-16be", Family::kUTF16BE, false, nullptr, nullptr, 0};
const Codec kReplacement{"replacement", Family::kReplacement, false, nullptr, nullptr, 0};

const std::array<char16_t, 128>& windows1252Table() {
  static const std::array<char16_t, 128> t = [] {
    std::array<char16_t, 128> a{};
    for (int i = 0; i < 128; ++i) a[i] = static_cast<char16_t>(0x80 + i);
    for (int i = 0; i < 32; ++i) a[i] = kWindows1252High[i];
    return a;
  }();
  return t;
}

const Codec& windows1252Codec() {
  static const Codec c{"windows-1252", Family::kTable, true, windows1252Table().data(), nullptr, 0};
  return c;
}

// The multi-byte encodings and the ICU converters that decode them the WHATWG way: the GBK
// decoder of the standard is its gb18030 decoder, big5 includes the HKSCS extensions,
// shift_jis is Windows code page 932 and euc-kr is Windows code page 949 (Unified Hangul Code).
struct MultiByte {
  const char* name;
  const char* icu;
  unsigned fix;
};
constexpr MultiByte kMultiByte[] = {
    {"gbk", "gb18030", kFix80ToEuro},
    {"gb18030", "gb18030", kFix80ToEuro},
    {"big5", "ibm-1375_P100-2008", kFixNone},
    {"shift_jis", "ibm-943_P15A-2003", kFixIBMControls | kFix80ToC1},
    {"euc-jp", "ibm-33722_P12A_P12A-2009_U2", kFix80IsError},
    {"iso-2022-jp", "ISO_2022,locale=ja,version=0", kFixNone},
    {"euc-kr", "windows-949-2000", kFix80IsError},
};

// Every encoding other than the fixed five, made once.
const std::vector<Codec>& otherCodecs() {
  static const std::vector<Codec> codecs = [] {
    std::vector<Codec> v;
    for (const SingleByteTable& t : kSingleByte) v.push_back(Codec{t.name, Family::kTable, true, t.high.data(), nullptr, kFixNone});
    for (const MultiByte& m : kMultiByte) v.push_back(Codec{m.name, Family::kICU, false, nullptr, m.icu, m.fix});
    return v;
  }();
  return codecs;
}

// The WHATWG encoding of that name, or nullptr.
const Codec* byName(std::string_view name) {
  if (name == "utf-8") return &kUTF8;
  if (name == "utf-16le") return &kUTF16LE;
  if (name == "utf-16be") return &kUTF16BE;
  if (name == "replacement") return &kReplacement;
  if (name == "windows-1252") return &windows1252Codec();
  for (const Codec& c : otherCodecs())
    if (c.name == name) return &c;
  return nullptr;
}

struct CodePage {
  std::uint16_t number;
  const char* name;
};

constexpr CodePage kCodePages[] = {
    {65001, "utf-8"},        {1200, "utf-16le"},      {21010, "utf-16le"},     {1201, "utf-16be"},
    {1252, "windows-1252"},  {28591, "windows-1252"}, {1250, "windows-1250"},  {1251, "windows-1251"},
    {1253, "windows-1253"},  {1254, "windows-1254"},  {28599, "windows-1254"}, {1255, "windows-1255"},
    {1256, "windows-1256"},  {1257, "windows-1257"},  {1258, "windows-1258"},  {874, "windows-874"},
    {28601, "windows-874"},  {936, "gbk"},            {20936, "gbk"},          {51936, "gbk"},
    {54936, "gb18030"},      {950, "big5"},           {951, "big5"},           {932, "shift_jis"},
    {20932, "euc-jp"},       {50220, "iso-2022-jp"},  {50221, "iso-2022-jp"},  {50222, "iso-2022-jp"},
    {949, "euc-kr"},         {20949, "euc-kr"},       {51949, "euc-kr"},       {20866, "koi8-r"},
    {21866, "koi8-u"},       {866, "ibm866"},         {10000, "macintosh"},    {10007, "x-mac-cyrillic"},
    {10017, "x-mac-cyrillic"}, {28592, "iso-8859-2"}, {28593, "iso-8859-3"},   {28594, "iso-8859-4"},
    {28595, "iso-8859-5"},   {28596, "iso-8859-6"},   {28597, "iso-8859-7"},   {28598, "iso-8859-8"},
    {38598, "iso-8859-8-i"}, {28600, "iso-8859-10"},  {28603, "iso-8859-13"},  {28604, "iso-8859-14"},
    {28605, "iso-8859-15"},  {28606, "iso-8859-16"},  {50225, "replacement"},  {50227, "replacement"},
    {52936, "replacement"},
};

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The length of the valid UTF-8 character at s[i], or 0; and the length of the maximal
// invalid subpart there (at least 1) through invalid_len.
std::size_t validAt(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  return UTF8SequenceLength(s, i, &invalid_len);
}

// The decoders reserve room for the longest possible result: the text may hold passwords, and a
// string that grows leaves its old copy behind in freed memory.
std::string utf16Decode(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size() / 2 * 3 + kReplacementChar.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (b1 << 8 | b0) : (b0 << 8 | b1);
  };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i + 1 < n) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      AppendUTF8(out, u);
    } else if (u <= 0xDBFF && i + 1 < n && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      std::uint32_t lo = unit(i);
      i += 2;
      AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else {
      out.append(kReplacementChar);
    }
  }
  if (i < n) out.append(kReplacementChar);
  return out;
}

// The length of the ASCII run from bytes[i] on, eight bytes at a time.
std::size_t asciiRun(std::string_view bytes, std::size_t i) {
  const std::size_t start = i;
  while (bytes.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i - start;
}

std::string tableDecode(std::string_view bytes, const char16_t* high) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t run = asciiRun(bytes, i);
    size += run;
    i += run;
    if (i == bytes.size()) break;
    size += high[static_cast<unsigned char>(bytes[i++]) - 0x80] < 0x800 ? 2 : 3;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t run = asciiRun(bytes, i);
    out.append(bytes.substr(i, run));
    i += run;
    if (i == bytes.size()) break;
    AppendUTF8(out, high[static_cast<unsigned char>(bytes[i++]) - 0x80]);
  }
  return out;
}

// Every malformed or unassigned sequence becomes one U+FFFD (ICU's own substitution would write
// U+001A for some single bytes).
void substituteFFFD(const void* context, UConverterToUnicodeArgs* args, const char* units,
                    int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  unsigned fix = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context));
  UChar sub = 0xFFFD;
  if (length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
    if (fix & kFix80ToC1) sub = 0x0080;
    if (fix & kFix80ToEuro) sub = 0x20AC;
  }
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

std::string icuDecode(std::string_view bytes, const char* icu_name, unsigned fix) {
  if (bytes.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || conv == nullptr) return std::string(kReplacementChar);
  ucnv_setToUCallBack(conv, substituteFFFD, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(fix)),
                      nullptr, nullptr, &status);
  std::vector<UChar, ZeroingAllocator<UChar>> wide;
  wide.resize(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = src + bytes.size();
  std::size_t used = 0;
  for (;;) {
    UChar* target = wide.data() + used;
    UChar* target_end = wide.data() + wide.size();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &target, target_end, &src, src_end, nullptr, /*flush=*/true, &status);
    used = static_cast<std::size_t>(target - wide.data());
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      wide.resize(wide.size() * 2);
      continue;
    }
    break;
  }
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::string(kReplacementChar);
  for (std::size_t i = 0; i < used; ++i) {
    UChar& c = wide[i];
    if (fix & kFixIBMControls) {
      if (c == 0x1C)
        c = 0x1A;
      else if (c == 0x7F)
        c = 0x1C;
      else if (c == 0x1A)
        c = 0x7F;
    }
    if ((fix & kFix80IsError) && c == 0x80) c = 0xFFFD;
  }
  std::string out;
  if (used == 0) return out;
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &len, wide.data(), static_cast<int32_t>(used), 0xFFFD, nullptr, &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return std::string(kReplacementChar);
  out.resize(static_cast<std::size_t>(len));
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, wide.data(), static_cast<int32_t>(used), 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) return std::string(kReplacementChar);
  return out;
}

}  // namespace

Encoding fromCodec(const Codec* codec) { return Encoding(codec); }

std::string_view Encoding::Name() const { return codec_->name; }
bool Encoding::IsSingleByte() const { return codec_->single_byte; }

std::string Encoding::Decode(std::string_view bytes) const {
  if (bytes.starts_with("\xEF\xBB\xBF")) return UTF8Lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16Decode(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return utf16Decode(bytes.substr(2), false);
  return DecodeWithoutBOM(bytes);
}

std::string Encoding::DecodeWithoutBOM(std::string_view bytes) const {
  switch (codec_->family) {
    case Family::kUTF8: return UTF8Lossy(bytes);
    case Family::kUTF16LE: return utf16Decode(bytes, true);
    case Family::kUTF16BE: return utf16Decode(bytes, false);
    case Family::kReplacement: return bytes.empty() ? std::string() : std::string(kReplacementChar);
    case Family::kTable: return tableDecode(bytes, codec_->table);
    case Family::kICU: {
      std::string decoded = icuDecode(bytes, codec_->icu_name, codec_->fix);
      std::string out = UTF8Lossy(decoded);
      WipeString(decoded);
      return out;
    }
  }
  return std::string(kReplacementChar);
}

Encoding UTF8() { return fromCodec(&kUTF8); }
Encoding UTF16LE() { return fromCodec(&kUTF16LE); }
Encoding UTF16BE() { return fromCodec(&kUTF16BE); }
Encoding Replacement() { return fromCodec(&kReplacement); }
Encoding Windows1252() { return fromCodec(&windows1252Codec()); }

std::optional<Encoding> ForCodePage(std::uint16_t code_page) {
  for (const CodePage& cp : kCodePages) {
    if (cp.number != code_page) continue;
    const Codec* codec = byName(cp.name);
    if (codec == nullptr) return std::nullopt;
    return fromCodec(codec);
  }
  return std::nullopt;
}

namespace {

// Hands the text as UTF-8 to take, in order: runs of valid bytes, and U+FFFD for each maximal
// invalid subpart.
template <class Take>
void lossyPieces(std::string_view bytes, Take&& take) {
  std::size_t i = 0, run = 0, invalid = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = validAt(bytes, i, invalid);
    if (len > 0) {
      i += len;
      continue;
    }
    take(bytes.substr(run, i - run));
    take(kReplacementChar);
    i += invalid;
    run = i;
  }
  take(bytes.substr(run));
}

}  // namespace

std::string UTF8Lossy(std::string_view bytes) {
  if (ValidUTF8(bytes)) return std::string(bytes);
  // The exact size first, so that the text never moves (leaving a copy behind) while it grows.
  std::size_t size = 0;
  lossyPieces(bytes, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  lossyPieces(bytes, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace elvarin::textenc
