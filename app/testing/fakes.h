// Doubles for the core's tests: a secret store in memory with chosen answers, a sync engine
// that records the calls the core makes, and a clock the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/secrets/store.h"
#include "app/sync.h"

namespace elvarin::app::testing {

// The mutex lets a test change items and errors while a core uses the store from another thread.
class FakeSecretStore : public SecretStore {
 public:
  Status Delete(std::string_view account) override {
    std::lock_guard lock(mu_);
    // Deleting an account that has no item also succeeds.
    items_.erase(std::string(account));
    return Ok();
  }
  Result<SecretString> Get(std::string_view account, bool allowPrompt) override {
    std::lock_guard lock(mu_);
    ++gets_;
    last_allow_prompt_ = allowPrompt;
    // A set error wins over a stored item, and the item stays, so it can be read again once the
    // error is cleared.
    if (get_error_) return Fail(*get_error_);
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return Fail(Error(ErrSecretKeyNotFound, kSecretKeyNotFoundText));
    return SecretString(std::string_view(it->second));
  }
  std::string Name() override { return "keyring"; }
  Status Put(std::string_view account, std::string_view text) override {
    std::lock_guard lock(mu_);
    // Returns before the write, so a failed Put keeps the previous text.
    if (put_error_) return Fail(*put_error_);
    items_[std::string(account)] = std::string(text);
    return Ok();
  }

  // The error applies to each later Get until this is called with nullopt.
  void SetGetError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    get_error_ = std::move(e);
  }
  void SetPutError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    put_error_ = std::move(e);
  }
  // Looks past the chosen errors, so a test can check what is stored even while Get is set to
  // fail.
  std::optional<std::string> Item(const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void SetItem(const std::string& account, std::string text) {
    std::lock_guard lock(mu_);
    items_[account] = std::move(text);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::optional<Error> get_error_, put_error_;
  int gets_ = 0;
  bool last_allow_prompt_ = false;
};

// Calls not overridden here behave as in NullSync. The counters are atomic and the share maps are
// guarded by mu_, so the test may read or change them while core threads run.
class RecordingSync : public NullSync {
 public:
  void noteEditLocked() override { ++notes; }
  void kick() override { ++kicks; }
  // Returns a copy, so a later Share does not alter a map already handed out.
  std::map<std::string, ShareRef> sharedVaults() override {
    std::lock_guard lock(mu_);
    return shared_;
  }
  std::string lockHint() override { return ""; }
  // Only available follows the argument; the rest keeps the defaults of SyncView, unlike the real
  // engine's status and device list.
  SyncView viewLocked(bool withKey) override {
    SyncView v;
    v.available = withKey;
    return v;
  }
  bool removedHere() override { return removed.load(); }

  std::map<std::string, std::string> shareLabels() override {
    std::lock_guard lock(mu_);
    return labels_;
  }

  // Share("v1", role) stores the reference "share-v1". Sharing the same vault again replaces its
  // role, but an empty label keeps the earlier one. The core is not told; it sees the change when
  // it next asks.
  void Share(const std::string& vaultID, const std::string& role, std::string label = "") {
    std::lock_guard lock(mu_);
    shared_[vaultID] = ShareRef{"share-" + vaultID, role};
    if (!label.empty()) labels_[vaultID] = std::move(label);
  }

  std::atomic<int> notes{0};
  std::atomic<int> kicks{0};
  std::atomic<bool> removed{false};

 private:
  std::mutex mu_;
  std::map<std::string, ShareRef> shared_;
  std::map<std::string, std::string> labels_;
};

// A clock that stands still until the test moves it.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t unix) : now_(unix) {}
  std::chrono::system_clock::time_point operator()() const {
    // Whole seconds since the Unix epoch, so no test sees a fraction of a second.
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
  }
  std::int64_t Unix() const { return now_.load(); }
  void Set(std::int64_t unix) { now_.store(unix); }
  // A negative value moves the clock back, as when a user resets the computer's time.
  void Advance(std::int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> now_;
};

// A monotonic clock that stands still until the test moves it.
class FakeSteadyClock {
 public:
  std::chrono::steady_clock::time_point operator()() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void Advance(std::chrono::milliseconds d) { ms_.fetch_add(d.count()); }

 private:
  // Starts at 1,000 seconds, not zero, so a reading differs from a default time_point and short
  // intervals can be subtracted without going negative.
  std::atomic<std::int64_t> ms_{1'000'000};
};

}  // namespace elvarin::app::testing
