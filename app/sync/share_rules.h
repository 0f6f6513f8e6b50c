// The rules of vault sharing that depend only on a share's replicated records: person names,
// the share summary, the owner's name, the status line and peer labels of the sharing screens,
// the check of a new member's claim, and the invite's sealed content. Pure functions; callers
// hold whatever lock guards their inputs.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync/files.h"
#include "app/sync/share_files.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/replica/record.h"
#include "core/replica/state.h"

namespace elvarin::app::sync {

using SysTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kSomeone = "Someone";
// A received item of a share whose changes could not be saved here was set aside (the person or
// device, the cause, and again the person).
inline constexpr std::string_view kSetAsideOwnerProblem =
    "Changes from %s couldn’t be saved on this computer (%s), so Elvarin set them aside; the rest of the "
    "share goes on. If this keeps happening, remove %s from the vault.";
inline constexpr std::string_view kSetAsideMemberProblem =
    "Changes from %s couldn’t be saved on this computer (%s), so Elvarin set them aside; the rest of the "
    "share goes on. If this keeps happening, ask %s about it, or leave the vault.";
inline constexpr std::string_view kSetAsideOwnProblem =
    "Changes from %s couldn’t be saved on this computer (%s), so Elvarin set them aside; the rest of the "
    "share goes on.";
// What a share's write-back says when its logins would take more than the share may hold.
inline constexpr std::string_view kShareTooLarge = "the shared logins would take more than 16 MB";
// The owner's share ended on this computer by something other than the owner's own stop.
inline constexpr std::string_view kOwnerShareEndedNotice =
    "“%s” is no longer shared: this computer was taken out of the share. The vault got a new key, so its "
    "changes from now on stay with you.";

// Runs of white space and control characters become one space; at most 40 characters, then
// trimmed. An empty result stays empty (callers show kSomeone).
std::string CleanPersonName(std::string_view name);
// CleanPersonName, or kSomeone when nothing is left.
std::string ShownPersonName(std::string_view name);
// The pattern with its "%s" places filled in turn by the texts (extra places stay as they are).
std::string FillIn(std::string pattern, std::initializer_list<std::string_view> texts);

// What a share's replica says about the share.
struct ShareSummary {
  std::string vault;  // the vault's name in the replica
  std::map<std::string, replica::MemberValue> members;
  std::map<std::string, replica::InviteValue> invites;
  std::map<std::string, replica::DeviceValue> devices;

  std::string OwnerName() const;
  // Whether some member other than me and other than an owner is neither removed nor left.
  bool HasActiveOther(std::string_view me) const;
  const replica::MemberValue* Member(std::string_view account) const;
};
ShareSummary Summarize(const replica::State& state, std::string_view vaultID);
// An invite that is neither revoked nor used and has not expired at now.
bool InviteOpen(const replica::InviteValue& inv, SysTime now);

// The status line of a share and its tone ("ok", "waiting", "problem", or both empty).
struct ShareStatus {
  std::string status;
  std::string tone;
};
struct ShareStatusInput {
  const ShareConfig* cfg = nullptr;
  const ShareSummary* sum = nullptr;
  bool newer = false;
  std::string problem;
  const std::map<std::string, Peer>* peers = nullptr;
  const replica::VV* vv = nullptr;  // the child's configured version vector
  std::string me;                   // for labels
  SysTime now{};
  // Peers not heard from since this start (Sync::unconfirmed_): behind while they hold
  // something this device lacks.
  const std::set<std::string>* unconfirmed = nullptr;
};
ShareStatus ShareStatusOf(const ShareStatusInput& in);
// The label of a peer device: its name, with its person's name in front unless the name holds it.
std::string PeerLabel(const ShareSummary& sum, const ShareConfig& cfg, const std::string& device, const Peer& peer);

// ---- Claims and admission ---------------------------------------------------------------------

// Why a claim admits nobody; kAdmit when it admits.
enum class ClaimCheck {
  kAdmit,
  kUnknownInvite,  // keep the claim for a later round (or drop it when it is too old)
  kUndecodable,
  kRevoked,
  kUsedByOther,
  kLate,
  kNotSender,
  kWrongKey,
  kOwnAccount,
  kBadProof,
  kWasMember,
  kOtherMember,
};
inline constexpr std::int64_t kClaimKeep = 691'200;  // 8 days, in seconds
// The owner's checks of one opened claim against the share's records, in their fixed order.
// from: the device the claim came from; received: unix seconds when it was stored.
ClaimCheck CheckClaim(const ShareSummary& sum, std::string_view me, const ShareClaimMsg& msg, std::string_view from,
                      std::int64_t received);
// The ended reason that a claim refused with this check gives the claiming share, or empty: the
// invite itself can never admit the person (cancelled, used by someone else, too late), so the
// person is told instead of waiting for good.
std::string_view RefusalReason(ClaimCheck check);
// Whether the claim comes from the device that holds the invite named invite: the sender, its
// key, the account and the proof check (kAdmit), whatever the invite's state.
ClaimCheck CheckClaimant(const ShareSummary& sum, std::string_view me, std::string_view invite,
                         const ShareClaimMsg& msg, std::string_view from);
// The records an admission writes into the share's replica (added = now), and the invites it
// revokes. The claim must have passed CheckClaim.
std::vector<std::string> Admit(replica::State& state, const ShareSummary& sum, const ShareClaimMsg& msg,
                               SysTime now);

// A withdrawal (msg.withdraw set): the claim's checks of the invite, the sender, its key, the
// account and the proof, for the withdrawn invite; kAdmit when it is to be carried out.
ClaimCheck CheckWithdrawal(const ShareSummary& sum, std::string_view me, const ShareClaimMsg& msg,
                           std::string_view from);
// What a withdrawal that passed CheckWithdrawal writes: the member marked left when the invite
// already admitted them, else the invite revoked. Answers the invites it revokes.
std::vector<std::string> Withdraw(replica::State& state, const ShareSummary& sum, const ShareClaimMsg& msg,
                                  SysTime now);

// ---- The sealed invite's content ----------------------------------------------------------------

struct InvitePayload {
  std::int64_t v = 1;
  std::string share;
  std::string vault;
  std::string name;
  SecretString key;  // standard base64 of the vault's 32-byte key
  std::string owner;
  replica::MemberValue owner_member;
  std::string to;
  std::vector<ShareBoot> devices;
  std::string expires;
};
Result<SecretBytes> EncodeInvitePayload(const InvitePayload& p);
// The content of an opened invite with every check of acceptance: a version above 1 gives the
// newer-invite error; a key that is not 32 bytes, an expiry that is not RFC 3339, a bad share
// id, an empty or main vault, no owner or no devices give the unopenable error.
struct OpenedInvite {
  InvitePayload p;
  SecretBytes key;  // decoded
  SysTime expires;
};
Result<OpenedInvite> DecodeInvitePayload(ByteView json);

}  // namespace elvarin::app::sync
