// What the updater's tests run against: a local HTTPS update server (Node's https module with
// a certificate made by openssl req and a test certificate authority), minisign key pairs made
// by Debian's minisign, and install archives made by Debian's zip.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace elvarin::testing {

// Runs the program with its arguments and answers its standard output; "" and a test failure
// when it does not exit with status 0.
std::string RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "https://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path) const;
  // The folder whose files the server hands out under /files/ (and the other file routes).
  const std::filesystem::path& Folder() const { return dir_.path(); }
  void Put(const std::string& name, std::string_view content) const;
  // The certificate authority that signed the server's certificate.
  std::string CAFile() const { return (ca_.path() / "ca.pem").string(); }
  // Each request so far: path, user agent and accept header, tab-separated.
  std::vector<std::string> Requests() const;
  int Port() const { return port_; }

 private:
  TempDir ca_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A minisign key pair without a password.
class SigningKey {
 public:
  SigningKey();
  // The public key as the updater takes it: standard base64 of the key file and a line feed.
  std::string PublicKeyText() const;
  // Signs the file with the trusted comment; answers the signature file as standard base64.
  std::string Sign(const std::filesystem::path& file, const std::string& trustedComment, bool legacy = false) const;
  std::filesystem::path PublicKeyFile() const { return dir_ / "key.pub"; }

 private:
  TempDir dir_;
};

std::string Base64(std::string_view data);

}  // namespace elvarin::testing
