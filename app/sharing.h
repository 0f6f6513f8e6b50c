// What the core needs of vault sharing: the records of the sharing screens and the operations
// behind them. The sharing subsystem provides the real service; until then the core runs with
// NullSharing, which shares nothing and answers every request to share with kSharingMissingText.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/qr/qr.h"

namespace elvarin::app {

struct SharePerson {
  std::string account;
  std::string name;
  bool owner = false;
  std::int64_t devices = 0;
  std::int64_t last_seen = 0;
};

struct InviteView {
  std::string id;
  std::string share_id;
  std::string to;
  std::string created;
  std::string expires;
  std::string code;              // left out when empty
  std::optional<qr::Code> qr;    // left out when absent
  std::string message;           // left out when empty
};

struct ShareView {
  std::string id;
  std::string vault_id;
  std::string vault;
  bool owner = false;
  std::string label;
  std::string status;
  std::string tone;
  std::vector<SharePerson> people;
  std::vector<InviteView> invites;
};

struct SharingView {
  bool available = false;
  std::string reason;  // left out when empty
  std::string my_name;
  std::vector<ShareView> owned;
  std::vector<ShareView> with_me;
};

struct ShareInput {
  std::string vault_id;
  std::string to;
  std::string from;
};

struct AcceptInput {
  std::string code;
  std::string password;
  AcceptInput() = default;
  AcceptInput(const AcceptInput&) = delete;
  AcceptInput& operator=(const AcceptInput&) = delete;
  ~AcceptInput() { WipeString(password); }
};

inline constexpr std::string_view kSharingMissingText = "Sharing isn’t available in this version of Elvarin.";

// The sharing operations of the core. The view is read with the core's lock held; the others
// are called without it and take what they need.
class SharingService {
 public:
  virtual ~SharingService() = default;
  // The caller holds the core's lock; vaultOpen tells whether a vault is open.
  virtual SharingView viewLocked(bool vaultOpen) = 0;
  virtual Result<InviteView> ShareVault(const ShareInput& input) = 0;
  virtual Result<ShareView> AcceptShareInvite(const AcceptInput& input) = 0;
  virtual Status LeaveShare(const std::string& shareID) = 0;
  virtual Status RemoveShareAccess(const std::string& shareID, const std::string& account) = 0;
  virtual Status RevokeShareInvite(const std::string& shareID, const std::string& inviteID) = 0;
};

// Sharing not present: no shares; every request to share or accept answers kSharingMissingText.
class NullSharing : public SharingService {
 public:
  SharingView viewLocked(bool) override {
    SharingView v;
    v.reason = std::string(kSharingMissingText);
    return v;
  }
  Result<InviteView> ShareVault(const ShareInput&) override { return missing(); }
  Result<ShareView> AcceptShareInvite(const AcceptInput&) override { return missing(); }
  Status LeaveShare(const std::string&) override { return gone(); }
  Status RemoveShareAccess(const std::string&, const std::string&) override { return gone(); }
  Status RevokeShareInvite(const std::string&, const std::string&) override { return gone(); }

 private:
  static std::unexpected<Error> missing() { return Fail(Error(std::string(kSharingMissingText))); }
  static std::unexpected<Error> gone() { return Fail(Error(std::string("That vault isn’t shared any more."))); }
};

}  // namespace elvarin::app
