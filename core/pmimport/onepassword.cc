// 1Password's two exports: the 1PUX archive (its member "export.data" holds accounts, vaults and
// items as JSON) and the CSV export.
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/base/secret.h"
#include "core/pmimport/internal.h"
#include "core/sheet/file_buffer.h"
#include "core/vault/text.h"

namespace elvarin::pmimport {
namespace {

using strictjson::Decoder;

// ---- The export data's records ------------------------------------------------------------------

struct opLoginField {
  // The decoder appends these in file order, and opLoginFields relies on that order: of two fields
  // fit for the same role, the first one wins.
  std::string value, id, name, fieldType, designation;
};

// The raw JSON in value is a set of views that own nothing, so a field has to be turned into text
// while the buffer behind the decoder is still alive. parse1Password does this vault by vault,
// before its decoder goes away.
struct opField {
  std::string title, id;
  // The value object's members in their order, each with its raw JSON.
  std::vector<std::pair<std::string, std::string_view>> value;
};

struct opSection {
  std::string title;
  std::vector<opField> fields;
};

struct opItem {
  std::string state;
  bool trashed = false;
  std::string categoryUuid;
  std::vector<opLoginField> loginFields;
  std::string notesPlain;
  std::vector<opSection> sections;
  std::string password;
  std::string title, url;
  std::vector<std::string> urls;
  std::vector<std::string> tags;

  // Declaring a destructor suppresses the implicit move operations, so moving an opItem copies it.
  // When a vector of entries grows, the old elements are destroyed and therefore wiped as well.
  // Section values are views and have no bytes of their own to wipe here.
  ~opItem() {
    for (auto& f : loginFields) WipeString(f.value);
    WipeString(notesPlain);
    WipeString(password);
  }
};

// The members of an item may stand directly in the entry (own) or under a nested "item". Both are
// kept apart because the choice between them can be made only once the whole entry is read. file
// records just that a non-null "file" was present.
struct opEntry {
  opItem own;
  std::optional<opItem> item;
  bool file = false;
};

// A null list leaves out empty and counts as success, the same as an empty array.
Status decodeLoginFields(Decoder& d, std::vector<opLoginField>& out) {
  if (skipNull(d)) return Ok();
  return d.Array([&]() -> Status {
    opLoginField f;
    ELV_TRY(d.Object([&](std::string_view m) -> Status {
      if (m == "value") return readText(d, f.value);
      if (m == "id") return readText(d, f.id);
      if (m == "name") return readText(d, f.name);
      if (m == "fieldType") return readText(d, f.fieldType);
      if (m == "designation") return readText(d, f.designation);
      return d.Unknown(m);
    }));
    out.push_back(std::move(f));
    return Ok();
  });
}

// A null section list and a null "fields" are taken as empty. A section is appended once its
// object is complete, so a title that follows its fields still belongs to them.
Status decodeSections(Decoder& d, std::vector<opSection>& out) {
  if (skipNull(d)) return Ok();
  return d.Array([&]() -> Status {
    opSection s;
    ELV_TRY(d.Object([&](std::string_view m) -> Status {
      if (m == "title") return readText(d, s.title);
      if (m == "fields") {
        if (skipNull(d)) return Ok();
        return d.Array([&]() -> Status {
          opField f;
          ELV_TRY(d.Object([&](std::string_view fm) -> Status {
            if (fm == "title") return readText(d, f.title);
            if (fm == "id") return readText(d, f.id);
            if (fm == "value") {
              // There is no null or text alternative here: a "value" that is plain text makes the
              // whole export fail as damaged, which the tests check.
              return d.Object([&](std::string_view kind) -> Status {
                std::string name(kind);
                // The member stays undecoded because its JSON type depends on its kind. A member
                // of an unexpected type is therefore no decoding error; opFieldText passes over it
                // and tries the next one.
                ELV_ASSIGN(std::string_view raw, d.Raw());
                f.value.emplace_back(std::move(name), raw);
                return Ok();
              });
            }
            return d.Unknown(fm);
          }));
          s.fields.push_back(std::move(f));
          return Ok();
        });
      }
      return d.Unknown(m);
    }));
    out.push_back(std::move(s));
    return Ok();
  });
}

// One member of an item, at the item's level; false when the name is not one of them.
Result<bool> decodeItemMember(Decoder& d, std::string_view m, opItem& it) {
  if (m == "state") {
    ELV_TRY(readText(d, it.state));
  } else if (m == "trashed") {
    ELV_TRY(d.Bool(it.trashed));
  } else if (m == "categoryUuid") {
    ELV_TRY(readText(d, it.categoryUuid));
  } else if (m == "details") {
    ELV_TRY(d.Object([&](std::string_view dm) -> Status {
      if (dm == "loginFields") return decodeLoginFields(d, it.loginFields);
      if (dm == "notesPlain") return readText(d, it.notesPlain);
      if (dm == "sections") return decodeSections(d, it.sections);
      if (dm == "password") return readText(d, it.password);
      return d.Unknown(dm);
    }));
  } else if (m == "overview") {
    ELV_TRY(d.Object([&](std::string_view om) -> Status {
      if (om == "title") return readText(d, it.title);
      if (om == "url") return readText(d, it.url);
      if (om == "tags") return readTextList(d, it.tags);
      // This list holds objects, each with its own "url", unlike "tags", which is a list of plain
      // texts. An object without "url" adds an empty string, so later code must cope with one.
      if (om == "urls") {
        if (skipNull(d)) return Ok();
        return d.Array([&]() -> Status {
          std::string url;
          ELV_TRY(d.Object([&](std::string_view um) -> Status {
            if (um == "url") return readText(d, url);
            return d.Unknown(um);
          }));
          it.urls.push_back(std::move(url));
          return Ok();
        });
      }
      return d.Unknown(om);
    }));
  } else {
    // Nothing has been read from the decoder at this point. The caller can still hand the same
    // member to d.Unknown, and it must do so or the value stays unread.
    return false;
  }
  return true;
}

Status decodeItem(Decoder& d, opItem& it) {
  return d.Object([&](std::string_view m) -> Status {
    ELV_ASSIGN(bool known, decodeItemMember(d, m, it));
    if (!known) return d.Unknown(m);
    return Ok();
  });
}

// Tries the two wrappers "item" and "file" first and gives other names to decodeItemMember, which
// fills e.own. The order of members in the entry does not matter.
Status decodeEntry(Decoder& d, opEntry& e) {
  return d.Object([&](std::string_view m) -> Status {
    if (m == "item") {
      if (skipNull(d)) return Ok();
      // Engaging the optional is what later makes this item win over the entry's own members, even
      // if the nested object turns out to be empty.
      e.item.emplace();
      return decodeItem(d, *e.item);
    }
    if (m == "file") {
      if (skipNull(d)) return Ok();
      e.file = true;
      // The content of the file record is not used, but its value must still be consumed so that
      // the decoder stands at the next member.
      ELV_TRY(d.Raw());
      return Ok();
    }
    ELV_ASSIGN(bool known, decodeItemMember(d, m, e.own));
    if (!known) return d.Unknown(m);
    return Ok();
  });
}

// ---- Categories ----------------------------------------------------------------------------------

struct Category {
  int kind = kLogin;
  // -1 means import; a value of 0 or more is the reason under which the item is counted as
  // skipped.
  int skip = -1;
  // When set, opSectionField may fill the user name, password and website from section fields.
  // Otherwise those fields end up as extras.
  bool fromSections = false;
};

// Looks the code up by exact match. "110" gives a login filled from its sections, "114" is skipped
// as an SSH key, and an unlisted or empty code is skipped as kSkipOther rather than imported by
// guess.
Category byUuid(std::string_view uuid) {
  struct Row {
    std::string_view uuid;
    Category c;
  };
  static constexpr Row rows[] = {
      {"001", {kLogin, -1, false}},          {"002", {kLogin, kSkipCard, false}},
      {"003", {kNote, -1, false}},           {"004", {kLogin, kSkipIdentity, false}},
      {"005", {kLogin, -1, false}},          {"006", {kLogin, kSkipDocument, false}},
      {"101", {kLogin, kSkipBankAccount, false}}, {"102", {kLogin, -1, true}},
      {"103", {kLogin, kSkipIDDocument, false}},  {"104", {kLogin, kSkipIDDocument, false}},
      {"106", {kLogin, kSkipIDDocument, false}},  {"108", {kLogin, kSkipIDDocument, false}},
      {"109", {kLogin, -1, true}},           {"110", {kLogin, -1, true}},
      {"111", {kLogin, -1, true}},           {"112", {kLogin, -1, true}},
      {"114", {kLogin, kSkipSSHKey, false}}, {"115", {kLogin, kSkipCryptoWallet, false}},
  };
  for (const auto& r : rows) {
    if (r.uuid == uuid) return r.c;
  }
  return {kLogin, kSkipOther, false};
}

// The kind of a CSV category cell, or its skip reason (>= 0).
std::pair<int, int> onePasswordCategoryByName(std::string_view cell) {
  const std::string c = mapping::Lower(TrimSpace(cell));
  // The empty name is in the list on purpose: a row with a blank category cell is imported as a
  // login. In the 1PUX path, by contrast, an empty category code is skipped.
  static constexpr std::string_view logins[] = {"",       "login",         "password",       "server",
                                                "database", "email account", "api credential", "wireless router"};
  for (auto l : logins) {
    if (c == l) return {kLogin, -1};
  }
  if (c == "note" || c == "secure note") return {kNote, -1};
  if (c == "card" || c == "credit card") return {kLogin, kSkipCard};
  if (c == "identity") return {kLogin, kSkipIdentity};
  if (c == "document") return {kLogin, kSkipDocument};
  if (c == "bank account") return {kLogin, kSkipBankAccount};
  if (c == "passport" || c == "driver license" || c == "driving license" || c == "outdoor license" ||
      c == "driver\xE2\x80\x99s license" || c == "social security number") {
    return {kLogin, kSkipIDDocument};
  }
  if (c == "ssh key") return {kLogin, kSkipSSHKey};
  if (c == "crypto wallet") return {kLogin, kSkipCryptoWallet};
  // An unknown name is skipped and counted, so the result still accounts for the row.
  return {kLogin, kSkipOther};
}

// Plain substring search that respects case. Callers lower-case the text first, so the words must
// be given in lower case. "admin user name" matches "user name", and also "user".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// ---- Field values ----------------------------------------------------------------------------------

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

std::string dateText(std::int64_t seconds) {
  using namespace std::chrono;
  // Rounds toward minus infinity, where plain division would round toward zero. -1 second gives
  // -((1 + 86399) / 86400) = -1, the day before the epoch; plain division would give day 0.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // Days to a civil date (proleptic Gregorian), valid far beyond any real time stamp.
  std::int64_t z = days + 719468;
  // Splits the day count into 400-year eras of 146097 days. Subtracting 146096 first makes the
  // division round down for negative counts too, so doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  // Years are counted from March 1 here, which puts the leap day at the end of the year. Day 18691
  // gives z = 738159, era 5, doe 7674, yoe 21 and doy 4, then mp 0, and so "March 5, 2021".
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year. Day 0 is computed as month 1 of 1969 and becomes 1970 here.
  if (m <= 2) ++y;
  return std::string(kMonths[m - 1]) + " " + std::to_string(d) + ", " + std::to_string(y);
}

// A raw value decoded as a whole-number JSON value.
std::optional<std::int64_t> rawInt(std::string_view raw) {
  Decoder d(raw, exportJSONOptions());
  std::int64_t v = 0;
  // The type is checked before decoding, and End refuses trailing content. A quoted number such as
  // "5" therefore gives nullopt and not 5.
  if (d.Peek() != strictjson::TokenKind::kNumber || !d.Int(v) || !d.End()) return std::nullopt;
  return v;
}

// Gives nullopt for JSON that is not a string, which lets opFieldText try another reading of the
// same value. An empty string is a result, not a failure.
std::optional<std::string> rawText(std::string_view raw) {
  Decoder d(raw, exportJSONOptions());
  std::string s;
  if (d.Peek() != strictjson::TokenKind::kString || !readText(d, s) || !d.End()) return std::nullopt;
  return s;
}

// The named text members of a raw object.
std::optional<std::vector<std::pair<std::string, std::string>>> rawObject(std::string_view raw) {
  Decoder d(raw, exportJSONOptions());
  if (d.Peek() != strictjson::TokenKind::kBeginObject) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> members;
  auto st = d.Object([&](std::string_view name) -> Status {
    // Members that are not strings are read past and left out. A number under "zip", for example,
    // is missing from the result but does not spoil the other parts of the address.
    if (d.Peek() != strictjson::TokenKind::kString) {
      ELV_TRY(d.Raw());
      return Ok();
    }
    std::string s;
    ELV_TRY(readText(d, s));
    members.emplace_back(std::string(name), std::move(s));
    return Ok();
  });
  if (!st || !d.End()) return std::nullopt;
  return members;
}

// Gives an empty string for a missing name, so callers can't tell a missing member from an empty
// one.
std::string memberOf(const std::vector<std::pair<std::string, std::string>>& members, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : members) {
    if (n == name) out = v;  // a repeated name: the last one counts
  }
  return out;
}

// (kind, text) of a field's value object: the first member, in its order, that yields a text.
std::pair<std::string, std::string> opFieldText(const opField& f) {
  for (const auto& [name, raw] : f.value) {
    if (name == "date") {
      auto v = rawInt(raw);
      // Zero counts as no date. A zero or a value that is no whole number moves on to the next
      // member instead of printing January 1, 1970.
      if (v && *v != 0) return {name, dateText(*v)};
      continue;
    }
    if (name == "monthYear") {
      auto v = rawInt(raw);
      if (!v || *v <= 0) continue;
      char buf[48];
      // The last two decimal digits are the month and the rest is the year: 202312 % 100 = 12 and
      // 202312 / 100 = 2023, giving "12/2023". As the value is positive, the text has at most 20
      // characters and fits the buffer.
      std::snprintf(buf, sizeof buf, "%02lld/%lld", static_cast<long long>(*v % 100),
                    static_cast<long long>(*v / 100));
      return {name, buf};
    }
    if (name == "email") {
      // The address comes either as plain text or as an object. An object without "email_address"
      // ends the search with an empty text, and opSectionField then drops the field.
      if (auto t = rawText(raw)) return {name, std::move(*t)};
      if (auto o = rawObject(raw)) return {name, memberOf(*o, "email_address")};
      continue;
    }
    if (name == "address") {
      auto o = rawObject(raw);
      if (!o) continue;
      std::string out;
      for (std::string_view part : {"street", "city", "state", "zip", "country"}) {
        std::string v = memberOf(*o, part);
        std::string_view t = TrimSpace(v);
        // Blank parts are left out together with their separator. Without a state the result reads
        // "1 Main St, Springfield, 12345, us", with no double comma.
        if (t.empty()) continue;
        if (!out.empty()) out += ", ";
        out += t;
      }
      return {name, out};
    }
    // Kinds without a rule of their own, "totp", "concealed" and "string" among them, count if
    // their value is a JSON string.
    if (auto t = rawText(raw)) return {name, std::move(*t)};
  }
  return {"", ""};
}

// ---- One item ------------------------------------------------------------------------------------

void opLoginFields(Item& item, const std::vector<opLoginField>& fields) {
  // The roles are chosen in two passes: explicit designations first, then guesses among the
  // undesignated fields for whatever role is still open. The pointers refer into fields, which
  // does not change here, and they later tell which fields have been used.
  const opLoginField* user = nullptr;
  const opLoginField* pass = nullptr;
  for (const auto& f : fields) {
    const std::string d = mapping::Lower(f.designation);
    if (!user && d == "username") user = &f;
    if (!pass && d == "password") pass = &f;
  }
  for (const auto& f : fields) {
    // An empty field can't take a role by guessing, and a field with a designation is not
    // reinterpreted as something else.
    if (f.value.empty() || !f.designation.empty()) continue;
    const std::string s = mapping::Lower(f.name + " " + f.id);
    if (!pass && f.fieldType == "P") {
      pass = &f;
    } else if (!user && (f.fieldType == "E" || (f.fieldType == "T" && containsAny(s, {"user", "email", "login"})))) {
      user = &f;
    }
  }
  if (user) item.username = user->value;
  if (pass) {
    // The password from the item's details may already be stored here. It is zeroed before it is
    // replaced, because assigning a new string does not guarantee that the old bytes are
    // overwritten.
    WipeString(item.password);
    item.password = pass->value;
  }
  for (const auto& f : fields) {
    // The fields that took a role are recognised by address, not by content, so an undesignated
    // field with the same text as the user name is still kept as an extra.
    if (&f == user || &f == pass || !f.designation.empty()) continue;
    static constexpr std::string_view types[] = {"A", "E", "N", "P", "T", "U"};
    if (std::find(std::begin(types), std::end(types), f.fieldType) == std::end(types)) continue;
    addExtra(item, f.name.empty() ? f.id : f.name, f.value);
  }
}

void opSectionField(Item& item, std::string_view sectionTitle, const opField& field, bool fromSections) {
  // The text may be a secret, so the guard below holds a reference to it and zeroes it on each
  // return path. Code added here should not move text into another string without thinking of that
  // guard.
  auto [kind, text] = opFieldText(field);
  struct Wiper {
    std::string& s;
    ~Wiper() { WipeString(s); }
  } wiper{text};
  if (TrimSpace(text).empty()) return;
  // One-time codes are handled before the labels and the category rule, so a plain login gets its
  // code from a section too.
  if (kind == "totp") {
    setTOTP(item, text);
    return;
  }
  // Takes the most specific name there is: the field's title, then the section's title, then the
  // field's id.
  std::string_view label = !field.title.empty() ? std::string_view(field.title)
                           : !sectionTitle.empty() ? sectionTitle
                                                   : std::string_view(field.id);
  if (fromSections) {
    const std::string s = mapping::Lower(field.id + " " + field.title);
    // The role must still be empty, so the values from the login fields, which are filled in
    // first, keep precedence. A second match falls through and is kept as an extra.
    if (item.username.empty() && (kind == "string" || kind == "email") &&
        containsAny(s, {"username", "user name"})) {
      item.username = text;
      return;
    }
    if (item.password.empty() && kind == "concealed" && containsAny(s, {"password", "credential"})) {
      item.password = text;
      return;
    }
    // A "url" value is accepted whatever its label, while a "string" needs a hint in its id or
    // title. Once a website is set, further matches become extras.
    if (item.websites.empty() && (kind == "url" || (kind == "string" && containsAny(s, {"url", "hostname", "server"})))) {
      addWebsite(item, text);
      return;
    }
  }
  addExtra(item, label, text);
}

// Decides first whether the item is imported at all and then fills it in order of precedence. A
// skipped item is still reported to the builder, which does the counting.
Status onePasswordItem(builder& b, const opItem& it, std::string_view vaultName) {
  const std::string state = mapping::Lower(it.state);
  if (state == "deleted" || state == "trashed") return b.skip(kSkipTrashed);
  // The state is tested before the trashed flag, so an item that is both archived and flagged as
  // trashed counts as archived.
  if (state == "archived") return b.skip(kSkipArchived);
  if (it.trashed) return b.skip(kSkipTrashed);
  const Category cat = byUuid(it.categoryUuid);
  if (cat.skip >= 0) return b.skip(cat.skip);

  Item item;
  item.kind = cat.kind;
  item.group.assign(vaultName);
  item.title = it.title;
  item.notes = it.notesPlain;
  for (const auto& u : it.urls) addWebsite(item, u);
  addWebsite(item, it.url);
  // This must come before opLoginFields, which replaces it when it finds a password field. The
  // value from the details thus serves as the fallback.
  item.password = it.password;
  opLoginFields(item, it.loginFields);
  // The sections come last because they fill roles that are still empty and must see what the
  // login fields have set.
  for (const auto& section : it.sections) {
    for (const auto& field : section.fields) opSectionField(item, section.title, field, cat.fromSections);
  }
  std::string tags;
  for (const auto& t : it.tags) {
    if (!tags.empty()) tags += ", ";
    tags += t;
  }
  addExtra(item, "Tags", tags);
  return b.add(std::move(item));
}

// Turns a decoding error into the export error for damaged data and keeps the cause in its detail.
Error damaged(const Error& cause) { return ExportError(kErrDamaged, "1Password", "export.data: " + reasonOf(cause)); }

}  // namespace

// Walks accounts, vaults and items in one pass and gives what it finds to a single builder, so the
// items of different accounts and vaults land in one result. text must stay valid until this
// returns, because the section values are views.
Result<ExportResult> parse1Password(std::string_view text) {
  builder b(k1PasswordPUX, "vault");
  Decoder d(text, exportJSONOptions());
  // Vaults are read one at a time and their items handed over as soon as the vault is whole (its
  // name may follow its items).
  auto st = d.Object([&](std::string_view m) -> Status {
    if (m != "accounts") return d.Unknown(m);
    if (skipNull(d)) return Ok();
    return d.Array([&]() -> Status {
      return d.Object([&](std::string_view am) -> Status {
        if (am != "vaults") return d.Unknown(am);
        if (skipNull(d)) return Ok();
        return d.Array([&]() -> Status {
          std::string name;
          std::vector<opEntry> entries;
          ELV_TRY(d.Object([&](std::string_view vm) -> Status {
            if (vm == "attrs") {
              return d.Object([&](std::string_view atm) -> Status {
                if (atm == "name") return readText(d, name);
                return d.Unknown(atm);
              });
            }
            if (vm == "items") {
              if (skipNull(d)) return Ok();
              return d.Array([&]() -> Status {
                entries.emplace_back();
                // The entry is decoded in place. The reference stays valid because the vector does
                // not grow until this call is over, and a half-read item is wiped along with the
                // vector if decoding fails.
                return decodeEntry(d, entries.back());
              });
            }
            return d.Unknown(vm);
          }));
          for (const auto& e : entries) {
            if (!e.item && e.file && e.own.categoryUuid.empty()) continue;  // a file attachment
            // A nested item wins over the entry's own members. An entry with neither still gets
            // here with an empty category and is counted as skipped.
            ELV_TRY(onePasswordItem(b, e.item ? *e.item : e.own, name));
          }
          return Ok();
        });
      });
    });
  });
  // Refuses content after the closing brace. It runs only after a successful read, so an earlier
  // error is not overwritten.
  if (st) st = d.End();
  if (!st) {
    // An error that is already an export error keeps its kind; others are reported as a damaged
    // export.
    if (Is(st.error(), ErrExport)) return Fail(std::move(st).error());
    return Fail(damaged(st.error()));
  }
  return b.take();
}

// Checks the archive's directory before decompressing anything: number of members, spreadsheet
// names, declared sizes. Then it reads the one data member. The archive is not closed here and
// stays with the caller.
Result<ExportResult> parseZip(zip* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) return Fail(ExportError(kErrDamaged, {}, "zip: no directory"));
  if (static_cast<std::uint64_t>(n) > kMaxArchiveMembers) {
    return Fail(ExportError(kErrTooLarge, {}, "zip: " + std::to_string(n) + " members"));
  }
  std::optional<zip_uint64_t> data;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string name(raw);
    // Some archives separate folders with backslashes. After this, "a\export.data" is matched as
    // "a/export.data".
    std::replace(name.begin(), name.end(), '\\', '/');
    // One of these names is enough to refuse the archive as a spreadsheet, even if it also has an
    // "export.data".
    if (name == "xl/workbook.xml" || name == "xl/workbook.bin" || name == "content.xml") {
      return Fail(ExportError(kErrSpreadsheet));
    }
    // The member at the root wins wherever it stands in the directory and replaces a nested one
    // found earlier. Without it, the first nested one is used.
    if (name == "export.data") {
      data = static_cast<zip_uint64_t>(i);
    } else if (!data && name.ends_with("/export.data")) {
      data = static_cast<zip_uint64_t>(i);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      // The sum stops at one above the limit. Both operands are therefore small enough that adding
      // them can't wrap around, and once the limit is passed, later members can't bring the sum
      // back under it.
      declared = st.size > kMaxArchiveExpandedBytes ? kMaxArchiveExpandedBytes + 1
                                                     : std::min(declared + st.size, kMaxArchiveExpandedBytes + 1);
    }
  }
  if (!data) return Fail(ExportError(kErrUnknownContent, {}, "zip without export.data"));
  if (declared > kMaxArchiveExpandedBytes) {
    return Fail(ExportError(kErrTooLarge, {}, "zip: members declare more than the limit"));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // An early refusal based on what the archive declares. The declared size can be false, so the
  // loop below enforces the same limit on the bytes it really gets.
  if (zip_stat_index(za, *data, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > kMaxExportDataBytes) {
    return Fail(ExportError(kErrTooLarge, {}, "export.data declares " + std::to_string(st.size) + " bytes"));
  }

  zip_file_t* f = zip_fopen_index(za, *data, 0);
  if (f == nullptr) return Fail(ExportError(kErrDamaged, "1Password", std::string("export.data: ") + zip_strerror(za)));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  // Grown as it fills, never sized from what the archive declares; zeroed on every way out.
  sheet::FileBuffer buf;
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got > kMaxExportDataBytes) break;
      // Starts with 65536 bytes and doubles from there, up to one byte over the limit. That extra
      // byte tells a member of exactly the limit, which is accepted, from a longer one.
      const auto next = static_cast<std::size_t>(
          std::min<std::uint64_t>(kMaxExportDataBytes + 1, std::max<std::uint64_t>(got * 2, 1 << 16)));
      if (!buf.Resize(next)) return Fail(ExportError(kErrReadFailed, {}, "out of memory"));
    }
    // A call may deliver fewer bytes than asked for, so the loop goes on until it gets 0. Reading
    // to the end also brings out a checksum mismatch, which arrives as a negative result.
    zip_int64_t r = zip_fread(f, buf.data() + got, buf.size() - got);
    if (r < 0) return Fail(ExportError(kErrDamaged, "1Password", std::string("export.data: ") + zip_file_strerror(f)));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > kMaxExportDataBytes) return Fail(ExportError(kErrTooLarge, {}, "export.data is larger than the limit"));
  // The view points into buf, which is zeroed when this function returns, so parsing has to be
  // finished by then.
  return parse1Password(std::string_view(buf.data(), got));
}

Result<ExportResult> parseOnePasswordCSV(const csvTable& table) {
  // The order of the names decides, not the order of the columns: with both "url" and "website"
  // present, "url" takes the role and the other column is kept as an extra. -1 means that the role
  // has no column.
  auto roleColumn = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (int c = table.column(n); c >= 0) return c;
    }
    return -1;
  };
  const int title = roleColumn({"title"});
  const int websites = roleColumn({"url", "urls", "website", "websites", "login url"});
  const int password = roleColumn({"password"});
  const int username = roleColumn({"username", "user name", "login username"});
  const int otp = roleColumn({"otpauth", "one-time password", "one time password", "totp", "otp"});
  const int notes = roleColumn({"notes", "notesplain", "note"});
  const int tags = roleColumn({"tags"});
  const int archived = roleColumn({"archived"});
  // This column is looked up but its cells are not read. Being listed among the roles keeps it
  // from turning up as an extra.
  const int favorite = roleColumn({"favorite"});
  const int vaultCol = roleColumn({"vault"});
  const int category = roleColumn({"type", "category"});
  const int roles[] = {title, websites, password, username, otp, notes, tags, archived, favorite, vaultCol, category};
  // Roles without a column put -1 in the list. That does no harm, because the columns asked about
  // start at 0.
  auto isRole = [&](int c) { return std::find(std::begin(roles), std::end(roles), c) != std::end(roles); };

  builder b(k1PasswordCSV, "vault");
  for (const auto& row : table.rows) {
    // Comes before the category, so an archived bank account is counted as archived.
    if (isTrue(cellAt(row, archived))) {
      ELV_TRY(b.skip(kSkipArchived));
      continue;
    }
    Item item;
    if (category >= 0) {
      auto [kind, skip] = onePasswordCategoryByName(cellAt(row, category));
      if (skip >= 0) {
        ELV_TRY(b.skip(skip));
        continue;
      }
      item.kind = kind;
    }
    item.group.assign(cellAt(row, vaultCol));
    item.title.assign(cellAt(row, title));
    item.notes.assign(cellAt(row, notes));
    for (const auto& site : mapping::SplitWebsites(cellAt(row, websites))) addWebsite(item, site);
    item.username.assign(cellAt(row, username));
    item.password.assign(cellAt(row, password));
    setTOTP(item, cellAt(row, otp));
    addExtra(item, "Tags", cellAt(row, tags));
    for (std::size_t c = 0; c < table.header.size(); ++c) {
      // Columns without a role are kept as extras under their own labels, so data from unfamiliar
      // columns is not lost.
      if (isRole(static_cast<int>(c))) continue;
      addExtra(item, table.labels[c], cellAt(row, static_cast<int>(c)));
    }
    ELV_TRY(b.add(std::move(item)));
  }
  return b.take();
}

}  // namespace elvarin::pmimport
