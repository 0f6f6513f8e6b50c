/*
 * Parses a compound file held in memory and hands out its streams as separate buffers. Open checks
 * the header, gathers the FAT, then uses it to read the directory, the mini stream and the mini
 * FAT, each step relying on what was loaded before it. Lookups pick an entry from the parsed
 * directory, and the entry's size decides whether its bytes come through the FAT or the mini FAT.
 * Chain walks mark the sectors they visit, so a looping chain ends in an error instead of an
 * endless read.
 */
#include "core/internal/cfb/cfb.h"
#include "core/base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

namespace elvarin::cfb {
namespace {

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint64_t kMiniCutoff = 4096;
constexpr std::uint64_t kMiniSector = 64;

// Values are built up byte by byte, so neither the host's byte order nor the alignment of p
// matters.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

Error damaged() { return Error(ErrDamaged, std::string(ErrDamaged.name)); }
Error badChain() { return Error(ErrBadChain, std::string(ErrBadChain.name)); }
Error notFound() { return Error(ErrStreamNotFound, std::string(ErrStreamNotFound.name)); }

// The name field: UTF-16LE code units while offset + 1 lies below the stated length (at most
// 64), up to the first zero unit; pairs joined, lone surrogates replaced.
std::string decodeName(const std::uint8_t* p) {
  // The stated length counts bytes, terminator included: "Workbook" states 18. The cap keeps the
  // loop inside the 64-byte field whatever the file claims.
  std::uint32_t len = std::min<std::uint32_t>(le16(p + 64), 64);
  std::vector<char16_t> units;
  for (std::uint32_t off = 0; off + 1 < len; off += 2) {
    char16_t u = static_cast<char16_t>(le16(p + off));
    if (u == 0) break;
    units.push_back(u);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      AppendUTF8(out, c);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

}  // namespace

// An ill-formed sequence yields U+FFFD and consumes one byte, so decoding resumes at the very next
// byte. Names that differ only in their bad bytes can therefore fold to the same text.
std::u32string FoldName(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    char32_t c = 0xFFFD;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      std::size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (i + need <= s.size()) {
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for sequences of two,
        // three or four bytes.
        char32_t v = b & (0xFF >> (need + 1));
        bool ok = true;
        for (std::size_t k = 1; k < need; ++k) {
          auto cb = static_cast<std::uint8_t>(s[i + k]);
          if ((cb & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (cb & 0x3F);
        }
        // Rejects overlong forms: E0 80 80 decodes to 0, below 0x800, and comes out as three
        // U+FFFD. Two-byte forms need no check here because the leads C0 and C1 were excluded
        // above.
        bool shortest = (need == 2) || (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000);
        if (ok && shortest && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          c = v;
          n = need;
        }
      }
    }
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
    i += n;
  }
  return out;
}

Result<File> File::Open(ByteView data) {
  if (data.size() < 512 || std::memcmp(data.data(), kSignature, 8) != 0) {
    return Fail(Error(ErrNotCompound, std::string(ErrNotCompound.name)));
  }
  const std::uint8_t* h = data.data();
  std::uint16_t major = le16(h + 26);
  std::uint16_t order = le16(h + 28);
  std::uint16_t shift = le16(h + 30);
  std::uint16_t mini_shift = le16(h + 32);
  if (order != 0xFFFE || mini_shift != 6) return Fail(damaged());
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return Fail(damaged());

  File f;
  f.data_ = data;
  f.sector_len_ = 1u << shift;
  if (data.size() < f.sector_len_) return Fail(damaged());
  // Rounds up so that a partial last sector counts: 1025 bytes in 512-byte sectors give 1024 / 512
  // = 2 sectors after the header, the second holding a single byte.
  std::uint64_t sectors = (static_cast<std::uint64_t>(data.size()) - 1) / f.sector_len_;
  f.num_sectors_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFull));
  std::uint32_t num_fat = le32(h + 44);
  // This also bounds the reservations for fat_sectors and fat_ by the size of the data.
  if (num_fat > f.num_sectors_) return Fail(damaged());

  // FAT sector numbers: the header's 109 DIFAT entries, then the DIFAT chain.
  std::vector<std::uint32_t> fat_sectors;
  fat_sectors.reserve(num_fat);
  for (std::uint32_t i = 0; i < 109 && fat_sectors.size() < num_fat; ++i) {
    fat_sectors.push_back(le32(h + 76 + 4 * i));
  }
  if (fat_sectors.size() < num_fat) {
    std::vector<bool> visited(f.num_sectors_, false);
    std::uint32_t s = le32(h + 68);
    // The last number in a DIFAT sector links to the next one, which leaves 127 FAT sector numbers
    // per 512 bytes.
    std::uint32_t per = f.sector_len_ / 4 - 1;
    while (fat_sectors.size() < num_fat) {
      if (s > kMaxRegularSector) return Fail(damaged());
      if (s >= f.num_sectors_) return Fail(badChain());
      if (visited[s]) return Fail(damaged());
      visited[s] = true;
      SecretBytes sec;
      f.appendSector(s, sec);
      for (std::uint32_t i = 0; i < per && fat_sectors.size() < num_fat; ++i) {
        fat_sectors.push_back(le32(sec.data() + 4 * i));
      }
      s = le32(sec.data() + 4 * per);
    }
  }
  std::uint32_t per_sector = f.sector_len_ / 4;
  f.fat_.reserve(static_cast<std::size_t>(num_fat) * per_sector);
  // The listed order must be kept: the FAT sector at position n describes the sectors from n *
  // per_sector on, which is what lets fat_ be indexed by sector number.
  for (std::uint32_t s : fat_sectors) {
    if (s >= f.num_sectors_) return Fail(badChain());
    SecretBytes sec;
    f.appendSector(s, sec);
    for (std::uint32_t i = 0; i < per_sector; ++i) f.fat_.push_back(le32(sec.data() + 4 * i));
  }

  SecretBytes dir;
  // readChain follows fat_, so the directory can be read only once that table is complete.
  ELV_TRY(f.readChain(le32(h + 48), nullptr, dir));
  std::size_t count = dir.size() / 128;
  f.entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = dir.data() + i * 128;
    Entry e;
    e.name = decodeName(p);
    e.folded = FoldName(e.name);
    e.typ = p[66];
    e.left = le32(p + 68);
    e.right = le32(p + 72);
    e.child = le32(p + 76);
    e.start = le32(p + 116);
    e.size = major == 3 ? le32(p + 120) : le64(p + 120);
    f.entries_.push_back(std::move(e));
  }
  if (f.entries_.empty() || f.entries_[0].typ != kRoot) return Fail(damaged());

  const Entry& root = f.entries_[0];
  // With a root size of 0 both mini tables stay empty, and any non-empty stream below the cutoff
  // then fails in readMiniChain.
  if (root.size != 0) {
    std::uint64_t limit = root.size;
    ELV_TRY(f.readChain(root.start, &limit, f.mini_stream_));
    SecretBytes mf;
    ELV_TRY(f.readChain(le32(h + 60), nullptr, mf));
    f.mini_fat_.reserve(mf.size() / 4);
    for (std::size_t i = 0; i + 4 <= mf.size(); i += 4) f.mini_fat_.push_back(le32(mf.data() + i));
  }
  return f;
}

void File::appendSector(std::uint32_t s, SecretBytes& out) const {
  // The header fills one whole sector, so sector 0 starts at sector_len_. The sum is done in 64
  // bits because a large sector number would overflow 32.
  std::uint64_t off = (static_cast<std::uint64_t>(s) + 1) * sector_len_;
  std::size_t old = out.size();
  out.Resize(old + sector_len_);  // zero-filled beyond the end of the file
  if (off < data_.size()) {
    std::uint64_t avail = std::min<std::uint64_t>(sector_len_, data_.size() - off);
    std::memcpy(out.data() + old, data_.data() + off, static_cast<std::size_t>(avail));
  }
}

// Without a limit, the chain is read up to its end mark, and starting on that mark gives an empty
// result. With a limit, exactly that many bytes are returned, and a chain that ends sooner is an
// error.
Status File::readChain(std::uint32_t start, const std::uint64_t* limit, SecretBytes& out) const {
  std::vector<bool> visited(fat_.size(), false);
  if (limit != nullptr) {
    // Never reserve more than the file could hold.
    out.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, data_.size())) + sector_len_);
    if (*limit == 0) return Ok();
  }
  std::uint32_t s = start;
  for (;;) {
    if (s == kEndOfChain) {
      if (limit == nullptr) return Ok();
      return Fail(badChain());
    }
    // The range check must precede visited[s], which has one flag per FAT entry. The FAT may
    // describe more sectors than the file holds, hence the separate test against num_sectors_.
    if (s > kMaxRegularSector || s >= fat_.size() || visited[s] || s >= num_sectors_) return Fail(badChain());
    visited[s] = true;
    appendSector(s, out);
    // The size is tested before the next link is followed: 5000 bytes take ten 512-byte sectors,
    // 5120 bytes cut back to 5000, and the tenth sector's FAT entry is never looked at.
    if (limit != nullptr && out.size() >= *limit) {
      out.Resize(static_cast<std::size_t>(*limit));
      return Ok();
    }
    s = fat_[s];
  }
}

Status File::readMiniChain(std::uint32_t start, std::uint64_t n, SecretBytes& out) const {
  if (n == 0) return Ok();
  std::vector<bool> visited(mini_fat_.size(), false);
  out.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, mini_stream_.size())));
  std::uint32_t s = start;
  while (out.size() < n) {
    // The whole 64-byte mini sector must lie inside the mini stream: number 3 needs at least 256
    // bytes there.
    if (s >= mini_fat_.size() || visited[s] || mini_stream_.size() < (static_cast<std::uint64_t>(s) + 1) * kMiniSector) {
      return Fail(badChain());
    }
    visited[s] = true;
    out.Append(mini_stream_.span().subspan(static_cast<std::size_t>(s) * kMiniSector, kMiniSector));
    s = mini_fat_[s];
  }
  out.Resize(static_cast<std::size_t>(n));
  return Ok();
}

Result<SecretBytes> File::read(const Entry& e) const {
  // Refuses an impossible size before any buffer is reserved for it.
  if (e.size > data_.size()) return Fail(badChain());
  SecretBytes out;
  if (e.size >= kMiniCutoff) {
    std::uint64_t limit = e.size;
    ELV_TRY(readChain(e.start, &limit, out));
  } else {
    ELV_TRY(readMiniChain(e.start, e.size, out));
  }
  return out;
}

// Walks the sibling links from the root's child with an explicit stack, so a deep tree costs no
// recursion. Child links of the entries found are not followed, which keeps the contents of nested
// storages out. The returned pointer refers into entries_.
const Entry* File::find(std::string_view name) const {
  std::u32string want = FoldName(name);
  std::vector<bool> visited(entries_.size(), false);
  std::vector<std::uint32_t> stack{entries_[0].child};
  while (!stack.empty()) {
    std::uint32_t n = stack.back();
    stack.pop_back();
    if (n == kNoEntry || n >= entries_.size() || visited[n]) continue;
    visited[n] = true;
    const Entry& e = entries_[n];
    if (e.typ == kStream && e.folded == want) return &e;
    stack.push_back(e.left);
    stack.push_back(e.right);  // the right sibling comes next
  }
  return nullptr;
}

Result<SecretBytes> File::ReadStream(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return Fail(notFound());
  return read(*e);
}

// Scans the flat entry list instead of the tree, so it also reaches streams inside nested
// storages.
Result<SecretBytes> File::ReadFirstNamed(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return read(e);
  }
  return Fail(notFound());
}

// Only the directory is consulted; a true result does not promise that the stream's chain can be
// read.
bool File::IsStream(std::string_view name) const { return find(name) != nullptr; }

}  // namespace elvarin::cfb
