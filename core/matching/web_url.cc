/*
 * Turns a web address into scheme, canonical host and port, and turns those back into text.
 * parseWebURL cleans the input, splits off the scheme and, for http and https, passes the rest to
 * parseSpecialRest, which cuts out host and port and gives the host to parseHost. There a
 * bracketed host goes to parseIPv6; other text is decoded, mapped to ASCII and checked, and is
 * read as IPv4 when its last label is a number. The steps pass views along, so the buffer behind a
 * view must outlive its use. The one piece of shared state is the IDNA profile, opened on first
 * use.
 */
#include "core/matching/web_url.h"

#include <unicode/normalizer2.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>

#include "core/internal/textenc/textenc.h"

namespace elvarin::matching {

namespace {

Error invalidURL() { return Error(ErrInvalidURL, "invalid URL"); }

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasTabOrNewline(std::string_view s) {
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool equalsIgnoreASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// The cleaned form of input as a view: into input itself when nothing inside needs removing,
// else into buf.
std::string_view cleanView(std::string_view input, std::string& buf) {
  // The casts matter: with a signed char, bytes from 0x80 up would compare as negative and be
  // trimmed as if they were controls. After trimming, both end bytes are above 0x20, so removing
  // inner tabs and newlines cannot expose new blanks at the ends.
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string_view s = input.substr(begin, end - begin);
  if (!hasTabOrNewline(s)) return s;
  buf.clear();
  buf.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') buf.push_back(c);
  }
  // From here the result points into buf, so the caller must keep buf alive and unchanged while it
  // uses the view.
  return buf;
}

// Errors that the profile does not check: hyphen placement and DNS lengths.
constexpr uint32_t kIgnoredIDNAErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct idnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// The static is initialised once, even with concurrent first calls. A failed open is remembered as
// null, and runIDNA then returns nothing for each input.
const UIDNA* idnaProfile() {
  static const std::unique_ptr<UIDNA, idnaCloser> profile = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &ec);
    if (U_FAILURE(ec)) p = nullptr;
    return std::unique_ptr<UIDNA, idnaCloser>(p);
  }();
  return profile.get();
}

using idnaFn = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Calls one of ICU's UTF-8 name functions with the shared profile. The size limit keeps the
// conversions to int32_t and the extra 16 bytes in range.
std::optional<std::string> runIDNA(idnaFn fn, std::string_view in) {
  const UIDNA* idna = idnaProfile();
  if (idna == nullptr || in.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(in.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when the incoming code is already a failure, so each attempt
    // needs a fresh one.
    UErrorCode ec = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = fn(idna, in.data(), static_cast<int32_t>(in.size()), out.data(), static_cast<int32_t>(out.size()),
                   &info, &ec);
    // On overflow ICU returns the length it needs, so the second attempt uses exactly that size. A
    // result without room for a terminating NUL is only a warning in ICU and passes the U_FAILURE
    // test.
    if (ec == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    // Two channels are checked: ec covers failures of the call, while info.errors lists problems
    // in the name itself, which ICU reports with a successful ec.
    if (U_FAILURE(ec) || n < 0 || (info.errors & ~kIgnoredIDNAErrors) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

// The domain-to-ASCII step. ASCII text without an "xn--" label only needs lower-casing: the
// profile maps nothing else there and none of its checks can fail on it.
std::optional<std::string> domainToASCII(std::string_view decoded) {
  if (isASCII(decoded)) {
    bool ace = false;
    size_t start = 0;
    while (start <= decoded.size()) {
      size_t dot = decoded.find('.', start);
      if (dot == std::string_view::npos) dot = decoded.size();
      std::string_view label = decoded.substr(start, dot - start);
      // The prefix is compared without case, so "XN--" also takes the full IDNA route, where the
      // Punycode is validated.
      if (label.size() >= 4 && equalsIgnoreASCIICase(label.substr(0, 4), "xn--")) {
        ace = true;
        break;
      }
      start = dot + 1;
    }
    if (!ace) {
      std::string out(decoded);
      for (char& c : out) c = asciiLower(c);
      return out;
    }
  }
  return idnaToASCII(decoded);
}

// "%" is in the set, so an escape that percentDecode could not decode, as in "ex%4", makes the
// host fail.
bool isForbiddenDomainCodePoint(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- IP addresses

IPAddress IPAddress::V4(std::uint32_t address) {
  IPAddress a;
  a.v4_ = address;
  return a;
}

IPAddress IPAddress::V6(const std::array<std::uint16_t, 8>& pieces) {
  IPAddress a;
  a.v6_ = true;
  a.pieces_ = pieces;
  return a;
}

bool IPAddress::Is4In6() const {
  return v6_ && pieces_[0] == 0 && pieces_[1] == 0 && pieces_[2] == 0 && pieces_[3] == 0 && pieces_[4] == 0 &&
         pieces_[5] == 0xffff;
}

namespace {
std::string dotted(std::uint32_t v) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((v >> shift) & 0xff);
    if (shift != 0) out += '.';
  }
  return out;
}
}  // namespace

std::string IPAddress::String() const {
  if (!v6_) return dotted(v4_);
  // The piece is widened before the shift, because a 16-bit value promotes to int and one from
  // 0x8000 up would not fit there after moving 16 bits. Pieces 0x0102 and 0x0304 give 1.2.3.4.
  if (Is4In6()) return "::ffff:" + dotted((std::uint32_t{pieces_[6]} << 16) | pieces_[7]);
  return serializeIPv6(pieces_);
}

// ---- Steps

std::string cleanInput(std::string_view input) {
  // The result is copied into a string because the view may point into buf, which ends with this
  // call.
  std::string buf;
  return std::string(cleanView(input, buf));
}

Result<parsedScheme> parseScheme(std::string_view cleaned) {
  if (cleaned.empty() || !isASCIIAlpha(cleaned[0])) return Fail(invalidURL());
  size_t i = 1;
  for (; i < cleaned.size(); ++i) {
    char c = cleaned[i];
    if (c == ':') break;
    if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') return Fail(invalidURL());
  }
  // Without a ":" there is no scheme, so "example.com" fails, while "example.com:80" passes with
  // the scheme "example.com".
  if (i == cleaned.size()) return Fail(invalidURL());
  parsedScheme out;
  out.scheme.assign(cleaned.substr(0, i));
  for (char& c : out.scheme) c = asciiLower(c);
  out.rest = cleaned.substr(i + 1);
  return out;
}

Result<webURL> parseWebURL(std::string_view input) {
  // buf is declared before the views made from it and lives until parseSpecialRest has returned,
  // since s.rest may point into it.
  std::string buf;
  std::string_view cleaned = cleanView(input, buf);
  ELV_ASSIGN(parsedScheme s, parseScheme(cleaned));
  if (s.scheme != "http" && s.scheme != "https") {
    webURL out;
    out.scheme = std::move(s.scheme);
    return out;
  }
  return parseSpecialRest(std::move(s.scheme), s.rest);
}

Result<webURL> parseSpecialRest(std::string scheme, std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  rest.remove_prefix(i);
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  bool hasPort = false;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits into host "[::1]" and
  // port "8080". With an unclosed "[" no colon splits, and parseHost refuses the whole text.
  int depth = 0;
  for (size_t k = 0; k < authority.size(); ++k) {
    char c = authority[k];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == ':' && depth == 0) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      hasPort = true;
      break;
    }
  }
  if (host.empty()) return Fail(invalidURL());

  webURL out;
  out.port = -1;
  // A ":" with nothing after it counts as no port.
  if (hasPort && !port.empty()) {
    int value = 0;
    for (char c : port) {
      if (!isASCIIDigit(c)) return Fail(invalidURL());
      value = value * 10 + (c - '0');
      // Testing after each digit keeps value at 65535 or less before the next multiplication, so a
      // port of any length cannot overflow the int. Leading zeros are harmless: "0443" is 443.
      if (value >= 65536) return Fail(invalidURL());
    }
    // Any scheme but "http" gets 443 here, so callers must pass "http" or "https" in lower case.
    // The comparison has to precede the move of scheme below.
    int defaultPort = scheme == "http" ? 80 : 443;
    out.port = value == defaultPort ? -1 : value;
  }

  ELV_ASSIGN(parsedHost h, parseHost(host));
  out.scheme = std::move(scheme);
  out.kind = h.kind;
  out.domain = std::move(h.domain);
  out.ip = h.ip;
  return out;
}

Result<parsedHost> parseHost(std::string_view text) {
  parsedHost out;
  if (text.empty()) return Fail(invalidURL());
  if (!text.empty() && text[0] == '[') {
    // The "]" must be the last byte, so "[::1]x" fails. The length test stops a lone "[" from
    // reaching the substr with a negative length.
    if (text.size() < 2 || text.back() != ']') return Fail(invalidURL());
    auto pieces = parseIPv6(text.substr(1, text.size() - 2));
    if (!pieces) return Fail(invalidURL());
    out.kind = hostKind::kIPv6;
    out.ip = IPAddress::V6(*pieces);
    return out;
  }

  // Most hosts are ASCII without escapes or "xn--" labels: one pass lower-cases them and finds
  // any forbidden code point, with the results the steps below would give. Anything else
  // takes the steps.
  {
    // lower is filled as the scan goes, so at index i it holds the lower-case text up to i. If the
    // scan stops early the partial copy is dropped and the steps below start again from text.
    std::string lower(text.size(), '\0');
    bool general = false;
    size_t labelStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80 || c == '%') {
        general = true;
        break;
      }
      // A forbidden code point other than "%" survives decoding and mapping.
      if (isForbiddenDomainCodePoint(c)) return Fail(invalidURL());
      lower[i] = asciiLower(static_cast<char>(c));
      // The prefix test runs on the fourth byte of a label, when lower holds all four. In
      // "a.xn--b" labelStart is 2 and the test succeeds at i = 5.
      if (c == '.') {
        labelStart = i + 1;
      } else if (i == labelStart + 3 && lower.compare(labelStart, 4, "xn--") == 0) {
        general = true;
        break;
      }
    }
    if (!general) {
      if (endsInNumber(lower)) {
        auto v4 = parseIPv4(lower);
        if (!v4) return Fail(invalidURL());
        out.kind = hostKind::kIPv4;
        out.ip = IPAddress::V4(*v4);
        return out;
      }
      out.kind = hostKind::kDomain;
      out.domain = std::move(lower);
      return out;
    }
  }

  std::string decodedBuf;
  std::string_view decoded = text;
  // Escapes are decoded before the UTF-8 repair because several of them can form one character:
  // "%C3%BC" becomes "ü" only after both bytes are there.
  if (text.find('%') != std::string_view::npos) {
    decodedBuf = percentDecode(text);
    decoded = decodedBuf;
  }
  std::string lossyBuf;
  if (!isASCII(decoded)) {
    lossyBuf = textenc::UTF8Lossy(decoded);
    decoded = lossyBuf;
  }

  std::optional<std::string> ascii = domainToASCII(decoded);
  // The result can be empty for input that was not: a lone soft hyphen maps to nothing.
  if (!ascii || ascii->empty() || hasEmptyPunycodeLabel(decoded)) return Fail(invalidURL());
  // Checked after decoding and mapping, since both can produce forbidden characters: "%20" becomes
  // a space, and a full-width slash maps to "/".
  for (unsigned char c : *ascii) {
    if (isForbiddenDomainCodePoint(c)) return Fail(invalidURL());
  }
  // The number test needs the mapped text: "%31%32%37.1" and full-width digits have become "127.1"
  // by now and give 127.0.0.1.
  if (endsInNumber(*ascii)) {
    auto v4 = parseIPv4(*ascii);
    if (!v4) return Fail(invalidURL());
    out.kind = hostKind::kIPv4;
    out.ip = IPAddress::V4(*v4);
    return out;
  }
  out.kind = hostKind::kDomain;
  out.domain = std::move(*ascii);
  return out;
}

// One pass, so decoded output is not decoded again: "%2541" gives "%41". A "%" without two hex
// digits after it is copied as it is, and the result need not be valid UTF-8.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// True when some label is exactly "xn--", in any case, as in "a.XN--.b". A longer label such as
// "xn--a" does not count.
bool hasEmptyPunycodeLabel(std::string_view decoded) {
  if (isASCII(decoded)) {
    size_t start = 0;
    while (start <= decoded.size()) {
      size_t dot = decoded.find('.', start);
      if (dot == std::string_view::npos) dot = decoded.size();
      if (equalsIgnoreASCIICase(decoded.substr(start, dot - start), "xn--")) return true;
      start = dot + 1;
    }
    return false;
  }
  if (decoded.size() > static_cast<size_t>(INT32_MAX)) return false;
  UErrorCode ec = U_ZERO_ERROR;
  // Non-ASCII text can spell the prefix in full-width letters and hyphens, so it is compared after
  // NFKC and case folding. If ICU reports an error the answer is false.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(ec);
  if (U_FAILURE(ec) || nfkc == nullptr) return false;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(decoded.data(), static_cast<int32_t>(decoded.size())));
  icu::UnicodeString normal = nfkc->normalize(s, ec);
  if (U_FAILURE(ec)) return false;
  normal.foldCase(U_FOLD_CASE_DEFAULT);
  const icu::UnicodeString ace(u"xn--");
  int32_t start = 0;
  const int32_t n = normal.length();
  // NFKC has already turned the full-width full stop into "." and the half-width ideographic one
  // into U+3002, so two separators are enough here.
  while (start <= n) {
    int32_t end = start;
    while (end < n && normal[end] != u'.' && normal[end] != u'\u3002') ++end;
    if (end - start == 4 && normal.compare(start, 4, ace) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Looks at the last label and ignores one trailing dot: "a.1." ends in "1", but "a.1.." ends in an
// empty label and gives false.
bool endsInNumber(std::string_view text) {
  std::string_view last;
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) {
    last = text;
  } else if (dot + 1 == text.size()) {
    std::string_view head = text.substr(0, dot);
    size_t prev = head.rfind('.');
    last = prev == std::string_view::npos ? head : head.substr(prev + 1);
  } else {
    last = text.substr(dot + 1);
  }
  if (!last.empty()) {
    // All-digit labels are tested apart because parseIPv4Number refuses "09" as octal. It still
    // counts as a number here, so "example.09" goes to parseIPv4 and fails there.
    bool digits = true;
    for (char c : last) digits = digits && isASCIIDigit(c);
    if (digits) return true;
  }
  return parseIPv4Number(last).accepted;
}

// Reads one number as decimal, octal after "0" or hexadecimal after "0x". "017" is 15, and "0x"
// with no digits is accepted as 0.
ipv4Number parseIPv4Number(std::string_view text) {
  ipv4Number out;
  if (text.empty()) return out;
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  for (char c : text) {
    int d;
    if (base == 16) {
      d = hexValue(c);
    } else {
      d = isASCIIDigit(c) ? c - '0' : -1;
      if (base == 8 && d >= 8) d = -1;
    }
    // A fresh record is returned so that the value of the digits read so far does not leak out.
    if (d < 0) return ipv4Number{};
    // Once the value passes the limit it is no longer updated, so 64 bits suffice, but the scan
    // goes on: a bad digit later still makes the text no number. The limit 4294967296 itself
    // passes with tooLarge false, and parseIPv4 refuses it by range.
    if (!out.tooLarge) {
      out.value = out.value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      if (out.value > kLimit) out.tooLarge = true;
    }
  }
  out.accepted = true;
  return out;
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  // Five slots hold four numbers and the empty piece after a trailing dot; a sixth piece is
  // refused.
  std::array<std::string_view, 5> parts;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == parts.size()) return std::nullopt;
    parts[count++] = piece;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3.4." drops its empty fifth piece and passes, while "1.2.3.4.5" keeps five and fails
  // below.
  if (count > 1 && parts[count - 1].empty()) --count;
  if (count > 4) return std::nullopt;
  std::array<std::uint64_t, 4> values{};
  for (size_t i = 0; i < count; ++i) {
    ipv4Number n = parseIPv4Number(parts[i]);
    if (!n.accepted || n.tooLarge) return std::nullopt;
    values[i] = n.value;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (values[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the others leave. In "127.1" count is 2, so it must be below
  // 2^24, and the address is 1 + (127 << 24), which is 127.0.0.1.
  if (values[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = values[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += values[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Pieces are written from the left; compress remembers the index just after "::" and stays -1
// without one. The end of the function moves the pieces after it to the right.
std::optional<std::array<std::uint16_t, 8>> parseIPv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  int pieceIndex = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = text.size();
  // Gives -1 past the end, so the code can look ahead without bounds checks. The unsigned cast
  // keeps a 0xff byte from looking like the end.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(text[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++pieceIndex;
    compress = pieceIndex;
  }
  while (at(p) != -1) {
    if (pieceIndex == 8) return std::nullopt;
    // The separator after a piece is consumed at the bottom of the loop, so a ":" here is the
    // second half of "::". A second "::" would be ambiguous and is refused.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++pieceIndex;
      compress = pieceIndex;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hexValue(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hexValue(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // The digits just read belong to an embedded IPv4 address, so p goes back to read them again
    // as decimal. That address fills two pieces, hence an index of at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (pieceIndex > 6) return std::nullopt;
      int numbersSeen = 0;
      while (at(p) != -1) {
        int ipv4Piece = -1;
        if (numbersSeen > 0) {
          if (at(p) == '.' && numbersSeen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !isASCIIDigit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && isASCIIDigit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4Piece == -1) {
            ipv4Piece = number;
          } else if (ipv4Piece == 0) {
            // A digit after a leading zero is refused, so "04" fails while "0" passes.
            return std::nullopt;
          } else {
            ipv4Piece = ipv4Piece * 10 + number;
          }
          if (ipv4Piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 1 and 2 give 1 * 0x100 + 2 = 0x0102. The index moves on after
        // the second and fourth.
        address[static_cast<size_t>(pieceIndex)] =
            static_cast<std::uint16_t>(address[static_cast<size_t>(pieceIndex)] * 0x100 + ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" at the end has no piece after it, so "1:" fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<size_t>(pieceIndex)] = static_cast<std::uint16_t>(value);
    ++pieceIndex;
  }
  // For "::1" the 1 was written at index 1, with compress 1 and pieceIndex 2. One swap with index
  // 7 moves it to the end and brings a zero back.
  if (compress != -1) {
    int swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(pieceIndex)], address[static_cast<size_t>(compress + swaps - 1)]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serializeIPv6(const std::array<std::uint16_t, 8>& pieces) {
  // Starting bestLen at 1 leaves a single zero piece uncompressed, and the strict comparison below
  // keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
  int compress = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > bestLen) {
      bestLen = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == compress) {
      // After an earlier piece its own ":" is already written, so one more completes the "::". At
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = pieces[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Leading zeros are skipped, but the last digit is always written, so a zero piece gives
      // "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string originSerialization(const webURL& url) {
  std::string out = url.scheme + "://";
  switch (url.kind) {
    case hostKind::kDomain:
      out += url.domain;
      break;
    case hostKind::kIPv4:
      out += dotted(url.ip.V4Value());
      break;
    case hostKind::kIPv6:
      out += '[';
      // Uses the serializer and not IPAddress::String, so a mapped address stays in hexadecimal:
      // "[::ffff:102:304]".
      out += serializeIPv6(url.ip.Pieces());
      out += ']';
      break;
  }
  // Port 0 is a real port and is written; only -1 leaves it out.
  if (url.port != -1) {
    out += ':';
    out += std::to_string(url.port);
  }
  return out;
}

std::optional<std::string> idnaToASCII(std::string_view utf8) { return runIDNA(uidna_nameToASCII_UTF8, utf8); }
std::optional<std::string> idnaToUnicode(std::string_view ascii) { return runIDNA(uidna_nameToUnicodeUTF8, ascii); }

}  // namespace elvarin::matching
