// For tests: a zip archive written byte by byte, so that a test can make archives a zip tool
// would not (sizes that lie, a member count of its choosing, names with backslashes).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elvarin::pmimport::testing {

struct ZipMember {
  std::string name;
  std::string payload;  // as stored: the deflated bytes for method 8
  std::uint16_t method = 0;
  std::optional<std::uint64_t> declared;  // the uncompressed size to declare; default the payload's
  std::optional<std::uint32_t> crc;       // default: the CRC-32 of the payload
};

inline void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw deflate (no zlib header), as zip stores it.
inline std::string deflateRaw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A deflated member that expands to n zero bytes (a multiple of 1 MiB): one deflated MiB, ended
// on a byte boundary, repeated, then an empty last block.
inline ZipMember zeros(std::string name, std::uint64_t n, std::optional<std::uint64_t> declared = std::nullopt) {
  const std::string mib(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string chunk(deflateBound(&z, mib.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
  z.avail_in = static_cast<uInt>(mib.size());
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  deflate(&z, Z_FULL_FLUSH);
  chunk.resize(chunk.size() - z.avail_out);
  deflateEnd(&z);
  const std::uint64_t count = n >> 20;
  std::string out;
  out.reserve(chunk.size() * count + 2);
  const uLong mibCrc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  uLong crc = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    out += chunk;
    crc = crc32_combine(crc, mibCrc, static_cast<z_off_t>(mib.size()));
  }
  out += std::string("\x03\x00", 2);
  return {std::move(name), std::move(out), 8, declared ? declared : std::optional<std::uint64_t>(count << 20),
          static_cast<std::uint32_t>(crc)};
}

inline ZipMember stored(std::string name, std::string data) {
  return {std::move(name), std::move(data), 0, std::nullopt, std::nullopt};
}
inline ZipMember deflated(std::string name, const std::string& data) {
  return {std::move(name), deflateRaw(data), 8, data.size(), crcOf(data)};
}

// The archive's bytes. Sizes that do not fit 32 bits get zip64 extra fields, and a member count
// above 65,534 a zip64 end record.
inline std::string zipBytes(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const std::uint64_t offset = out.size();
    const std::uint64_t usize = m.declared.value_or(m.payload.size());
    const std::uint32_t crc = m.crc.value_or(crcOf(m.payload));
    const bool big = usize >= 0xFFFFFFFFull;
    put(out, 0x04034b50, 4);
    put(out, big ? 45 : 20, 2);
    put(out, 0, 2);
    put(out, m.method, 2);
    put(out, 0, 4);  // time, date
    put(out, crc, 4);
    put(out, big ? 0xFFFFFFFF : m.payload.size(), 4);
    put(out, big ? 0xFFFFFFFF : usize, 4);
    put(out, m.name.size(), 2);
    put(out, big ? 20 : 0, 2);
    out += m.name;
    if (big) {
      put(out, 1, 2);
      put(out, 16, 2);
      put(out, usize, 8);
      put(out, m.payload.size(), 8);
    }
    out += m.payload;

    put(central, 0x02014b50, 4);
    put(central, big ? 45 : 20, 2);
    put(central, big ? 45 : 20, 2);
    put(central, 0, 2);
    put(central, m.method, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, big ? 0xFFFFFFFF : m.payload.size(), 4);
    put(central, big ? 0xFFFFFFFF : usize, 4);
    put(central, m.name.size(), 2);
    put(central, big ? 28 : 0, 2);
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, 0, 4);  // external attributes
    put(central, offset >= 0xFFFFFFFFull ? 0xFFFFFFFF : offset, 4);
    central += m.name;
    if (big) {
      put(central, 1, 2);
      put(central, 24, 2);
      put(central, usize, 8);
      put(central, m.payload.size(), 8);
      put(central, offset, 8);
    }
  }
  const std::uint64_t cdOffset = out.size();
  out += central;
  const std::uint64_t count = members.size();
  const bool zip64 = count >= 0xFFFF;
  if (zip64) {
    const std::uint64_t recordAt = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, central.size(), 8);
    put(out, cdOffset, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, recordAt, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, zip64 ? 0xFFFF : count, 2);
  put(out, zip64 ? 0xFFFF : count, 2);
  put(out, central.size(), 4);
  put(out, cdOffset, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace elvarin::pmimport::testing
