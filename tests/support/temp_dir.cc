/*
 * Gives tests a folder of their own that goes away with its object, plus small helpers to find
 * folders and to read and write whole files as bytes. Clean-up ignores errors, so a folder that
 * cannot be removed does not end the test program.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace elvarin::testing {

TempDir::TempDir() {
  std::string base = (std::filesystem::temp_directory_path() / "elvarin-test-XXXXXX").string();
  // mkdtemp replaces the six Xs in place, so base holds the real name afterwards.
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, so that read-only test folders can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before increment steps into a folder, which needs read and search rights on it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path DataDir() {
  const char* d = getenv("ELVARIN_DATA_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path();
}

std::filesystem::path SourceDir() {
#ifdef ELVARIN_SOURCE_DIR
  return ELVARIN_SOURCE_DIR;
#else
  const char* d = getenv("ELVARIN_SOURCE_DIR");
  return d ? d : ".";
#endif
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string, like an empty file.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace elvarin::testing
