// Bitwarden's two unencrypted exports: JSON and CSV.
#include <map>

#include "core/pmimport/internal.h"
#include "core/vault/text.h"

namespace elvarin::pmimport {
namespace {

using strictjson::Decoder;

// Turns a Bitwarden JSON or CSV export into the shared item list. The JSON reader decodes the
// whole document into bwItem records and id-to-name tables, then converts the records in a second
// pass, because items may come before the folders they name. The CSV reader works row by row from
// a table already split into cells. Both take a kind or a skip reason from the item type and hand
// their items to a builder, which cleans, counts and limits them; an error from the builder ends
// the import.
struct bwField {
  std::string name, value;
  std::int64_t type = 0;
};

struct bwItem {
  std::string folderId;
  std::vector<std::string> collectionIds;
  std::int64_t type = 0;
  std::string name, notes, deletedDate;
  std::vector<bwField> fields;
  bool hasLogin = false;
  std::vector<std::string> uris;
  std::string username, password, totp;

  // Declaring this destructor leaves the struct without an implicit move, so when a vector of
  // items grows, the old elements are copied and then wiped here.
  ~bwItem() {
    WipeString(name);
    WipeString(notes);
    WipeString(username);
    WipeString(password);
    WipeString(totp);
    for (auto& f : fields) WipeString(f.value);
  }
};

// Ordered: the ids come from the file, and a hash table with the standard library's fixed-seed
// string hash could be filled with ids that all share one value.
using NameTable = std::map<std::string, std::string, std::less<>>;

Status decodeNamed(Decoder& d, NameTable& table) {
  if (skipNull(d)) return Ok();
  return d.Array([&]() -> Status {
    std::string id, name;
    ELV_TRY(d.Object([&](std::string_view member) -> Status {
      if (member == "id") return readText(d, id);
      if (member == "name") return readText(d, name);
      return d.Unknown(member);
    }));
    // A repeated id keeps the later name.
    table[id] = std::move(name);
    return Ok();
  });
}

Status decodeLogin(Decoder& d, bwItem& item) {
  if (skipNull(d)) return Ok();
  // Set after the null check, so an item with "login": null counts as having no login.
  item.hasLogin = true;
  return d.Object([&](std::string_view member) -> Status {
    if (member == "uris") {
      if (skipNull(d)) return Ok();
      return d.Array([&]() -> Status {
        std::string uri;
        ELV_TRY(d.Object([&](std::string_view m) -> Status {
          if (m == "uri") return readText(d, uri);
          return d.Unknown(m);
        }));
        item.uris.push_back(std::move(uri));
        return Ok();
      });
    }
    if (member == "username") return readText(d, item.username);
    if (member == "password") return readText(d, item.password);
    if (member == "totp") return readText(d, item.totp);
    return d.Unknown(member);
  });
}

Status decodeItem(Decoder& d, bwItem& item) {
  return d.Object([&](std::string_view member) -> Status {
    if (member == "folderId") return readText(d, item.folderId);
    if (member == "collectionIds") return readTextList(d, item.collectionIds);
    if (member == "type") return d.Int(item.type);
    if (member == "name") return readText(d, item.name);
    if (member == "notes") return readText(d, item.notes);
    if (member == "deletedDate") return readText(d, item.deletedDate);
    if (member == "login") return decodeLogin(d, item);
    if (member == "fields") {
      if (skipNull(d)) return Ok();
      return d.Array([&]() -> Status {
        bwField f;
        ELV_TRY(d.Object([&](std::string_view m) -> Status {
          if (m == "name") return readText(d, f.name);
          if (m == "value") return readText(d, f.value);
          if (m == "type") return d.Int(f.type);
          return d.Unknown(m);
        }));
        item.fields.push_back(std::move(f));
        return Ok();
      });
    }
    return d.Unknown(member);
  });
}

// The outcome of a Bitwarden item type: a kind, or a skip reason (>= 0).
struct Outcome {
  int kind = kLogin;
  // At -1 the item is kept; otherwise kind is only a filler that the callers do not read.
  int skip = -1;
};

Outcome byJSONType(std::int64_t type) {
  switch (type) {
    case 1:
      return {kLogin, -1};
    case 2:
      return {kNote, -1};
    case 3:
      return {kLogin, kSkipCard};
    case 4:
      return {kLogin, kSkipIdentity};
    case 5:
      return {kLogin, kSkipSSHKey};
    // Also reached by an item without a type member, as bwItem::type starts at 0.
    default:
      return {kLogin, kSkipOther};
  }
}

Outcome byCSVType(std::string_view cell) {
  const std::string t = mapping::Lower(TrimSpace(cell));
  // A missing type column gives an empty cell, so such rows are read as logins.
  if (t.empty() || t == "login") return {kLogin, -1};
  if (t == "note") return {kNote, -1};
  if (t == "card") return {kLogin, kSkipCard};
  if (t == "identity") return {kLogin, kSkipIdentity};
  return {kLogin, kSkipOther};
}

void addBitwardenField(Item& item, std::string_view name, std::string_view value, std::int64_t type) {
  if (type == 3) return;
  std::string v(value);
  if (type == 2) {
    // Only type 2 values are reworded: " TRUE " is trimmed and lower-cased to "true" and becomes
    // "Yes". Anything but true or false stays as written.
    const std::string t = mapping::Lower(TrimSpace(value));
    if (t == "true") v = "Yes";
    if (t == "false") v = "No";
  }
  // Gives a nameless field its own label, since addExtra would call it "Detail". Blank values are
  // dropped there.
  addExtra(item, TrimSpace(name).empty() ? std::string_view("Custom field") : name, v);
  WipeString(v);
}

}  // namespace

Result<ExportResult> parseBitwardenJSON(std::string_view text) {
  NameTable folders, collections;
  std::vector<bwItem> items;
  bool anyFolder = false, anyCollection = false;
  Decoder d(text, exportJSONOptions());
  auto st = d.Object([&](std::string_view member) -> Status {
    if (member == "folders") {
      ELV_TRY(decodeNamed(d, folders));
      anyFolder = !folders.empty();
      return Ok();
    }
    if (member == "collections") {
      ELV_TRY(decodeNamed(d, collections));
      anyCollection = !collections.empty();
      return Ok();
    }
    if (member == "items") {
      if (skipNull(d)) return Ok();
      return d.Array([&]() -> Status {
        // Decoded in place, so a record cut short by an error is already in the vector and is
        // wiped with the rest.
        items.emplace_back();
        return decodeItem(d, items.back());
      });
    }
    return d.Unknown(member);
  });
  if (st) st = d.End();
  if (!st) return Fail(ExportError(kErrDamaged, "Bitwarden", "json: " + reasonOf(st.error())));

  // The word is "collection" only if the file lists collections and no folders; with both, or
  // neither, it is "folder".
  builder b(kBitwardenJSON, anyCollection && !anyFolder ? "collection" : "folder");
  for (auto& it : items) {
    // Tested before the type, so a deleted card counts as trashed and not as a card.
    if (!it.deletedDate.empty()) {
      ELV_TRY(b.skip(kSkipTrashed));
      continue;
    }
    Outcome o = byJSONType(it.type);
    if (o.skip >= 0) {
      ELV_TRY(b.skip(o.skip));
      continue;
    }
    Item item;
    item.kind = o.kind;
    // A folder wins over collections if its id is known and its name is not empty. Otherwise the
    // first collection with a name is used, and failing that the group stays empty.
    if (auto f = folders.find(it.folderId); !it.folderId.empty() && f != folders.end() && !f->second.empty()) {
      item.group = f->second;
    } else {
      for (const auto& id : it.collectionIds) {
        if (auto c = collections.find(id); c != collections.end() && !c->second.empty()) {
          item.group = c->second;
          break;
        }
      }
    }
    item.title = it.name;
    item.notes = it.notes;
    if (it.hasLogin) {
      for (const auto& uri : it.uris) addWebsite(item, uri);
      item.username = it.username;
      item.password = it.password;
      // Called before the custom fields are added, so the key comes first among the extras.
      setTOTP(item, it.totp);
    }
    for (const auto& f : it.fields) addBitwardenField(item, f.name, f.value, f.type);
    ELV_TRY(b.add(std::move(item)));
  }
  return b.take();
}

Result<ExportResult> parseBitwardenCSV(const csvTable& table) {
  const int folder = table.column("folder"), colls = table.column("collections"), type = table.column("type"),
            name = table.column("name"), notes = table.column("notes"), fields = table.column("fields"),
            uri = table.column("login_uri"), user = table.column("login_username"),
            pass = table.column("login_password"), totp = table.column("login_totp");
  builder b(kBitwardenCSV, colls >= 0 && folder < 0 ? "collection" : "folder");
  for (const auto& row : table.rows) {
    Outcome o = byCSVType(cellAt(row, type));
    if (o.skip >= 0) {
      ELV_TRY(b.skip(o.skip));
      continue;
    }
    Item item;
    item.kind = o.kind;
    item.group.assign(cellAt(row, folder));
    if (item.group.empty()) {
      std::string_view c = cellAt(row, colls);
      // Only the first of several collections is kept: "Team A,Team B" gives "Team A". Without a
      // comma, find returns npos and the whole cell is taken.
      item.group.assign(c.substr(0, c.find(',')));
    }
    item.title.assign(cellAt(row, name));
    item.notes.assign(cellAt(row, notes));
    for (const auto& site : mapping::SplitWebsites(cellAt(row, uri))) addWebsite(item, site);
    item.username.assign(cellAt(row, user));
    item.password.assign(cellAt(row, pass));
    setTOTP(item, cellAt(row, totp));
    std::string_view rest = cellAt(row, fields);
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The npos case must be caught: npos + 1 wraps to 0, so substr would return the same text
      // and the loop would not end.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (TrimSpace(line).empty()) continue;
      // Splits at the first ": " only, so "a: b: c" becomes the name "a" and the value "b: c".
      // Type 0 leaves values such as "true" as written.
      std::size_t sep = line.find(": ");
      if (sep == std::string_view::npos) {
        addBitwardenField(item, "", line, 0);
      } else {
        addBitwardenField(item, line.substr(0, sep), line.substr(sep + 2), 0);
      }
    }
    ELV_TRY(b.add(std::move(item)));
  }
  return b.take();
}

}  // namespace elvarin::pmimport
