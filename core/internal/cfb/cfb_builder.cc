/*
 * Lays out a complete compound file in one buffer from the streams and storages added beforehand.
 * Build first packs the small streams into a mini stream, then sizes each region, links the FAT
 * chains and finally writes header, FAT, directory and contents. Sectors come in a fixed order:
 * FAT, directory, mini FAT, mini stream, then the large streams one after another. Each region is
 * contiguous, which is why the offset helpers can use plain arithmetic; they depend on positions
 * recorded by Build, so it has to run first.
 */
#include "core/internal/cfb/cfb_builder.h"

#include <cstring>
#include <stdexcept>

namespace elvarin::cfb {
namespace {

void put16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A zero amount gives zero, so empty regions take no sectors.
std::uint32_t ceilDiv(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

// UTF-8 to UTF-16 code units (the test names are plain).
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<std::uint8_t>(s[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

// The number returned is the position in items_ plus one, since the root takes entry 0. A parent
// must be 0 or a number returned for an earlier item, because Build uses it as an index unchecked.
int Builder::AddStream(std::string name, Bytes data, int parent) {
  items_.push_back({std::move(name), 2, std::move(data), parent});
  return static_cast<int>(items_.size());
}

int Builder::AddStorage(std::string name, int parent) {
  items_.push_back({std::move(name), 1, {}, parent});
  return static_cast<int>(items_.size());
}

// Works because the FAT starts at sector 0 and is contiguous: with 512-byte sectors, the entry for
// sector 130 is number 2 of FAT sector 1, at 1024 + 8 = 1032.
std::size_t Builder::FatEntryOffset(std::uint32_t sector) const {
  std::uint32_t per = sectorLen() / 4;
  return SectorOffset(sector / per) + (sector % per) * 4;
}

std::size_t Builder::DirEntryOffset(int entry) const {
  std::uint32_t per = sectorLen() / 128;
  return SectorOffset(first_dir_ + entry / per) + (entry % per) * 128;
}

Bytes Builder::Build() {
  const std::uint32_t len = sectorLen();
  const std::uint32_t per = len / 4;
  const std::size_t n_entries = items_.size() + 1;
  // Entries without data, such as empty streams, keep this end-of-chain mark as their start.
  starts_.assign(n_entries, 0xFFFFFFFEu);

  // Mini stream: streams under 4096 bytes, each padded to 64-byte mini sectors.
  Bytes mini;
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (it.typ != 2 || it.data.size() >= 4096 || it.data.empty()) continue;
    // Padding after each stream keeps mini.size() a multiple of 64, so this division is exact:
    // after a 100-byte stream, which takes two mini sectors, the next one starts at 2.
    std::uint32_t first = static_cast<std::uint32_t>(mini.size() / 64);
    std::uint32_t count = ceilDiv(it.data.size(), 64);
    starts_[i + 1] = first;
    mini.insert(mini.end(), it.data.begin(), it.data.end());
    mini.resize(static_cast<std::size_t>(first + count) * 64, 0);
    for (std::uint32_t k = 0; k < count; ++k) mini_fat.push_back(k + 1 == count ? 0xFFFFFFFE : first + k + 1);
  }

  std::uint32_t dir_sectors = ceilDiv(n_entries * 128, len);
  std::uint32_t minifat_sectors = ceilDiv(mini_fat.size() * 4, len);
  std::uint32_t mini_sectors = ceilDiv(mini.size(), len);
  std::uint32_t stream_sectors = 0;
  for (const Item& it : items_) {
    if (it.typ == 2 && it.data.size() >= 4096) stream_sectors += ceilDiv(it.data.size(), len);
  }
  std::uint32_t other = dir_sectors + minifat_sectors + mini_sectors + stream_sectors;
  // The FAT must also describe its own sectors, so its size is found by trial. With 128 entries
  // per sector, 127 other sectors fit one FAT sector, while 128 others need 129 entries and so
  // two.
  std::uint32_t n_fat = 1;
  while (n_fat * per < other + n_fat) ++n_fat;
  // The header lists at most 109 FAT sectors, and no DIFAT sectors are written to hold more.
  if (n_fat > 109) throw std::length_error("compound file too large for the test builder");

  std::uint32_t total = n_fat + other;
  std::vector<std::uint32_t> fat(static_cast<std::size_t>(n_fat) * per, 0xFFFFFFFF);
  for (std::uint32_t i = 0; i < n_fat; ++i) fat[i] = 0xFFFFFFFD;
  std::uint32_t next = n_fat;
  // Claims the next count sectors and links each to its successor, the last to the end mark. The
  // order of the calls below therefore fixes the layout of the file.
  auto chain = [&](std::uint32_t count) {
    std::uint32_t first = next;
    for (std::uint32_t k = 0; k < count; ++k) fat[next + k] = k + 1 == count ? 0xFFFFFFFE : next + k + 1;
    next += count;
    return first;
  };
  first_dir_ = chain(dir_sectors);
  std::uint32_t first_minifat = minifat_sectors ? chain(minifat_sectors) : 0xFFFFFFFE;
  std::uint32_t first_mini = mini_sectors ? chain(mini_sectors) : 0xFFFFFFFE;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (it.typ == 2 && it.data.size() >= 4096) starts_[i + 1] = chain(ceilDiv(it.data.size(), len));
  }
  // The root entry's start and size describe the mini stream.
  starts_[0] = first_mini;

  Bytes out(static_cast<std::size_t>(total + 1) * len, 0);
  static const std::uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(out.data(), sig, 8);
  put16(out, 24, 0x3E);
  put16(out, 26, static_cast<std::uint16_t>(major_));
  put16(out, 28, 0xFFFE);
  put16(out, 30, major_ == 4 ? 12 : 9);
  put16(out, 32, 6);
  put32(out, 40, major_ == 4 ? dir_sectors : 0);
  put32(out, 44, n_fat);
  put32(out, 48, first_dir_);
  put32(out, 56, 4096);
  put32(out, 60, first_minifat);
  put32(out, 64, minifat_sectors);
  put32(out, 68, 0xFFFFFFFE);
  put32(out, 72, 0);
  for (std::uint32_t i = 0; i < 109; ++i) put32(out, 76 + 4 * i, i < n_fat ? i : 0xFFFFFFFF);
  // The FAT sectors are adjacent from sector 0, so the table can be written as one run.
  for (std::size_t i = 0; i < fat.size(); ++i) put32(out, SectorOffset(0) + 4 * i, fat[i]);

  // Directory: each parent's children chained through their right links.
  std::vector<std::uint32_t> child(n_entries, 0xFFFFFFFF), right(n_entries, 0xFFFFFFFF);
  std::vector<int> last(n_entries, -1);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Siblings form a list, not a balanced tree: the first item becomes the parent's child and
    // each later one hangs on the right link of the one before. Left links stay unset.
    int p = items_[i].parent;
    std::uint32_t self = static_cast<std::uint32_t>(i + 1);
    if (last[p] < 0) {
      child[p] = self;
    } else {
      right[last[p]] = self;
    }
    last[p] = static_cast<int>(self);
  }
  std::size_t dir_off = SectorOffset(first_dir_);
  // Unused slots in the last directory sector also get empty links; otherwise their zero bytes
  // would point to entry 0.
  for (std::size_t e = 0; e < dir_sectors * (len / 128); ++e) {
    std::size_t off = dir_off + e * 128;
    put32(out, off + 68, 0xFFFFFFFF);
    put32(out, off + 72, 0xFFFFFFFF);
    put32(out, off + 76, 0xFFFFFFFF);
    if (e >= n_entries) continue;
    std::string name = e == 0 ? "Root Entry" : items_[e - 1].name;
    std::u16string u = utf16(name);
    // 31 units leave room for the terminator in the 64-byte field. The length written below counts
    // it, in bytes: "Root Entry" has ten units and states 22.
    if (u.size() > 31) u.resize(31);
    for (std::size_t k = 0; k < u.size(); ++k) put16(out, off + 2 * k, u[k]);
    put16(out, off + 64, static_cast<std::uint16_t>((u.size() + 1) * 2));
    out[off + 66] = e == 0 ? 5 : items_[e - 1].typ;
    out[off + 67] = 1;
    put32(out, off + 72, right[e]);
    put32(out, off + 76, child[e]);
    std::uint64_t size = e == 0 ? mini.size() : items_[e - 1].data.size();
    put32(out, off + 116, e > 0 && items_[e - 1].typ == 1 ? 0 : starts_[e]);
    put64(out, off + 120, size);
  }
  // With no small streams, first_minifat is the end mark, but the loop then has no passes and the
  // offset is never used.
  for (std::size_t i = 0; i < mini_fat.size(); ++i) put32(out, SectorOffset(first_minifat) + 4 * i, mini_fat[i]);
  if (!mini.empty()) std::memcpy(out.data() + SectorOffset(first_mini), mini.data(), mini.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (it.typ == 2 && it.data.size() >= 4096) {
      std::memcpy(out.data() + SectorOffset(starts_[i + 1]), it.data.data(), it.data.size());
    }
  }
  return out;
}

}  // namespace elvarin::cfb
