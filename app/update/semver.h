// Semantic versions as the update check reads them: three numbers and pre-release
// identifiers; build metadata is dropped. Precedence follows semver.org.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::app::update {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, none for a release

  // "1.2.3" or "1.2.3-rc.1".
  std::string String() const;
};

// One leading "v" is dropped and everything from the first "+" on is ignored. The core must be
// three decimal numbers without leading zeros that fit 64 bits. Each pre-release identifier
// must be non-empty and made only of ASCII letters, digits and "-": the version names folders
// on disk, so a "/", "." run or other character never reaches a file name.
std::optional<Semver> parseSemver(std::string_view text);

// -1, 0 or 1: numbers first; a release is above its pre-releases; identifiers pairwise, numeric
// ones (those that fit 64 bits) as numbers and below the others, the others byte by byte; when
// every pair is equal, fewer identifiers is less.
int compareSemver(const Semver& a, const Semver& b);

}  // namespace elvarin::app::update
