/*
 * Plays the biometric facility in memory: named RSA keys sit in a map behind a mutex, and public
 * fields script the answers. Credential finds or creates a key and returns a FakeKey that signs
 * with it. Each handle holds its own reference to the key, so one opened before Remove or
 * ReplaceKey goes on signing with the old key. It also holds a plain pointer to its FakeHello,
 * which must outlive it.
 */
#include "platform/biometric/fake_hello.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace elvarin::platform::biometric {

struct FakeHello::Keys {
  std::mutex mu;
  std::map<std::string, EVP_PKEY*, std::less<>> byName;
  // The map owns one reference to each key, apart from those held by open handles.
  ~Keys() {
    for (auto& [name, key] : byName) EVP_PKEY_free(key);
  }
};

namespace {

EVP_PKEY* newRsaKey() { return EVP_RSA_gen(2048); }

class FakeKey final : public Key {
 public:
  FakeKey(FakeHello* owner, EVP_PKEY* key) : owner_(owner), key_(key) { EVP_PKEY_up_ref(key_); }
  ~FakeKey() override { EVP_PKEY_free(key_); }

  Result<SecretBytes> SignRaw(ByteView data) override {
    // Counted before the scripted status is looked at, so a canceled signature counts as a prompt
    // too.
    ++owner_->prompts;
    if (owner_->signStatus != kSuccess) return Fail(StatusError(owner_->signStatus));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    SecretBytes sig(static_cast<std::size_t>(EVP_PKEY_get_size(key_)));
    // Goes in as the buffer's capacity and comes back as the signature's length.
    std::size_t len = sig.size();
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    // Freeing a null context does nothing, so this also serves a failed allocation.
    EVP_MD_CTX_free(ctx);
    if (!ok) return Fail(StatusError(kUnknownError));
    sig.Resize(len);
    if (owner_->truncateSignature != 0 && owner_->truncateSignature < len) sig.Resize(owner_->truncateSignature);
    return sig;
  }

 private:
  FakeHello* owner_;
  EVP_PKEY* key_;
};

}  // namespace

FakeHello::FakeHello() : keys_(std::make_shared<Keys>()) {}
FakeHello::~FakeHello() = default;

Result<bool> FakeHello::Supported() {
  ++supportChecks;
  if (!supportError.empty()) return Fail(ErrStatus, supportError);
  return supported;
}

Result<std::unique_ptr<Key>> FakeHello::Credential(std::string_view name, bool create) {
  std::lock_guard lock(keys_->mu);
  auto it = keys_->byName.find(name);
  if (it == keys_->byName.end()) {
    if (!create) return Fail(StatusError(kNotFound));
    // Reached only when a key is to be created; opening an existing one asks nothing.
    ++prompts;
    if (createStatus != kSuccess) return Fail(StatusError(createStatus));
    it = keys_->byName.emplace(std::string(name), newRsaKey()).first;
  }
  return std::unique_ptr<Key>(std::make_unique<FakeKey>(this, it->second));
}

Status FakeHello::Remove(std::string_view name) {
  std::lock_guard lock(keys_->mu);
  auto it = keys_->byName.find(name);
  if (it != keys_->byName.end()) {
    EVP_PKEY_free(it->second);
    keys_->byName.erase(it);
  }
  return Ok();
}

bool FakeHello::HasKey(std::string_view name) {
  std::lock_guard lock(keys_->mu);
  return keys_->byName.contains(name);
}

void FakeHello::ReplaceKey(std::string_view name) {
  std::lock_guard lock(keys_->mu);
  auto it = keys_->byName.find(name);
  if (it != keys_->byName.end()) {
    EVP_PKEY_free(it->second);
    it->second = newRsaKey();
  } else {
    keys_->byName.emplace(std::string(name), newRsaKey());
  }
}

}  // namespace elvarin::platform::biometric
