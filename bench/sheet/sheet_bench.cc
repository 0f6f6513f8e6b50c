// Speed and memory of the spreadsheet readers on inputs at their limits, made here rather than
// stored: a 50,000-row CSV at the size limit, a 50,000 x 10 XLSX, a ZIP bomb, hostile packages
// (a cell of many attributes and values, one long shared string in many cells, deep nesting,
// hundreds of thousands of entries, also under a wrapped or wrong count, thousands of end records
// for one directory, directory records of thousands of extra fields, ten million cells in one place), workbooks of 50,000 and 100,000 sheet
// names (also under names, relationship ids, attribute names and .xls sheet names that share one
// value of the standard string hash), and the Agile password hash with 100,000 rounds beside
// 100,000 plain SHA-512 calls.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "core/base/crypto.h"
#include "core/offcrypto/agile_internal.h"
#include "core/internal/cfb/cfb_builder.h"
#include "core/internal/hashflood/hashflood.h"
#include "core/sheet/sheet.h"
#include "core/sheet/testkit/zip_writer.h"
#include "core/sheet/zip_package.h"

// Heap accounting for the peak-memory figure: every operator new and delete is counted.
namespace {
std::atomic<std::size_t> g_live{0}, g_peak{0};
void track(std::ptrdiff_t d) {
  std::size_t now = g_live.fetch_add(static_cast<std::size_t>(d)) + static_cast<std::size_t>(d);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  track(static_cast<std::ptrdiff_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  track(-static_cast<std::ptrdiff_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace elvarin::sheet {
namespace {

// Resident memory, which also sees what the readers map for themselves rather than take from
// the heap: a line of /proc/self/status in KiB, and the reset of its high-water mark.
std::size_t statusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0, klen = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, klen) == 0) kib = std::strtoull(line + klen, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}
void resetPeakRss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("elvarin-bench-") + std::to_string(::getpid()) + "-" + name)).string();
}

// 50,000 records of five fields, padded so that the file is just under 50 MiB; with
// state.range(0) set, one byte of Windows-1252 makes the whole file text to decode.
void BM_Csv50kRowsAtSizeLimit(benchmark::State& state) {
  const std::size_t rows = 50000;
  const std::size_t per_row = kMaxFileBytes / rows;  // 1,048 bytes with the line break
  std::string csv;
  csv.reserve(kMaxFileBytes);
  for (std::size_t r = 0; r < rows; ++r) {
    std::string line = "Site " + std::to_string(r) + ",https://site" + std::to_string(r) + ".example,user" +
                       std::to_string(r) + "@example.com,\"p,w" + std::to_string(r * 7919) + "\",";
    line.append(per_row - 1 - line.size(), 'n');
    if (r == 1 && state.range(0) != 0) line[0] = '\xE9';
    csv += line;
    csv += '\n';
  }
  std::string path = tempPath("limit.csv");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(csv.data(), 1, csv.size(), f);
  std::fclose(f);
  std::size_t peak_rss = 0;
  for (auto _ : state) {
    resetPeakRss();
    std::size_t base = statusKiB("VmRSS:");
    auto wb = ReadCSV(path);
    if (!wb || wb->sheets[0].rows.size() != rows) state.SkipWithError("read failed");
    peak_rss = std::max(peak_rss, statusKiB("VmHWM:") - base);
    benchmark::DoNotOptimize(wb);
  }
  std::remove(path.c_str());
  state.counters["file_MiB"] = static_cast<double>(csv.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss) / 1024;
}
BENCHMARK(BM_Csv50kRowsAtSizeLimit)->ArgName("windows1252")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Xlsx50kBy10(benchmark::State& state) {
  // As Excel writes it: the texts in the shared-string table, numbers in the cells.
  const std::size_t rows = 50000, cols = 10;
  std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:J50000\"/><sheetData>";
  std::string sst = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  std::size_t strings = 0;
  for (std::size_t r = 1; r <= rows; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\">";
    for (std::size_t c = 0; c < cols; ++c) {
      std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(r);
      if (c % 2 == 0) {
        sst += "<si><t>text " + std::to_string(r) + "-" + std::to_string(c) + "</t></si>";
        sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(strings++) + "</v></c>";
      } else {
        sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 10 + c) + "</v></c>";
      }
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  sst += "</sst>";
  Bytes file = testkit::MinimalXlsx({{"Logins", sheet}}, sst, "", true);
  std::size_t peak = 0, peak_rss = 0;
  for (auto _ : state) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    resetPeakRss();
    std::size_t base_rss = statusKiB("VmRSS:");
    auto wb = ParseWorkbookBytes(file, std::nullopt);
    if (!wb || wb->sheets[0].rows.size() != rows) state.SkipWithError("read failed");
    peak = std::max(peak, g_peak.load() - base);
    peak_rss = std::max(peak_rss, (statusKiB("VmHWM:") - base_rss) * 1024);
    benchmark::DoNotOptimize(wb);
  }
  state.counters["sheet_xml_MiB"] = static_cast<double>(sheet.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_over_xml"] = static_cast<double>(peak) / static_cast<double>(sheet.size());
  state.counters["peak_rss_over_xml"] = static_cast<double>(peak_rss) / static_cast<double>(sheet.size());
}
BENCHMARK(BM_Xlsx50kBy10)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZipBombRefused(benchmark::State& state) {
  // One part that expands to 1 GiB of zeros from about a megabyte.
  Bytes bomb = testkit::WriteZip({{"xl/workbook.xml", "<workbook/>"},
                                  {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                  {"xl/media/bomb.bin", std::string(1 << 20, '\0'), true, 1024}});
  for (auto _ : state) {
    auto wb = ParseWorkbookBytes(bomb, std::nullopt);
    if (wb || ErrorNumberOf(wb.error()) != kErrLimit) state.SkipWithError("bomb not refused");
  }
  state.counters["bomb_KiB"] = static_cast<double>(bomb.size()) / 1024;
}
BENCHMARK(BM_ZipBombRefused)->Unit(benchmark::kMillisecond);

void BM_ZipBombUnderstatingItsSizeRefused(benchmark::State& state) {
  // The same bomb, its directory claiming 100 bytes for the big part.
  Bytes bomb = testkit::WriteZip({{"xl/workbook.xml", "<workbook/>"},
                                  {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                  {"xl/media/bomb.bin", std::string(1 << 20, '\0'), true, 1024}});
  for (std::size_t i = 0; i + 30 < bomb.size(); ++i) {
    bool local = bomb[i] == 0x50 && bomb[i + 1] == 0x4b && bomb[i + 2] == 3 && bomb[i + 3] == 4;
    bool central = bomb[i] == 0x50 && bomb[i + 1] == 0x4b && bomb[i + 2] == 1 && bomb[i + 3] == 2;
    std::size_t name_len = local ? (bomb[i + 26] | (bomb[i + 27] << 8)) : central ? (bomb[i + 28] | (bomb[i + 29] << 8)) : 0;
    if (name_len != 17) continue;  // "xl/media/bomb.bin"
    std::size_t at = local ? i + 22 : i + 24;
    bomb[at] = 100;
    bomb[at + 1] = bomb[at + 2] = bomb[at + 3] = 0;
  }
  for (auto _ : state) {
    auto wb = ParseWorkbookBytes(bomb, std::nullopt);
    if (wb) state.SkipWithError("bomb not refused");
  }
}
BENCHMARK(BM_ZipBombUnderstatingItsSizeRefused)->Unit(benchmark::kMillisecond);

// Runs a hostile package once per iteration and reports its size, the peak heap and whether
// (and why) it was refused.
void hostile(benchmark::State& state, const Bytes& file) {
  std::size_t peak = 0;
  std::string outcome;
  for (auto _ : state) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    auto wb = ParseWorkbookBytes(file, std::nullopt);
    peak = std::max(peak, g_peak.load() - base);
    outcome = wb ? "read" : wb.error().detail();
    benchmark::DoNotOptimize(wb);
  }
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024;
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.SetLabel(outcome);
}

std::string hostileSheet(const std::string& data, const std::string& before = "") {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + before + "<sheetData>" +
         data + "</sheetData></worksheet>";
}

void BM_HostileCellOfManyAttributesAndValues(benchmark::State& state) {
  // One cell with 12,000 attributes and 12,000 value elements (29 KB).
  std::string cell = "<c r=\"A1\"";
  for (int i = 0; i < 12000; ++i) cell += " a" + std::to_string(i) + "=\"\"";
  cell += ">";
  for (int i = 0; i < 12000; ++i) cell += "<v>1</v>";
  cell += "</c>";
  hostile(state, testkit::MinimalXlsx({{"S", hostileSheet("<row>" + cell + "</row>")}}, "", "", true));
}
BENCHMARK(BM_HostileCellOfManyAttributesAndValues)->Unit(benchmark::kMillisecond);

void BM_HostileSharedStringInManyCells(benchmark::State& state) {
  // One shared string of 10,000 characters in 100,000 cells (7 KB): a gigabyte of grid text.
  std::string rows;
  for (int r = 0; r < 500; ++r) {
    rows += "<row>";
    for (int c = 0; c < 200; ++c) rows += "<c t=\"s\"><v>0</v></c>";
    rows += "</row>";
  }
  std::string sst = "<sst><si><t>" + std::string(10000, 'x') + "</t></si></sst>";
  hostile(state, testkit::MinimalXlsx({{"S", hostileSheet(rows)}}, sst, "", true));
}
BENCHMARK(BM_HostileSharedStringInManyCells)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HostileDeepNesting(benchmark::State& state) {
  // 100,000 nested elements in a worksheet (about 700 KB of XML).
  std::string open, close;
  for (int i = 0; i < 100000; ++i) {
    open += "<a>";
    close += "</a>";
  }
  hostile(state, testkit::MinimalXlsx({{"S", hostileSheet("<row><c><v>1</v></c></row>", open + close)}}, "", "", true));
}
BENCHMARK(BM_HostileDeepNesting)->Unit(benchmark::kMillisecond);

void BM_HostileEntryCount(benchmark::State& state) {
  // 800,000 entries (about 40 MB).
  std::vector<testkit::ZipEntry> entries = {{"xl/workbook.xml", "<workbook/>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}};
  for (int i = 0; i < 800000; ++i) entries.push_back({"xl/p/" + std::to_string(i), ""});
  hostile(state, testkit::WriteZip(entries));
}
BENCHMARK(BM_HostileEntryCount)->Unit(benchmark::kMillisecond);

void BM_HostileEntryCountMisstated(benchmark::State& state) {
  // A directory of 786,435 records (42 MB) whose end record, without a ZIP64 record, gives the
  // count as it wraps around 16 bits (3), or a count that is plainly wrong (1).
  const std::size_t records = 786435;
  Bytes zip = testkit::WriteZip({{"xl/workbook.xml", "<workbook/>"},
                                 {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                 {"xl/p/ab", "", false, 1, records - 2}});
  hostile(state, testkit::WithRecordedCount(std::move(zip), state.range(0) != 0 ? 1 : records & 0xFFFF));
}
BENCHMARK(BM_HostileEntryCountMisstated)->ArgName("lying")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HostileManyEndRecords(benchmark::State& state) {
  // One directory of 4,990 records and state.range(0) end records that all point at it (2,970 of
  // them: 530 KB), then the same package with its one end record followed by 65,536 bytes, the
  // most after which the archive reader still finds it, and a count of 65,539 that wrapped to 3.
  const auto ends = static_cast<std::size_t>(state.range(0));
  Bytes zip;
  if (ends > 0) {
    zip = testkit::WriteZip({{"xl/workbook.xml", "<workbook/>"},
                             {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                             {"xl/p/ab", "", false, 1, 4988}});
    const Bytes end(zip.end() - 22, zip.end());
    for (std::size_t i = 1; i < ends; ++i) zip.insert(zip.end(), end.begin(), end.end());
  } else {
    zip = testkit::WithRecordedCount(testkit::WriteZip({{"xl/workbook.xml", "<workbook/>"},
                                                        {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                                        {"xl/p/ab", "", false, 1, 0x10001}}),
                                     3);
    zip.resize(zip.size() + 65536, 'x');
  }
  hostile(state, zip);
}
BENCHMARK(BM_HostileManyEndRecords)->ArgName("ends")->Arg(100)->Arg(2970)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// Directory records whose extra fields are thousands of empty fields (16,383 of them, 65,532
// bytes, in each record) or one field of 65,528 bytes, under one end record or many that all
// point at the one directory: the archive reader allocates every field of every record for every
// end record, and reads the local headers too when there are several. Time, peak resident memory
// (the reader's allocations are not the heap counted above) and the outcome.
void BM_HostileDirectoryExtraFields(benchmark::State& state) {
  struct Shape {
    std::size_t records, ends;  // the directory's records, the workbook's two included
    std::string extra, local{};
  };
  const Shape shapes[] = {
      {760, 1, testkit::ExtraFields(16383)},  {10, 100, testkit::ExtraFields(16383)},
      {760, 13, testkit::ExtraFields(16383)}, {10, 999, testkit::ExtraFields(16383)},
      {10, 999, testkit::ExtraFields(1, 0x7777, 65528)},
      // Near the guard's limits, which let them through: 99,968 extra fields in all; 13 MB of
      // directory under 20 end records; 13 MB of local headers read for two end records.
      {1564, 1, testkit::ExtraFields(kMaxZipHeaderFields)}, {12, 20, testkit::ExtraFields(1, 0x7777, 65528)},
      {102, 2, "", testkit::ExtraFields(1, 0x7777, 65531)},
  };
  const Shape& shape = shapes[state.range(0)];
  Bytes zip = testkit::WriteZip({{"xl/workbook.xml", "<workbook/>"},
                                 {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                 {"p/x", "", false, 1, shape.records - 2, shape.extra, shape.local}});
  const Bytes end(zip.end() - 22, zip.end());
  for (std::size_t i = 1; i < shape.ends; ++i) zip.insert(zip.end(), end.begin(), end.end());
  std::size_t peak_rss = 0;
  std::string outcome;
  for (auto _ : state) {
    resetPeakRss();
    const std::size_t base = statusKiB("VmRSS:");
    auto wb = ParseWorkbookBytes(zip, std::nullopt);
    peak_rss = std::max(peak_rss, statusKiB("VmHWM:") - base);
    outcome = wb ? "read" : wb.error().detail();
    benchmark::DoNotOptimize(wb);
  }
  state.counters["file_KiB"] = static_cast<double>(zip.size()) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss) / 1024;
  state.SetLabel(outcome);
}
BENCHMARK(BM_HostileDirectoryExtraFields)->ArgName("shape")->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(1);

// Names of 16 bytes for the lookups keyed by text of a file: ordinary ones, or (flood set) ones
// that all share one value of the standard library's string hash.
std::vector<std::string> names16(std::size_t n, bool flood, const char* prefix) {
  if (flood) return hashflood::Colliding(n, hashflood::XmlSafeAlphabet());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string d = std::to_string(i);
    out.push_back(prefix + std::string(16 - std::strlen(prefix) - d.size(), '0') + d);
  }
  return out;
}

void BM_XlsxManySheetNames(benchmark::State& state) {
  // Sheets of their own names and relationship ids, leading to four parts, one of which holds a
  // cell (a 0.5 MB file for 50,000 names); flood: 1 the names, 2 the relationship ids share one
  // value of the standard string hash.
  const int sheets = static_cast<int>(state.range(0));
  const auto flood = state.range(1);
  const auto names = names16(sheets, flood == 1, "Sheet");
  const auto ids = names16(sheets, flood == 2, "rId");
  std::string wbxml = "<workbook xmlns:r=\"r\"><sheets>", rels = "<Relationships>";
  for (int i = 0; i < sheets; ++i) {
    const std::string n = std::to_string(i);
    wbxml += "<sheet name=\"" + names[i] + "\" sheetId=\"" + n + "\" r:id=\"" + ids[i] + "\"/>";
    rels += "<Relationship Id=\"" + ids[i] + "\" Target=\"worksheets/p" + std::to_string(i % 4) + ".xml\"/>";
  }
  wbxml += "</sheets></workbook>";
  rels += "</Relationships>";
  std::vector<testkit::ZipEntry> parts = {{"xl/workbook.xml", wbxml, true}, {"xl/_rels/workbook.xml.rels", rels, true}};
  for (int p = 0; p < 4; ++p) parts.push_back({"xl/worksheets/p" + std::to_string(p) + ".xml", hostileSheet(p == 0 ? "<row><c><v>1</v></c></row>" : "")});
  Bytes file = testkit::WriteZip(parts);
  for (auto _ : state) {
    auto wb = ParseWorkbookBytes(file, std::nullopt);
    if (!wb || wb->sheets.size() != static_cast<std::size_t>(sheets)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(wb);
  }
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024;
}
BENCHMARK(BM_XlsxManySheetNames)
    ->ArgNames({"sheets", "flood"})
    ->Args({50000, 0})
    ->Args({100000, 0})
    ->Args({50000, 1})
    ->Args({100000, 1})
    ->Args({50000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_XlsxTagOfManyAttributes(benchmark::State& state) {
  // One sheet element of 50,000 attributes besides its own (1 MB), whose names (flood set) share
  // one value of the standard string hash: each is checked against those before it.
  const auto names = names16(50000, state.range(0) != 0, "a");
  std::string tag = "<sheet name=\"S\" r:id=\"rId1\"";
  for (const auto& n : names) tag += " " + n + "=\"\"";
  hostile(state, testkit::WriteZip({{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + tag + "/></sheets></workbook>", true},
                                    {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                                    {"xl/worksheets/s.xml", hostileSheet("<row><c><v>1</v></c></row>")}}));
}
BENCHMARK(BM_XlsxTagOfManyAttributes)->ArgName("flood")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_XlsManySheetNames(benchmark::State& state) {
  // A Workbook stream of 50,000 BOUNDSHEET records that all point at one sheet of one cell
  // (1.3 MB), their names (flood set) sharing one value of the standard string hash.
  const auto names = names16(50000, state.range(0) != 0, "Sheet");
  Bytes s;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto record = [&](std::uint16_t typ, const Bytes& data) {
    put(typ, 2), put(data.size(), 2);
    s.insert(s.end(), data.begin(), data.end());
  };
  const Bytes bof = {0x00, 0x06, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  record(0x0809, bof);
  std::vector<std::size_t> positions;
  for (const auto& n : names) {
    positions.push_back(s.size() + 4);
    Bytes data = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n.size()), 0};
    data.insert(data.end(), n.begin(), n.end());
    record(0x0085, data);
  }
  record(0x000A, {});
  const std::size_t sheet = s.size();
  for (std::size_t p : positions)
    for (int i = 0; i < 4; ++i) s[p + i] = static_cast<std::uint8_t>(sheet >> (8 * i));
  Bytes sheetBof = bof;
  sheetBof[2] = 0x10;
  record(0x0809, sheetBof);
  record(0x0204, {0, 0, 0, 0, 0, 0, 1, 0, 0, 'x'});
  record(0x000A, {});
  cfb::Builder b;
  b.AddStream("Workbook", s);
  const Bytes file = b.Build();
  for (auto _ : state) {
    auto wb = ParseWorkbookBytes(file, std::nullopt);
    if (!wb || wb->sheets.size() != names.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(wb);
  }
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024;
}
BENCHMARK(BM_XlsManySheetNames)->ArgName("flood")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostileTenMillionCellsAtA1(benchmark::State& state) {
  // 10,000,001 cells all at A1, within the limits on rows and columns (220 MB of XML).
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += "<c r=\"A1\"><v>1</v></c>";
  std::string head = "<worksheet><sheetData><row>", tail = "<c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>";
  std::string wb = "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
  std::string rels = "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>";
  std::string part = head;
  for (int i = 0; i < 10000; ++i) part += chunk;
  part += tail;
  hostile(state, testkit::WriteZip({{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels},
                                    {"xl/worksheets/s.xml", part, true}}));
}
BENCHMARK(BM_HostileTenMillionCellsAtA1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AgileKeyDerivation100k(benchmark::State& state) {
  Bytes salt(16, 0x11);
  for (auto _ : state) {
    auto h = offcrypto::PasswordHash(crypto::Digest::kSha512, salt, "Password1234_", 100000);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_AgileKeyDerivation100k)->Unit(benchmark::kMillisecond);

void BM_Sha512Calls100k(benchmark::State& state) {
  // The yardstick: 100,000 SHA-512 calls over the same 68-byte input that one round hashes.
  Bytes input(68, 0x22);
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      Bytes h = crypto::Sha512(input);
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_Sha512Calls100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace elvarin::sheet
