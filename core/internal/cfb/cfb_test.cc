/*
 * Exercises the reader on files made by the builder, mostly by building a good file, overwriting a
 * few bytes at offsets the builder reports, and checking the exact error text or the bytes
 * returned. Open keeps only a view of the data, so each test holds its buffer in a local variable
 * for as long as the File is used. The cases cover both sector sizes, header checks, broken
 * chains, truncated data and name lookup. The last one reads a real workbook and is skipped when
 * the fixture is absent.
 */
#include "core/internal/cfb/cfb.h"

#include <gtest/gtest.h>

#include "core/internal/cfb/cfb_builder.h"
#include "tests/support/temp_dir.h"

namespace elvarin::cfb {
namespace {

// The i >> 8 term shifts the values from one 256-byte block to the next. Without it the content
// would repeat every 256 bytes, and sectors read in the wrong order would go unnoticed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes asBytes(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// Success gives an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
std::string errorText(const Result<File>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(Cfb, ReadsStreamsThroughTheFatAndTheMiniStreamInBothVersions) {
  for (int version : {3, 4}) {
    Builder b(version);
    // The sizes sit on both sides of the 4096-byte cutoff. With 512-byte sectors, 5000 bytes fill
    // ten sectors, the last one partly; 4095 bytes take 64 mini sectors and 100 bytes take two.
    Bytes big = pattern(5000, 1), exact = pattern(4096, 2), below = pattern(4095, 3), tiny = pattern(100, 4);
    b.AddStream("Workbook", big);
    b.AddStream("Exact", exact);
    b.AddStream("Below", below);
    b.AddStream("Tiny", tiny);
    b.AddStream("Empty", {});
    Bytes file = b.Build();
    auto f = File::Open(file);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->sector_len(), version == 4 ? 4096u : 512u);
    for (auto [name, want] : {std::pair{"Workbook", &big}, {"Exact", &exact}, {"Below", &below}, {"Tiny", &tiny}}) {
      auto s = f->ReadStream(name);
      ASSERT_TRUE(s) << name << ": " << s.error().message();
      EXPECT_EQ(asBytes(*s), *want) << name;
    }
    auto empty = f->ReadStream("Empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST(Cfb, ExactStreamSizeOfFourKibGoesThroughTheFatAndOneLessThroughTheMiniStream) {
  Builder b;
  b.AddStream("Exact", pattern(4096, 2));
  b.AddStream("Below", pattern(4095, 3));
  Bytes file = b.Build();
  // Breaking the mini stream spoils only the small stream.
  Bytes broken = file;
  // Open still succeeds, since a root size of 0 just leaves the mini tables empty; the failure
  // appears only when the small stream is read.
  put32(broken, b.DirEntryOffset(0) + 120, 0);  // root size 0: no mini stream
  auto f = File::Open(broken);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->ReadStream("Exact"));
  EXPECT_EQ(errorOf(f->ReadStream("Below")), "compound file is damaged: bad sector chain");
}

TEST(Cfb, HeaderFaults) {
  Builder b;
  b.AddStream("Workbook", pattern(600, 1));
  Bytes good = b.Build();
  // Each case overwrites bytes in a fresh copy of the good file, so one fault cannot hide another.
  // The 16- and 32-bit values are given low byte first.
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"signature", 0, {0xD1}, "not a compound file"},
      {"byte order", 28, {0xFF, 0xFE}, "compound file is damaged"},
      {"version", 26, {0x05, 0x00}, "compound file is damaged"},
      {"version 3 with 4096-byte sectors", 30, {0x0C, 0x00}, "compound file is damaged"},
      {"mini sector shift", 32, {0x07, 0x00}, "compound file is damaged"},
      {"too many FAT sectors", 44, {0xFF, 0xFF, 0x00, 0x00}, "compound file is damaged"},
      {"FAT sector outside the file", 76, {0x00, 0x10, 0x00, 0x00}, "compound file is damaged: bad sector chain"},
      {"FAT sector number is a mark", 76, {0xFF, 0xFF, 0xFF, 0xFF}, "compound file is damaged: bad sector chain"},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + c.offset);
    EXPECT_EQ(errorText(File::Open(file)), c.want) << c.what;
  }
  // One byte short of the 512-byte header, which is rejected before the signature is even
  // compared.
  Bytes short_file(good.begin(), good.begin() + 511);
  EXPECT_EQ(errorText(File::Open(short_file)), "not a compound file");
  // A version-4 header in a file shorter than one 4096-byte sector.
  Builder b4(4);
  b4.AddStream("x", pattern(10, 1));
  Bytes v4 = b4.Build();
  v4.resize(4000);
  EXPECT_EQ(errorText(File::Open(v4)), "compound file is damaged");
  // Entry 0 must be the root storage.
  Bytes noroot = good;
  noroot[b.DirEntryOffset(0) + 66] = 1;
  EXPECT_EQ(errorText(File::Open(noroot)), "compound file is damaged");
}

TEST(Cfb, DifatChainThatLoopsIsDamaged) {
  Builder b;
  // The stream is this large so that the file has more than 240 sectors; with fewer, the FAT count
  // set below would be refused before the DIFAT chain is followed.
  b.AddStream("Workbook", pattern(250 * 512, 1));
  Bytes file = b.Build();
  std::uint32_t s = b.StartSector(1);
  // The header gives 109 numbers and one DIFAT sector 127, together 236, so four are still missing
  // and the reader has to follow the link back to the same sector.
  put32(file, 44, 240);  // more FAT sectors than the header and one DIFAT sector hold
  put32(file, 68, s);                             // first DIFAT sector ...
  put32(file, b.SectorOffset(s) + 508, s);        // ... whose next one is itself
  for (int i = 0; i < 127; ++i) put32(file, b.SectorOffset(s) + 4 * i, 0);
  EXPECT_EQ(errorText(File::Open(file)), "compound file is damaged");
  // An end mark while FAT sectors are still owed is reported as damage, whereas an ordinary number
  // past the end of the file, as in the next case, is a bad chain.
  put32(file, 68, 0xFFFFFFFE);
  EXPECT_EQ(errorText(File::Open(file)), "compound file is damaged");
  put32(file, 68, 0x00100000);
  EXPECT_EQ(errorText(File::Open(file)), "compound file is damaged: bad sector chain");
}

TEST(Cfb, ChainsThatLoopOrEndEarlyFail) {
  Builder b;
  b.AddStream("Workbook", pattern(5000, 1));  // ten sectors
  Bytes file = b.Build();
  std::uint32_t first = b.StartSector(1);
  Bytes loop = file;
  // The sixth sector links back to the first. Only 3072 of the 5000 bytes have been read by then,
  // so the reader must follow the link and meets a visited sector.
  put32(loop, b.FatEntryOffset(first + 5), first);
  auto f = File::Open(loop);
  ASSERT_TRUE(f);
  EXPECT_EQ(errorOf(f->ReadStream("Workbook")), "compound file is damaged: bad sector chain");

  Bytes early = file;
  put32(early, b.FatEntryOffset(first + 5), 0xFFFFFFFE);
  auto g = File::Open(early);
  ASSERT_TRUE(g);
  EXPECT_EQ(errorOf(g->ReadStream("Workbook")), "compound file is damaged: bad sector chain");

  // A size smaller than the chain gives exactly the size.
  Bytes smaller = file;
  // 4500 stays above the 4096-byte cutoff, so the stream is still read through the FAT: nine
  // sectors, 4608 bytes, cut back to 4500.
  put32(smaller, b.DirEntryOffset(1) + 120, 4500);
  auto h = File::Open(smaller);
  ASSERT_TRUE(h);
  auto s = h->ReadStream("Workbook");
  ASSERT_TRUE(s);
  Bytes want = pattern(5000, 1);
  want.resize(4500);
  EXPECT_EQ(asBytes(*s), want);

  // A size larger than the whole file.
  Bytes huge = file;
  put32(huge, b.DirEntryOffset(1) + 120, 0x7FFFFFFF);
  auto k = File::Open(huge);
  ASSERT_TRUE(k);
  EXPECT_EQ(errorOf(k->ReadStream("Workbook")), "compound file is damaged: bad sector chain");
}

TEST(Cfb, MiniChainThatLoopsFails) {
  Builder b;
  b.AddStream("Tiny", pattern(200, 1));  // four mini sectors 0..3
  Bytes file = b.Build();
  auto f = File::Open(file);
  ASSERT_TRUE(f);
  // The mini FAT is the first sector after the directory in the builder's layout.
  std::uint32_t minifat = 0;
  for (std::uint32_t s = 1; s < 10; ++s) {
    std::size_t off = b.SectorOffset(s);
    // The stream's chain is 0 to 1 to 2 to 3, so the mini FAT begins with the entries 1, 2 and 3;
    // checking their low bytes is enough to find it.
    if (file[off] == 1 && file[off + 4] == 2 && file[off + 8] == 3) {
      minifat = s;
      break;
    }
  }
  ASSERT_NE(minifat, 0u);
  put32(file, b.SectorOffset(minifat) + 12, 0);  // mini sector 3 -> 0
  auto g = File::Open(file);
  ASSERT_TRUE(g);
  Bytes bigger = file;
  // 300 bytes need a fifth mini sector, which forces the reader along the altered link from 3 back
  // to 0.
  put32(bigger, b.DirEntryOffset(1) + 120, 300);
  auto h = File::Open(bigger);
  ASSERT_TRUE(h);
  EXPECT_EQ(errorOf(h->ReadStream("Tiny")), "compound file is damaged: bad sector chain");
  EXPECT_TRUE(g->ReadStream("Tiny"));  // exactly four sectors: never follows the loop
}

TEST(Cfb, PartialLastSectorReadsAsZeros) {
  Builder b;
  Bytes data = pattern(5000, 9);
  b.AddStream("Workbook", data);
  Bytes file = b.Build();
  // The stream is last; cut the file inside its last sector.
  std::size_t end = b.SectorOffset(b.StartSector(1)) + 5000;
  ASSERT_EQ(file.size() % 512, 0u);
  file.resize(end - 100);
  auto f = File::Open(file);
  ASSERT_TRUE(f) << f.error().message();
  auto s = f->ReadStream("Workbook");
  ASSERT_TRUE(s) << s.error().message();
  Bytes want = data;
  std::fill(want.end() - 100, want.end(), 0);
  EXPECT_EQ(asBytes(*s), want);
}

TEST(Cfb, NameLookups) {
  Builder b;
  b.AddStream("Workbook", pattern(50, 1));
  int storage = b.AddStorage("Sub");
  b.AddStream("Inner", pattern(60, 2), storage);
  b.AddStream("ÄÖß", pattern(70, 3));
  Bytes file = b.Build();
  auto f = File::Open(file);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->IsStream("workbook"));
  EXPECT_TRUE(f->ReadStream("WORKBOOK"));
  EXPECT_EQ(errorOf(f->ReadFirstNamed("workbook")), "stream not found");
  EXPECT_TRUE(f->ReadFirstNamed("Workbook"));
  // ß has no simple folding to another character, so it matches only because both names contain
  // it.
  EXPECT_TRUE(f->ReadStream("äöß"));  // simple case folding
  // The tree lookup starts at the root's child and does not descend into Sub, while ReadFirstNamed
  // below scans all entries and finds the stream.
  EXPECT_FALSE(f->IsStream("Inner"));
  EXPECT_EQ(errorOf(f->ReadStream("Inner")), "stream not found");
  auto inner = f->ReadFirstNamed("Inner");
  ASSERT_TRUE(inner);
  EXPECT_EQ(asBytes(*inner), pattern(60, 2));
  EXPECT_FALSE(f->IsStream("Sub"));  // a storage is not a stream
}

TEST(Cfb, SiblingTreeWithCyclesIsWalkedOnce) {
  Builder b;
  b.AddStream("A", pattern(10, 1));
  b.AddStream("B", pattern(10, 2));
  Bytes file = b.Build();
  // The builder already links A's right to B, so the two entries now form a cycle. Looking for C
  // visits both, finds nothing new on the stack and stops.
  put32(file, b.DirEntryOffset(2) + 68, 1);  // B's left points back at A
  put32(file, b.DirEntryOffset(2) + 72, 2);  // and its right at itself
  auto f = File::Open(file);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->IsStream("B"));
  EXPECT_FALSE(f->IsStream("C"));
}

TEST(Cfb, VersionThreeIgnoresHighHalfOfStreamSize) {
  Builder b;
  b.AddStream("Workbook", pattern(100, 1));
  Bytes file = b.Build();
  // Were this half used, the size would exceed the file and the read would fail.
  put32(file, b.DirEntryOffset(1) + 124, 0xDEADBEEF);
  auto f = File::Open(file);
  ASSERT_TRUE(f);
  auto s = f->ReadStream("Workbook");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 100u);
}

TEST(Cfb, RealExcelFileOpens) {
  std::string path = ::elvarin::testing::SourceDir().string() + "/core/sheet/testdata/plain.xls";
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) GTEST_SKIP() << "fixture not present";
  Bytes data;
  std::uint8_t buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(fp);
  auto f = File::Open(data);
  ASSERT_TRUE(f) << f.error().message();
  auto w = f->ReadFirstNamed("Workbook");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_GE(w->size(), 4u);
  // The record number 0x0809 is stored low byte first.
  EXPECT_EQ((*w)[0], 0x09);  // BOF
  EXPECT_EQ((*w)[1], 0x08);
}

}  // namespace
}  // namespace elvarin::cfb
