// The spreadsheet import: inspect a file, preview a mapping, review the logins against the
// vault and commit the chosen ones. The workbook is read and the rows are worked through
// without the core's lock; the lock is held only to check the vault, to take or store the
// pending import and to index the vault's logins, and inside the edit path for the save.
#include <atomic>
#include <memory>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "app/importflow/importflow.h"
#include "core/vault/vaults.h"

namespace elvarin::app {
namespace {

using importflow::PendingSheet;

bool isCSV(std::string_view path) { return mapping::Lower(extension(path)) == "csv"; }

// The guessed mapping of a sheet with the given fields laid over it, column by column: each
// guessed column takes the field of the first given column of the same index.
void layOver(mapping::SheetMapping& m, const std::vector<mapping::ColumnMapping>& given) {
  for (auto& col : m.columns) {
    for (const auto& g : given) {
      if (g.column == col.column) {
        col.field = g.field;
        break;
      }
    }
  }
}

// The mapping the review uses: the page's fields over the sheet's columns, every column the page
// does not name ignored.
Result<mapping::SheetMapping> normalizedMapping(const sheet::Sheet& s, const mapping::SheetMapping& sent) {
  mapping::SheetMapping m = mapping::GuessMapping(s, sent.header_row);
  for (auto& col : m.columns) col.field = std::string(mapping::kFieldIgnore);
  layOver(m, sent.columns);
  if (auto err = mapping::ValidateMapping(m)) return Fail(err->AsError());
  return m;
}

}  // namespace

Result<importflow::InspectResult> Core::InspectFile(const std::string& path,
                                                    const std::optional<std::string>& password) {
  // The workbook is only ever kept for an open vault (locking empties the slot), so a locked
  // program never holds a spreadsheet's logins.
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(importflow::kUnlockFirstText));
  }
  importflow::InspectResult out;
  out.file_name = fileName(path);
  sheet::Workbook wb;
  if (isCSV(path)) {
    ELV_ASSIGN(wb, sheet::ReadCSV(path));
    out.kind.kind = "unknown";
  } else {
    ELV_ASSIGN(SecretBytes bytes, sheet::ReadBytes(path));
    out.kind = sheet::DetectKind(bytes.span());
    if (out.kind.kind == "encrypted_xlsx" && !password) {
      out.needs_password = true;
      out.encrypted = true;
      return out;
    }
    std::optional<std::string_view> pw;
    if (password) pw = *password;
    ELV_ASSIGN(wb, sheet::ParseWorkbookBytes(bytes.span(), pw));
  }
  for (const auto& s : wb.sheets) out.sheets.push_back(s.name);
  out.protection = wb.protection;
  out.encrypted = wb.was_encrypted;

  auto next = std::make_unique<PendingSheet>(std::move(wb));
  std::unique_ptr<PendingImport> old;
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(importflow::kUnlockFirstText));
    old = std::move(in_.pending);
    in_.pending = std::move(next);
  }
  return out;  // the replaced import is overwritten here, without the lock
}

Result<importflow::PreviewResult> Core::Preview(const std::string& sheetName, std::optional<std::int64_t> headerRow,
                                                const std::vector<mapping::ColumnMapping>& columns) {
  std::shared_ptr<const sheet::Workbook> wb;
  {
    std::lock_guard lock(mu_);
    auto* p = dynamic_cast<PendingSheet*>(in_.pending.get());
    if (!p) return Fail(plain(importflow::kChooseFileText));
    wb = p->workbook;
  }
  ELV_ASSIGN(const sheet::Sheet* s, wb->SheetNamed(sheetName));
  importflow::PreviewResult out;
  out.sheet = s->name;
  out.header_row = headerRow ? *headerRow : mapping::DetectHeaderRow(*s);
  out.max_row = std::max<std::int64_t>(0, s->origin_row + static_cast<std::int64_t>(s->rows.size()) - 1);
  if (out.header_row > out.max_row) return Fail(plain(importflow::kHeaderPastEndText));
  out.mapping = mapping::GuessMapping(*s, out.header_row);
  layOver(out.mapping, columns);
  if (auto err = mapping::ValidateMapping(out.mapping)) out.mapping_error = err->Text();
  out.total = mapping::CountApplied(*s, out.mapping);
  auto first = mapping::ApplyFirst(*s, out.mapping, "preview", importflow::kPreviewRows);
  out.rows = mapping::Preview(first, importflow::kPreviewRows);
  mapping::WipeAll(first);
  for (auto& h : mapping::Headers(*s, out.header_row)) {
    out.headers.push_back({h.column, mapping::ColumnLetters(h.column), std::move(h.text)});
  }
  return out;
}

Result<std::vector<mapping::ImportCandidate>> Core::ImportReview(const mapping::SheetMapping& sent) {
  std::shared_ptr<const sheet::Workbook> wb;
  std::uint64_t serial = 0;
  mapping::ExistingLogins existing;
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(importflow::kUnlockFirstText));
    auto vaults = vault::Vaults(*in_.vault);
    std::size_t n = 0;
    for (const auto& v : vaults) n += v.data->entries.size();
    existing.Reserve(n);
    for (const auto& v : vaults) {
      for (const auto& e : v.data->entries) existing.Add(e);
    }
    auto* p = dynamic_cast<PendingSheet*>(in_.pending.get());
    if (!p) return Fail(plain(importflow::kChooseFileText));
    wb = p->workbook;
    serial = p->serial;
  }
  ELV_ASSIGN(const sheet::Sheet* s, wb->SheetNamed(sent.sheet));
  ELV_ASSIGN(mapping::SheetMapping m, normalizedMapping(*s, sent));
  std::vector<mapping::Credential> creds = mapping::Apply(*s, m, "import");
  std::vector<mapping::ImportCandidate> candidates = mapping::ReviewImport(creds, existing);

  // The logins are kept for the commit only while the same import is still pending; otherwise
  // this review came before whatever replaced or ended it, and they are dropped.
  std::vector<mapping::Credential> dropped;
  bool locked = false;
  {
    std::lock_guard lock(mu_);
    auto* p = dynamic_cast<PendingSheet*>(in_.pending.get());
    locked = !in_.vault;
    if (!locked && p && p->serial == serial) {
      dropped = std::move(p->creds);
      p->creds = std::move(creds);
    }
  }
  mapping::WipeAll(dropped);
  mapping::WipeAll(creds);
  if (locked) return Fail(plain(importflow::kUnlockFirstText));
  return candidates;
}

Result<std::int64_t> Core::ImportCommit(const std::vector<std::int64_t>& indexes) {
  return ImportCommitInto(std::string(vault::kMainVaultID), indexes);
}

Result<std::int64_t> Core::ImportCommitInto(const std::string& vaultID, const std::vector<std::int64_t>& indexes) {
  std::unique_ptr<PendingImport> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(in_.pending);
  }
  auto* p = dynamic_cast<PendingSheet*>(taken.get());
  if (!p) return Fail(plain(importflow::kNothingToImportText));
  for (auto i : indexes) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= p->creds.size()) return Fail(plain(importflow::kListChangedText));
  }
  // The entries are made in the edit, which works on a copy of the vault that is sealed and
  // written without the lock (and may run again when the vault changed meanwhile).
  const std::string now = FormatRFC3339(clockNow());
  const std::size_t count = indexes.size();
  auto st = withVaultPrepared([&](vault::Unlocked& v, Undo& undo) -> Status {
    auto target = vault::Vault(v, vaultID);
    if (!target) return Fail(plain(importflow::kVaultGoneText));
    vault::Data* data = target->data;
    const std::size_t before = data->entries.size();
    data->entries.reserve(before + count);
    for (auto i : indexes) data->entries.push_back(mapping::ToVaultEntry(p->creds[static_cast<std::size_t>(i)], now));
    undo = [data, before](vault::Unlocked&) {
      for (std::size_t i = before; i < data->entries.size(); ++i) WipeEntry(data->entries[i]);
      data->entries.resize(before);
    };
    return Ok();
  });
  taken.reset();
  if (!st) return Fail(std::move(st).error());
  return static_cast<std::int64_t>(count);
}

void Core::CancelPending() {
  std::unique_ptr<PendingImport> sheet, exported;
  {
    std::lock_guard lock(mu_);
    sheet = std::move(in_.pending);
    exported = std::move(in_.pendingExport);
  }
}

}  // namespace elvarin::app

namespace elvarin::importflow {

namespace {
std::atomic<std::uint64_t> nextSerial{1};
}

PendingSheet::PendingSheet(sheet::Workbook wb)
    : workbook(std::make_shared<const sheet::Workbook>(std::move(wb))), serial(nextSerial.fetch_add(1)) {}

PendingSheet::~PendingSheet() { mapping::WipeAll(creds); }

}  // namespace elvarin::importflow
