// A stand-in for the system's biometric facility in tests. Keys are RSA-2048 keys that sign
// with RSASSA-PKCS1-v1_5 over SHA-256, as the system's key credentials do, so the same key
// gives the same signature for the same challenge and a replaced key gives another.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/biometric/hello.h"

namespace elvarin::platform::biometric {

class FakeHello final : public Hello {
 public:
  FakeHello();
  ~FakeHello() override;

  bool Present() override { return true; }
  Result<bool> Supported() override;
  Result<std::unique_ptr<Key>> Credential(std::string_view name, bool create) override;
  Status Remove(std::string_view name) override;

  // Scripted behaviour.
  bool supported = true;
  std::string supportError;   // when set, the support check fails with this text
  int createStatus = kSuccess;  // the status the system answers a request to create a key
  int signStatus = kSuccess;    // the status the system answers a signature request
  std::size_t truncateSignature = 0;  // when set, signatures are cut to this many bytes

  int supportChecks = 0;
  int prompts = 0;  // create and sign requests that asked the user

  bool HasKey(std::string_view name);
  // Makes a new key under the name, as re-enrolling would.
  void ReplaceKey(std::string_view name);

  struct Keys;

 private:
  std::shared_ptr<Keys> keys_;
};

}  // namespace elvarin::platform::biometric
