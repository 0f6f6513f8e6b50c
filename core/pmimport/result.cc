/*
 * Turns the outcome of reading a Bitwarden or 1Password export into counts, a group list and
 * sentences for the user. A result holds the imported items and one count per skip reason, and its
 * counting methods work both out afresh on every call. Wiping runs from the result down into each
 * item. Failures take a separate path: ExportError stores the kind as the error's code beside its
 * sentence, and ExportErrorKindOf reads that code back. The text tables are indexed by kind or
 * reason number, so their order must match those numbers.
 */
#include <algorithm>
#include <map>

#include "core/pmimport/internal.h"
#include "core/pmimport/pmimport.h"
#include "core/vault/text.h"

namespace elvarin::pmimport {
namespace {

// The user's sentence per error kind; kind 10 has two (with and without a source).
constexpr const char* kErrorTexts[] = {
    "Elvarin can’t find that file. It may have been moved, renamed or deleted. Please choose it again.",
    "Elvarin isn’t allowed to read that file. Check that you can open it yourself, then try again.",
    "That isn’t a file. Please choose the file you exported.",
    "This file is too large for Elvarin to read (the limit is 100 MB). Please check that you chose the file you exported.",
    "This file has more than %d items, which is more than Elvarin can import at once.",
    "This Bitwarden export is encrypted, so Elvarin can’t read it. Please export your vault from Bitwarden again, and this time choose “.json” as the file format, not “.json (Encrypted)”. Then choose the new file here. Nothing has been changed in Bitwarden or in Elvarin.",
    "This Bitwarden export is protected with a password, so Elvarin can’t read it. Please export your vault from Bitwarden again, and this time choose “.json” as the file format, not “.json (Encrypted)”. Then choose the new file here. Nothing has been changed in Bitwarden or in Elvarin.",
    "This file comes from an older version of 1Password (it’s a “.1pif” file), which Elvarin can’t read. Please export again from 1Password 8 and choose “1PUX” as the file format. Then choose the new file here.",
    "This looks like a spreadsheet, not an export from Bitwarden or 1Password. To bring in logins from a spreadsheet, close this window and choose “Import from a spreadsheet” instead.",
    "Elvarin can’t tell what’s in this file, so it can’t import it. Please choose the file you exported from Bitwarden (its name ends in “.json” or “.csv”) or from 1Password (its name ends in “.1pux” or “.csv”).",
    "This %s export looks damaged, so Elvarin can’t read it. Please export your logins from %s again and choose the new file.",
    "This file looks damaged, so Elvarin can’t read it. Please export your logins again and choose the new file.",
    "Elvarin couldn’t read that file. Please try again. If it still doesn’t work, copy the file to your Desktop and choose it from there.",
};

struct Noun {
  const char* one;
  const char* many;
};
// Indexed directly by skip reasons 0 to 7. SkipSentences puts a count in front, so the entries
// carry no article.
constexpr Noun kNouns[8] = {
    {"payment card", "payment cards"},
    {"identity", "identities"},
    {"document", "documents"},
    {"bank account", "bank accounts"},
    {"passport or other ID", "passports and other IDs"},
    {"SSH key", "SSH keys"},
    {"crypto wallet", "crypto wallets"},
    {"other item", "other items"},
};

struct Clause {
  const char* one;
  const char* many;
};
// Covers the skip reasons from 8 on, at index reason minus 8: reason 9 takes entry 1, the Trash.
// Each entry ends its sentence, full stop included.
constexpr Clause kClauses[4] = {
    {"it’s in 1Password’s Archive.", "they’re in 1Password’s Archive."},
    {"it’s in the Trash.", "they’re in the Trash."},
    {"it’s empty.", "they’re empty."},
    {"it’s too long for Elvarin (for example, notes over 50,000 characters).",
     "they’re too long for Elvarin (for example, notes over 50,000 characters)."},
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the loop
// would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "a", "a and b", "a, b and c".
std::string joinList(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // With three parts, i = 1 puts a comma before the second and i = 2 puts "and" before the last.
    // A single part gets no separator.
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

// Any format other than the two 1Password ones, even an empty one, yields Bitwarden.
std::string_view Source(std::string_view format) {
  if (format == k1PasswordPUX || format == k1PasswordCSV) return "1Password";
  return "Bitwarden";
}

// Here the fallback is the 1Password CSV text, unlike in Source, so pass only one of the four
// known formats.
std::string_view Description(std::string_view format) {
  if (format == kBitwardenJSON) return "Bitwarden export (.json)";
  if (format == kBitwardenCSV) return "Bitwarden export (.csv)";
  if (format == k1PasswordPUX) return "1Password export (.1pux)";
  return "1Password export (.csv)";
}

// ---- Items and results -------------------------------------------------------------------------

std::string Item::String() const { return "Item{" + Credential::String() + ", group: " + vault::text::Quote(group) + "}"; }

// Clearing has_totp also takes a wiped item out of TOTPCount.
void Item::Wipe() {
  Credential::Wipe();
  WipeString(group);
  has_totp = false;
}

ExportResult& ExportResult::operator=(ExportResult&& other) noexcept {
  if (this != &other) {
    // The old items are wiped first, because the vector's move assignment would release their
    // strings without overwriting them. The self check above matters for the same reason: wiping
    // would destroy the very items about to be moved.
    Wipe();
    format = std::move(other.format);
    group_word = std::move(other.group_word);
    items = std::move(other.items);
    // The skip counts are copied, so the source keeps its own.
    skipped = other.skipped;
  }
  return *this;
}

// Items are wiped before clear, which merely destroys them. The format, the group word and the
// skip counts stay, so Skipped and SkipSentences still answer afterwards.
void ExportResult::Wipe() {
  for (auto& item : items) item.Wipe();
  items.clear();
}

std::int64_t ExportResult::Count(int kind) const {
  return std::count_if(items.begin(), items.end(), [&](const Item& i) { return i.kind == kind; });
}

std::int64_t ExportResult::TOTPCount() const {
  return std::count_if(items.begin(), items.end(), [](const Item& i) { return i.has_totp; });
}

std::int64_t ExportResult::Skipped() const {
  std::int64_t n = 0;
  for (auto c : skipped) n += c;
  return n;
}

std::int64_t ExportResult::SkipCount(int reason) const {
  // A reason outside the table counts as 0 rather than indexing past the array.
  return reason >= 0 && reason < kSkipReasons ? skipped[static_cast<std::size_t>(reason)] : 0;
}

std::vector<Group> ExportResult::Groups() const {
  std::map<std::string_view, std::int64_t> counts;  // ordered: the group names come from the file
  for (const auto& item : items) {
    // The map's keys are views into the items' own strings, valid because this const method leaves
    // items alone. Names are copied before they are returned. Items without a group are not
    // counted.
    if (!item.group.empty()) ++counts[item.group];
  }
  struct Sorted {
    std::string lowered;
    Group group;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(counts.size());
  // The sort key is computed once per name here, not in every comparison.
  for (const auto& [name, count] : counts) sorted.push_back({mapping::Lower(name), {std::string(name), count}});
  std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (a.lowered != b.lowered) return a.lowered < b.lowered;
    // Names with the same sort key remain separate groups; comparing the exact names gives them a
    // fixed order.
    return a.group.name < b.group.name;
  });
  std::vector<Group> out;
  out.reserve(sorted.size());
  for (auto& s : sorted) out.push_back(std::move(s.group));
  return out;
}

std::vector<std::string> ExportResult::SkipSentences() const {
  std::vector<std::string> out;
  std::vector<std::string> phrases;
  // Despite its name this sums skipped items, not kinds, and decides between "was" and "were".
  std::int64_t kinds = 0;
  // Reasons 0 to 7 share one sentence. With 2 at reason 0 and 1 at reason 5 the phrases are "2
  // payment cards" and "1 SSH key", and the sum of 3 selects "were".
  for (int r = 0; r < 8; ++r) {
    const std::int64_t c = skipped[static_cast<std::size_t>(r)];
    if (c <= 0) continue;
    kinds += c;
    phrases.push_back(c == 1 ? std::string("1 ") + kNouns[r].one : std::to_string(c) + " " + kNouns[r].many);
  }
  if (!phrases.empty()) {
    out.push_back("Elvarin keeps only logins and notes, so " + joinList(phrases) + (kinds == 1 ? " was" : " were") +
                  " left out.");
  }
  // Each remaining reason with a positive count gets a sentence of its own, since the explanations
  // differ.
  for (int r = 8; r < kSkipReasons; ++r) {
    const std::int64_t c = skipped[static_cast<std::size_t>(r)];
    if (c <= 0) continue;
    const Clause& clause = kClauses[r - 8];
    if (c == 1) {
      out.push_back(std::string("1 item was left out because ") + clause.one);
    } else {
      out.push_back(std::to_string(c) + " items were left out because " + clause.many);
    }
  }
  return out;
}

// Gives only the format and the counts, so no item content reaches the text.
std::string ExportResult::String() const {
  return "Result{" + format + ", " + std::to_string(items.size()) + " items, " + std::to_string(Skipped()) +
         " skipped}";
}

// ---- Errors ------------------------------------------------------------------------------------

Error ExportError(int kind, std::string_view source, std::string detail) {
  std::string text;
  if (kind == kErrTooManyItems) {
    // Handled ahead of the general table lookup, because this text has a placeholder to fill.
    text = replaceAll(kErrorTexts[kErrTooManyItems], "%d", std::to_string(kMaxItems));
  } else if (kind == kErrDamaged) {
    // The source name appears twice in this text, hence replaceAll. Without a source, the next
    // entry avoids naming one.
    text = source.empty() ? kErrorTexts[kErrDamaged + 1] : replaceAll(kErrorTexts[kErrDamaged], "%s", source);
  } else if (kind >= 0 && kind < kErrDamaged) {
    text = kErrorTexts[kind];
  } else {
    // Negative and unknown kinds also end up here. The kind is reset so that the stored code
    // agrees with the sentence. The index is one higher than the kind because the damaged kind
    // occupies two entries.
    kind = kErrReadFailed;
    text = kErrorTexts[kErrReadFailed + 1];
  }
  return Error(ErrExport, std::move(text)).WithCode(kind).WithDetail(std::move(detail));
}

int ExportErrorKindOf(const Error& err) {
  const Error* e = Find(err, ErrExport);
  // -1 cannot be confused with a real kind, as ExportError stores none below 0.
  return e == nullptr ? -1 : static_cast<int>(e->code());
}

}  // namespace elvarin::pmimport
