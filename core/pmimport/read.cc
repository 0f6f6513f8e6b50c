// Opening an export file, telling its kind by its content, and the relaxed JSON reading that
// every JSON export shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/base/secret.h"
#include "core/base/utf8.h"
#include "core/internal/textenc/textenc.h"
#include "core/pmimport/internal.h"
#include "core/sheet/file_buffer.h"

namespace elvarin::pmimport {

// ---- JSON of export files ----------------------------------------------------------------------

strictjson::DecodeOptions exportJSONOptions() {
  strictjson::DecodeOptions o;
  o.tokenizer.allow_duplicate_names = true;
  o.tokenizer.validate_utf8 = false;
  // Real exports nest a few levels; deeper input is refused rather than walked.
  o.tokenizer.max_depth = 256;
  o.reject_unknown = false;
  o.null_as_absent = true;
  return o;
}

Status readText(strictjson::Decoder& d, std::string& out) {
  ELV_TRY(d.String(out));
  if (!ValidUTF8(out)) {
    std::string fixed = textenc::UTF8Lossy(out);
    WipeString(out);
    out = std::move(fixed);
  }
  return Ok();
}

Status readTextList(strictjson::Decoder& d, std::vector<std::string>& out) {
  if (skipNull(d)) return Ok();
  return d.Array([&]() -> Status {
    std::string s;
    ELV_TRY(readText(d, s));
    out.push_back(std::move(s));
    return Ok();
  });
}

bool skipNull(strictjson::Decoder& d) {
  if (!d.NextIsNull()) return false;
  (void)d.tokenizer().Next();
  return true;
}

std::string reasonOf(const Error& err) {
  std::string r = err.message();
  if (!err.detail().empty()) r += " at " + err.detail();
  return r;
}

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCompoundMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kPIFSeparator = "***5642bee8-a5ff-11dc-8314-0800200c9a66***";

// ---- Archives ----------------------------------------------------------------------------------

using ReadAt = std::function<bool(std::uint64_t offset, std::size_t n, std::uint8_t* out)>;

std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The number of members an archive's end record declares, read from its last bytes before the
// archive is opened, so that a directory of millions of members is refused before any of it is
// read. Nothing when no end record is found (the archive reader then gives its own error).
std::optional<std::uint64_t> declaredMembers(const ReadAt& readAt, std::uint64_t size) {
  constexpr std::uint64_t kEnd = 22, kMaxComment = 65535;
  if (size < kEnd) return std::nullopt;
  const std::uint64_t tailSize = std::min(size, kEnd + kMaxComment);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailSize));
  if (!readAt(size - tailSize, tail.size(), tail.data())) return std::nullopt;
  for (std::size_t at = tail.size() - kEnd + 1; at-- > 0;) {
    const std::uint8_t* p = tail.data() + at;
    if (le(p, 4) != 0x06054b50) continue;
    std::uint64_t entries = le(p + 10, 2);
    const bool zip64 = entries == 0xFFFF || le(p + 12, 4) == 0xFFFFFFFF || le(p + 16, 4) == 0xFFFFFFFF;
    if (!zip64) return entries;
    const std::uint64_t endAt = size - tailSize + at;
    if (endAt < 20) return entries;
    std::uint8_t locator[20];
    if (!readAt(endAt - 20, sizeof locator, locator) || le(locator, 4) != 0x07064b50) return entries;
    const std::uint64_t recordAt = le(locator + 8, 8);
    std::uint8_t record[56];
    if (recordAt > size || size - recordAt < sizeof record || !readAt(recordAt, sizeof record, record) ||
        le(record, 4) != 0x06064b50) {
      return entries;
    }
    return std::max(entries, le(record + 32, 8));
  }
  return std::nullopt;
}

Status checkMembers(const ReadAt& readAt, std::uint64_t size) {
  auto members = declaredMembers(readAt, size);
  if (members && *members > kMaxArchiveMembers) {
    return Fail(ExportError(kErrTooLarge, {}, "zip: " + std::to_string(*members) + " members"));
  }
  return Ok();
}

struct ArchiveCloser {
  zip_t* za = nullptr;
  ~ArchiveCloser() {
    if (za != nullptr) zip_discard(za);
  }
};

Error zipOpenError(zip_error_t& err) {
  std::string reason = zip_error_strerror(&err);
  zip_error_fini(&err);
  return ExportError(kErrDamaged, {}, "zip: " + reason);
}

Result<ExportResult> parseZipBytes(ByteView bytes) {
  ELV_TRY(checkMembers(
      [&](std::uint64_t off, std::size_t n, std::uint8_t* out) {
        if (off > bytes.size() || bytes.size() - off < n) return false;
        std::memcpy(out, bytes.data() + off, n);
        return true;
      },
      bytes.size()));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return Fail(zipOpenError(err));
  ArchiveCloser archive{zip_open_from_source(src, ZIP_RDONLY, &err)};
  if (archive.za == nullptr) {
    zip_source_free(src);
    return Fail(zipOpenError(err));
  }
  zip_error_fini(&err);
  return parseZip(archive.za);
}

// ---- Plain content -----------------------------------------------------------------------------

Result<ExportResult> parseJSON(std::string_view text) {
  strictjson::Decoder d(text, exportJSONOptions());
  auto kind9 = [](const Error& e) { return ExportError(kErrUnknownContent, {}, "json: " + reasonOf(e)); };
  if (d.Peek() != strictjson::TokenKind::kBeginObject) {
    auto raw = d.Raw();
    if (!raw) return Fail(kind9(raw.error()));
    return Fail(ExportError(kErrUnknownContent, {}, "json: not an object"));
  }
  bool passwordProtected = false, encrypted = false, bitwarden = false, accounts = false;
  auto st = d.Object([&](std::string_view name) -> Status {
    ELV_ASSIGN(std::string_view raw, d.Raw());
    if (name == "passwordProtected") passwordProtected = raw == "true";
    if (name == "encrypted") encrypted = raw == "true";
    if (name == "items" || name == "folders" || name == "collections") bitwarden = true;
    if (name == "accounts") accounts = true;
    return Ok();
  });
  if (st) st = d.End();
  if (!st) return Fail(kind9(st.error()));
  if (passwordProtected) return Fail(ExportError(kErrBitwardenPassword));
  if (encrypted) return Fail(ExportError(kErrBitwardenEncrypted));
  if (bitwarden) return parseBitwardenJSON(text);
  if (accounts) return parse1Password(text);
  return Fail(ExportError(kErrUnknownContent, {}, "json without items or accounts"));
}

Result<ExportResult> parseCSV(std::string_view text) {
  if (text.substr(0, 8192).find('\0') != std::string_view::npos) {
    return Fail(ExportError(kErrUnknownContent, {}, "binary"));
  }
  auto table = readCSV(text);
  if (!table) {
    if (Is(table.error(), ErrExport)) return Fail(std::move(table).error());
    return Fail(ExportError(kErrUnknownContent, {}, "csv: " + reasonOf(table.error())));
  }
  if (table->has("login_uri") && table->has("login_password") && table->has("name")) {
    return parseBitwardenCSV(*table);
  }
  if (table->has("title") && table->has("password") &&
      (table->has("url") || table->has("urls") || table->has("website") || table->has("websites") ||
       table->has("login url"))) {
    return parseOnePasswordCSV(*table);
  }
  return Fail(ExportError(kErrUnknownContent, {}, "csv header"));
}

// ---- Files -------------------------------------------------------------------------------------

Error ioErr(int err, std::string_view op) {
  if (err == ENOENT || err == ENOTDIR) return ExportError(kErrNotFound);
  if (err == EACCES || err == EPERM) return ExportError(kErrAccess);
  return ExportError(kErrReadFailed, {}, std::string(op) + ": " + std::strerror(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool preadAll(int fd, std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The text from the last "." of the path's last element ("/" and "\" both separate).
std::string_view extensionOf(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Result<ExportResult> readZipFile(int fd, std::uint64_t size) {
  ELV_TRY(checkMembers([&](std::uint64_t off, std::size_t n, std::uint8_t* out) { return preadAll(fd, off, n, out); },
                       size));
  // The archive reader owns the descriptor it is given: it gets a copy of ours.
  int own = ::dup(fd);
  if (own < 0) return Fail(ioErr(errno, "dup"));
  if (::lseek(own, 0, SEEK_SET) < 0) {
    int e = errno;
    ::close(own);
    return Fail(ioErr(e, "seek"));
  }
  int code = 0;
  ArchiveCloser archive{zip_fdopen(own, ZIP_RDONLY, &code)};
  if (archive.za == nullptr) {
    ::close(own);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    return Fail(zipOpenError(err));
  }
  return parseZip(archive.za);
}

}  // namespace

Result<ExportResult> Parse(ByteView bytes) {
  std::string_view text = AsText(bytes);
  if (text.starts_with(kZipMagic)) return parseZipBytes(bytes);
  if (text.starts_with(kCompoundMagic)) return Fail(ExportError(kErrSpreadsheet));
  if (text.substr(0, 65536).find(kPIFSeparator) != std::string_view::npos) return Fail(ExportError(kErr1PIF));
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  std::size_t lead = rest.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos && (rest[lead] == '{' || rest[lead] == '[')) return parseJSON(rest.substr(lead));
  return parseCSV(text);
}

Result<ExportResult> ReadFile(const std::string& path) {
  Fd f;
  // Non-blocking, so that a pipe or device named by the path is refused instead of waited on.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return Fail(ioErr(errno, "open"));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(ioErr(errno, "stat"));
  if (!S_ISREG(st.st_mode)) return Fail(ExportError(kErrNotAFile));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t magic[4] = {};
  if (size >= 4 && preadAll(f.fd, 0, 4, magic) && AsText(ByteView(magic, 4)) == kZipMagic) {
    return readZipFile(f.fd, size);
  }
  if (equalsFold(extensionOf(path), ".1pif")) return Fail(ExportError(kErr1PIF));
  if (size > kMaxFileBytes) return Fail(ExportError(kErrTooLarge));

  if (::lseek(f.fd, 0, SEEK_SET) < 0) return Fail(ioErr(errno, "seek"));
  // One buffer sized to the file (mapped on its own where fresh pages fault slowly), zeroed on
  // every way out.
  sheet::FileBuffer buf;
  if (!buf.Resize(static_cast<std::size_t>(size))) return Fail(ExportError(kErrReadFailed, {}, "out of memory"));
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      // The file may have grown since it was measured: read on, up to one byte past the limit.
      if (got > kMaxFileBytes) break;
      char probe;
      ssize_t r = ::read(f.fd, &probe, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(ioErr(errno, "read"));
      if (r == 0) break;
      const auto next = static_cast<std::size_t>(
          std::min<std::uint64_t>(kMaxFileBytes + 1, std::max<std::uint64_t>(got * 2, 65536)));
      if (!buf.Resize(next)) return Fail(ExportError(kErrReadFailed, {}, "out of memory"));
      buf.data()[got++] = probe;
      continue;
    }
    ssize_t r = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ioErr(errno, "read"));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > kMaxFileBytes) return Fail(ExportError(kErrTooLarge));
  return Parse(ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), got));
}

}  // namespace elvarin::pmimport
