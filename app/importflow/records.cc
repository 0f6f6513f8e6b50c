// The JSON forms of the import records, and the small texts of the flows.
#include "app/importflow/importflow.h"

namespace elvarin::importflow {
namespace {

using strictjson::Writer;

// The array is opened and closed whatever the list holds, so an empty list becomes [] and never
// null.
void strings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Keeps a missing string apart from an empty one: only a missing one becomes null, while an empty
// one is written as "".
void optionalString(Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

}  // namespace

// The number is that of the vaults that would have to be made, not of all groups: 101 groups of
// which one already has a vault count as 100. An empty group word reads as "folder".
std::string TooManyGroupsText(std::string_view groupWord, std::int64_t newVaults) {
  // Made a std::string because a string literal and a string_view cannot be joined with +.
  std::string word(groupWord.empty() ? std::string_view("folder") : groupWord);
  return "Importing each " + word + " into a vault of its own would make " + std::to_string(newVaults) +
         " new vaults, but Elvarin makes at most " + std::to_string(kMaxNewVaults) +
         " at once. Please choose one vault to import everything into instead.";
}

std::string FolderOf(std::string_view path) {
  // Looks for the last separator of either kind, so a Windows path is cut correctly on any
  // platform: in "C:\Users\Ann\export.csv" it is at index 12, and the first 12 characters are
  // "C:\Users\Ann".
  const std::size_t sep = path.find_last_of("/\\");
  // Must come before the cut below, since substr with npos would return the whole file name as its
  // folder. An empty path ends here too.
  if (sep == std::string_view::npos) return ".";
  // With the separator at the very start, cutting before it would leave an empty string, so the
  // separator itself is kept as the root.
  if (sep == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, sep));
}

void WriteJSON(Writer& w, const InspectResult& r) {
  w.BeginObject();
  w.Name("kind").BeginObject().Name("kind").String(r.kind.kind);
  // The detail is written for this one kind only; for the others the member is absent, not null.
  if (r.kind.kind == "unsupported_encryption") w.Name("detail").String(r.kind.detail);
  w.EndObject();
  w.Name("needs_password").Bool(r.needs_password);
  w.Name("sheets");
  strings(w, r.sheets);
  w.Name("protection");
  // An object whose flags are all false differs from null: the first says that the file was opened
  // and no protection was found.
  if (r.protection) {
    w.BeginObject()
        .Name("workbook_structure")
        .Bool(r.protection->workbook_structure)
        .Name("protected_sheet_parts")
        .Int(r.protection->protected_sheet_parts)
        .Name("modify_password")
        .Bool(r.protection->modify_password)
        .EndObject();
  } else {
    w.Null();
  }
  w.Name("encrypted").Bool(r.encrypted);
  w.Name("file_name").String(r.file_name);
  w.EndObject();
}

// Writes one complete value, so it serves both on its own and as the value of "mapping" in the
// preview.
void WriteJSON(Writer& w, const mapping::SheetMapping& m) {
  w.BeginObject();
  w.Name("sheet").String(m.sheet);
  w.Name("header_row").Int(m.header_row);
  w.Name("columns").BeginArray();
  for (const auto& c : m.columns) {
    w.BeginObject().Name("column").Int(c.column).Name("header").String(c.header).Name("field").String(c.field).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteJSON(Writer& w, const PreviewResult& r) {
  w.BeginObject();
  w.Name("sheet").String(r.sheet);
  w.Name("header_row").Int(r.header_row);
  w.Name("max_row").Int(r.max_row);
  w.Name("headers").BeginArray();
  for (const auto& h : r.headers) {
    w.BeginObject().Name("column").Int(h.column).Name("letter").String(h.letter).Name("header").String(h.header).EndObject();
  }
  w.EndArray();
  // Each name must be followed by exactly one value, which here comes from the overload for the
  // mapping.
  w.Name("mapping");
  WriteJSON(w, r.mapping);
  w.Name("rows").BeginArray();
  for (const auto& row : r.rows) {
    // The preview row carries the text of its password, whereas the list of candidates further
    // down only says whether there is one.
    w.BeginObject()
        .Name("row")
        .Int(row.row)
        .Name("title")
        .String(row.title)
        .Name("website")
        .String(row.website)
        .Name("username")
        .String(row.username)
        .Name("password")
        .String(row.password)
        .Name("notes")
        .String(row.notes)
        .EndObject();
  }
  w.EndArray();
  w.Name("total").Int(r.total);
  w.Name("mapping_error");
  optionalString(w, r.mapping_error);
  w.EndObject();
}

// The result is a bare array, not an object with a member for the list.
void WriteJSON(Writer& w, const std::vector<mapping::ImportCandidate>& list) {
  w.BeginArray();
  for (const auto& c : list) {
    w.BeginObject();
    w.Name("index").Int(c.index);
    w.Name("row").Int(c.row);
    w.Name("title").String(c.title);
    w.Name("website").String(c.website);
    w.Name("username").String(c.username);
    w.Name("has_password").Bool(c.has_password);
    w.Name("duplicate_of");
    optionalString(w, c.duplicate_of);
    w.Name("warnings");
    strings(w, c.warnings);
    w.Name("selected").Bool(c.selected);
    w.EndObject();
  }
  w.EndArray();
}

void WriteJSON(Writer& w, const ExportInspectResult& r) {
  w.BeginObject();
  w.Name("file_name").String(r.file_name);
  w.Name("folder").String(r.folder);
  w.Name("source").String(r.source);
  w.Name("format").String(r.format);
  w.Name("logins").Int(r.logins);
  w.Name("notes").Int(r.notes);
  w.Name("with_totp").Int(r.with_totp);
  w.Name("skipped").Int(r.skipped);
  w.Name("skip_reasons");
  strings(w, r.skip_reasons);
  w.Name("group_word").String(r.group_word);
  w.Name("groups").BeginArray();
  for (const auto& g : r.groups) {
    // A group without a vault has "" for both vault_id and vault, not null, because these are
    // plain strings.
    w.BeginObject()
        .Name("name")
        .String(g.name)
        .Name("count")
        .Int(g.count)
        .Name("vault_id")
        .String(g.vault_id)
        .Name("vault")
        .String(g.vault)
        .EndObject();
  }
  w.EndArray();
  w.Name("ungrouped").Int(r.ungrouped);
  // Written from its own field and not from the length of the list, which is capped: with 250
  // duplicates the count is 250 but the list holds 200.
  w.Name("duplicate_count").Int(r.duplicate_count);
  w.Name("duplicates").BeginArray();
  for (const auto& d : r.duplicates) {
    w.BeginObject()
        .Name("title")
        .String(d.title)
        .Name("website")
        .String(d.website)
        .Name("username")
        .String(d.username)
        .Name("existing")
        .String(d.existing)
        .Name("vault")
        .String(d.vault)
        .Name("same_password")
        .Bool(d.same_password)
        .EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteJSON(Writer& w, const ExportCommitResult& r) {
  w.BeginObject();
  w.Name("imported").Int(r.imported);
  w.Name("skipped_duplicates").Int(r.skipped_duplicates);
  w.Name("vaults").BeginArray();
  for (const auto& v : r.vaults) {
    // The field is called is_new because "new" is a keyword in C++; the JSON name has no such
    // limit. A test compares the whole text, so the names and their order are fixed.
    w.BeginObject().Name("id").String(v.id).Name("name").String(v.name).Name("count").Int(v.count).Name("new").Bool(v.is_new).EndObject();
  }
  w.EndArray();
  w.Name("file_name").String(r.file_name);
  w.Name("folder").String(r.folder);
  w.EndObject();
}

}  // namespace elvarin::importflow
