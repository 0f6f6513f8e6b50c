/*
 * Turns the places it is given into suggestions for a backup folder, and names a chosen folder by
 * the place that holds it. DescribeIn resolves the folder and the places first, so links drop out,
 * then lets Within test containment; JoinLabel builds the labels both there and in the
 * suggestions. BackupFolderSuggestions keeps repeats, so DedupePlaces has to run before it where
 * they matter.
 */
#include "core/backup/folders.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "core/backup/backup_files.h"

namespace elvarin::backup {
namespace {

// The views point into cleaned, so the string behind it must outlive the result. Empty and "."
// elements are dropped: "/a/./b" gives a and b, while "/" and "." give none.
std::vector<std::string_view> elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && cleaned[i] == '/') ++i;
    std::size_t j = i;
    while (j < cleaned.size() && cleaned[j] != '/') ++j;
    if (j > i && cleaned.substr(i, j - i) != ".") out.push_back(cleaned.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string JoinLabel(std::string_view first, std::string_view rest) {
  if (first.empty()) return std::string(rest);
  if (rest.empty()) return std::string(first);
  std::string out(first);
  if (out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

std::optional<std::string> Within(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == t) return std::string(".");
  bool bAbs = b.starts_with('/'), tAbs = t.starts_with('/');
  if (bAbs != tAbs) return std::nullopt;
  auto be = elements(b), te = elements(t);
  // Comparing the counts first keeps te[i] in range below. Whole elements are matched, so /data
  // does not hold /database.
  if (be.size() > te.size()) return std::nullopt;
  for (std::size_t i = 0; i < be.size(); ++i) {
    // A relative base that climbs out cannot be related to anything below it.
    if (be[i] == ".." || be[i] != te[i]) return std::nullopt;
  }
  std::string rel;
  for (std::size_t i = be.size(); i < te.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(te[i]);
  }
  if (rel.empty()) return std::string(".");
  // Base "." has no elements to match, so a target such as "../x" gets this far although it lies
  // outside.
  if (rel == ".." || rel.starts_with("../")) return std::nullopt;
  return rel;
}

std::string Resolved(std::string_view path) {
  std::string p(path);
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

std::vector<Place> DedupePlaces(const std::vector<Place>& places) {
  std::vector<Place> out;
  std::set<std::string> seen;
  for (const auto& p : places) {
    if (seen.insert(Resolved(p.path)).second) out.push_back(p);
  }
  return out;
}

std::vector<FolderSuggestion> BackupFolderSuggestions(const std::vector<Place>& places) {
  std::vector<Place> sorted = places;
  std::stable_partition(sorted.begin(), sorted.end(), [](const Place& p) { return p.kind == kCloud; });
  std::vector<FolderSuggestion> out;
  out.reserve(sorted.size());
  for (auto& p : sorted) out.push_back({p.name, p.path, p.kind, JoinLabel(p.short_name, "Elvarin")});
  return out;
}

FolderDescription DescribeIn(std::string_view path, std::string_view home, const std::vector<Place>& places) {
  std::string p = Resolved(path);
  const Place* best = nullptr;
  std::string bestRel;
  for (const auto& place : places) {
    auto rel = Within(Resolved(place.path), p);
    if (!rel) continue;
    // Of nested places the one with the longer path wins; at equal length the earlier one stays.
    if (best == nullptr || place.path.size() > best->path.size()) {
      best = &place;
      bestRel = *rel;
    }
  }
  if (best != nullptr) {
    std::string label = bestRel == "." ? best->short_name : JoinLabel(best->short_name, bestRel);
    return {label, best->kind};
  }
  if (!home.empty()) {
    auto rel = Within(Resolved(home), p);
    // The home folder itself would get "." as its label, so it falls through to its full path.
    if (rel && *rel != ".") return {*rel, std::string(kComputer)};
  }
  return {p, std::string(kComputer)};
}

}  // namespace elvarin::backup
