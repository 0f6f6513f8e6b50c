/*
 * Runs child processes for the updater's tests: one-shot tools whose output is collected, and a
 * Node server that lives as long as its object. Both go through spawn, which hands back a pid and
 * the read end of a pipe. UpdateServer first makes a certificate authority and a server
 * certificate, then starts node with them and learns the port from its first output line, so URL
 * gives a usable address only after that. Put and Requests talk to the server through files in the
 * folder it was given.
 */
#include "tests/update/update_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "core/base/bytes.h"

extern char** environ;

namespace elvarin::testing {

namespace {

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged
// until the spawn call returns.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program with its standard output on a pipe and its error stream into errFile
// (the null device when empty); answers the pid and the read end.
std::pair<pid_t, int> spawn(std::vector<std::string> args, const std::filesystem::path& cwd,
                            const std::string& errFile = "") {
  int out[2];
  // Close-on-exec keeps the child from inheriting both pipe ends; the copy made by dup2 on
  // descriptor 1 lacks the flag and survives.
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto argv = argvOf(args);
  pid_t pid = -1;
  // Returns an error number instead of setting errno, and looks up a name without a slash in PATH.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {-1, -1};
  }
  return {pid, out[0]};
}

}  // namespace

std::string RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  TempDir errDir;
  std::string errFile = (errDir / "stderr").string();
  auto [pid, fd] = spawn(argv, cwd, errFile);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return "";
  }
  std::string out;
  // The pipe is drained before waitpid, since a child that fills it would block and never exit.
  // The error stream goes to a file, so there is no second pipe to drain.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too, and the output read so far is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << "failed: " << cmd << "\n" << ReadFile(errFile);
    return "";
  }
  return out;
}

UpdateServer::UpdateServer() {
  auto ca = ca_.path();
  // A certificate authority made by openssl req, and the server's certificate for 127.0.0.1.
  RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (ca / "ca.key").string(), "-out", (ca / "ca.pem").string(), "-days", "2", "-subj",
       "/CN=Elvarin Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (ca / "server.key").string(), "-out", (ca / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  // The address is listed as an IP entry because TLS clients match a numeric host against that,
  // not against a DNS name.
  WriteFile(ca / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  RunProgram({"openssl", "x509", "-req", "-in", (ca / "server.csr").string(), "-CA", (ca / "ca.pem").string(), "-CAkey",
       (ca / "ca.key").string(), "-CAcreateserial", "-out", (ca / "server.pem").string(), "-days", "2", "-extfile",
       (ca / "server.ext").string()});

  auto [pid, fd] = spawn({"node", (SourceDir() / "tests/update/update_server.js").string(), dir_.path().string(),
                          (ca / "server.pem").string(), (ca / "server.key").string()},
                         {});
  pid_ = pid;
  if (pid < 0) {
    ADD_FAILURE() << "cannot start node";
    return;
  }
  // Blocks until node prints a full line or closes its output: "listening 40123" sets port_ to
  // 40123, while an early exit leaves the line empty and fails the test.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fd);
  if (std::sscanf(line.c_str(), "listening %d", &port_) != 1) ADD_FAILURE() << "update server: " << line;
}

UpdateServer::~UpdateServer() {
  // After a failed start pid_ is still -1, and kill with -1 would signal every process the user
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Reaps node before the members' destructors run, so it has ended by the time its folders go.
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string UpdateServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::Put(const std::string& name, std::string_view content) const { WriteFile(dir_ / name, content); }

std::vector<std::string> UpdateServer::Requests() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

SigningKey::SigningKey() {
  // With -W the secret key has no password, so signing never stops to prompt.
  RunProgram({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string SigningKey::PublicKeyText() const { return Base64(ReadFile(dir_ / "key.pub")) + "\n"; }

// Each call writes the same out.minisig, so the result is read back at once.
std::string SigningKey::Sign(const std::filesystem::path& file, const std::string& trustedComment, bool legacy) const {
  std::vector<std::string> args = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", (dir_ / "out.minisig").string(), "-t", trustedComment};
  if (legacy) args.push_back("-l");
  RunProgram(args);
  return Base64(ReadFile(dir_ / "out.minisig"));
}

std::string Base64(std::string_view data) { return Base64Encode(AsBytes(data)); }

}  // namespace elvarin::testing
