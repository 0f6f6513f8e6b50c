// Code that must meet file modes as an ordinary user does. The tests run as root in CI, and root
// reads every file; so, as root, the code runs in a child process that has given up root for good
// for the user "nobody" (its own group, no supplementary groups). Otherwise it runs in this
// process, whose user is already an ordinary one. The files the code reads must be reachable by
// that user (a folder of mode 0755 in the temporary folder is). Call it only while the test
// process runs no other threads: the child is a fork of it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace elvarin::testing {

struct UnprivilegedRun {
  std::optional<std::string> answer;  // what the code returned, when it ran to its end
  std::string skip;                   // why it could not run without root's rights (skip the test)
  std::string failure;                // how it ended otherwise
};

UnprivilegedRun RunUnprivileged(const std::function<std::string()>& code);

// The answers of `read` (run as above) while the file has mode 0, then mode 0644: a file the
// user may not read, and the same file readable, so that a refusal is seen to come from its mode.
struct LockedAndOpen {
  std::string locked, open;
  std::string skip, failure;  // as in UnprivilegedRun
};
LockedAndOpen ReadLockedAndOpen(const std::string& file, const std::function<std::string()>& read);

}  // namespace elvarin::testing
