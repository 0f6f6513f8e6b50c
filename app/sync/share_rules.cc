/*
 * Holds the decisions of vault sharing, without locks or disk access: how names and status lines
 * read, who may join, and what an invite carries. Summarize draws members, invites and devices
 * from the replicated state, and the claim checks judge a message against that summary. Admit and
 * Withdraw then write the outcome into the state; they expect a check to have passed, since they
 * look the invite up without testing for it, and they return the invite ids to revoke on the
 * service. The payload encoder and decoder are counterparts, so a field has to be added to both.
 */
#include "app/sync/share_rules.h"

#include <algorithm>

#include "app/helpers.h"
#include "app/sync/sync.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/utf8.h"
#include "core/replica/codec.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/invite.h"
#include "core/syncwire/text.h"

namespace elvarin::app::sync {

namespace {

// Control characters count as spaces: below 0x20, and 0x7F to 0x9F. A tab or a line break in a
// name thus can't break up the sentences it is put into.
bool splitsWords(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || syncwire::IsUnicodeSpace(cp);
}

bool active(const replica::MemberValue& m) { return !m.removed && !m.left; }

}  // namespace

// Fills the places from left to right. The search goes on behind each inserted text, so a "%s"
// inside a name is not filled: "%s and %s" with "a%s" and "B" gives "a%s and B". Surplus texts are
// ignored, surplus places stay.
std::string FillIn(std::string pattern, std::initializer_list<std::string_view> texts) {
  std::size_t at = 0;
  for (auto t : texts) {
    at = pattern.find("%s", at);
    if (at == std::string::npos) break;
    pattern.replace(at, 2, t);
    at += t.size();
  }
  return pattern;
}

std::string CleanPersonName(std::string_view name) {
  std::vector<std::uint32_t> out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, n] = syncwire::DecodeRune(name, i);
    i += n;
    if (splitsWords(cp)) {
      // A space is only remembered here and written when another character follows. Leading and
      // trailing ones vanish and runs shrink to one: "  Ann \t Lee " becomes "Ann Lee".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(cp);
  }
  // The limit counts code points, not bytes, so no character is cut in half. The cut can fall
  // right after a space, which is then trimmed: 39 letters, a space and more text end as 39
  // letters.
  if (out.size() > 40) {
    out.resize(40);
    while (!out.empty() && syncwire::IsUnicodeSpace(out.back())) out.pop_back();
  }
  std::string s;
  for (auto cp : out) strictjson::AppendUTF8(s, cp);
  return s;
}

std::string ShownPersonName(std::string_view name) {
  std::string c = CleanPersonName(name);
  return c.empty() ? std::string(kSomeone) : c;
}

// ---- Summary ------------------------------------------------------------------------------------

std::string ShareSummary::OwnerName() const {
  for (const auto& [account, m] : members) {  // ascending account id
    if (m.role == "owner") return ShownPersonName(m.name);
  }
  return std::string(kSomeone);
}

// Owners don't count, whatever their account; a member who left or was removed doesn't either.
bool ShareSummary::HasActiveOther(std::string_view me) const {
  for (const auto& [account, m] : members) {
    if (account != me && m.role != "owner" && active(m)) return true;
  }
  return false;
}

// The pointer leads into this summary, so it must not outlive it. Null means the account is
// unknown.
const replica::MemberValue* ShareSummary::Member(std::string_view account) const {
  auto it = members.find(std::string(account));
  return it == members.end() ? nullptr : &it->second;
}

ShareSummary Summarize(const replica::State& state, std::string_view vaultID) {
  ShareSummary s;
  s.members = state.Members();
  s.invites = state.Invites();
  s.devices = state.Devices();
  if (auto it = state.records.find("v/" + std::string(vaultID)); it != state.records.end() && it->second.vault)
    s.vault = it->second.vault->name;
  return s;
}

// An expiry that can't be read counts as closed, and so does the exact moment of expiry.
bool InviteOpen(const replica::InviteValue& inv, SysTime now) {
  if (inv.revoked || !inv.member.empty()) return false;
  auto exp = ParseRFC3339(inv.expires);
  return exp && *exp > now;
}

// ---- Status ---------------------------------------------------------------------------------------

std::string PeerLabel(const ShareSummary& sum, const ShareConfig& cfg, const std::string& device, const Peer& peer) {
  std::string name = syncwire::CleanName(peer.name);
  std::string person;
  if (auto it = sum.devices.find(device); it != sum.devices.end()) {
    const auto& d = it->second;
    // A device of this person, or one without a member, needs no owner in its label.
    if (d.member.empty() || d.member == cfg.me) return name;
    const auto* m = sum.Member(d.member);
    person = ShownPersonName(m ? m->name : "");
  } else {
    // On the member's side an unlisted device is taken for the owner's, since the invite names
    // those before any device records arrive.
    if (cfg.role != "member") return name;
    person = sum.OwnerName();
  }
  auto lower = [](std::string s) {
    // Going through unsigned char matters: tolower is undefined for the negative values that bytes
    // of UTF-8 text can have as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // Avoids naming the person twice: for Ann, "ann-laptop" stays as it is, while "Laptop" becomes
  // "Ann’s Laptop".
  if (lower(name).find(lower(person)) != std::string::npos) return name;
  return person + "’s " + name;
}

ShareStatus ShareStatusOf(const ShareStatusInput& in) {
  const ShareConfig& cfg = *in.cfg;
  const ShareSummary& sum = *in.sum;
  // The order is the priority: a newer version, then a reported problem, then waiting for
  // admission, and only then the state of the peers.
  if (in.newer || cfg.version > 1)
    return {"This vault was saved by a newer version of Elvarin. Please update.", "problem"};
  if (!in.problem.empty()) return {in.problem, "problem"};
  if (!cfg.invite.empty()) {
    std::string owner = sum.OwnerName();
    auto exp = ParseRFC3339(cfg.expires);
    // The 24 hours match the grace CheckClaim grants. With an expiry at Monday noon, the status
    // keeps waiting through Tuesday noon and turns into a problem after it.
    if (exp && in.now - *exp > std::chrono::hours(24)) {
      return {FillIn("%s’s devices didn’t let this computer in. Ask %s for a new invite.", {owner, owner}), "problem"};
    }
    return {FillIn("Waiting for %s to open Elvarin…", {owner}), "waiting"};
  }
  std::vector<std::string> behind;
  bool any = false;
  if (in.peers) {
    for (const auto& [id, p] : *in.peers) {
      if (p.removed) continue;
      any = true;
      bool upToDate = true;
      if (in.vv) {
        // A peer is up to date when it has acknowledged at least n for each device in vv. With vv
        // A:5, B:3, a peer at A:5, B:2 is behind, and so is one with no entry for B.
        for (const auto& [dev, n] : *in.vv) {
          auto a = p.acked.find(dev);
          if (a == p.acked.end() || a->second < n) {
            upToDate = false;
            break;
          }
        }
      }
      if (upToDate && in.vv && in.unconfirmed && in.unconfirmed->contains(id) && !replica::Covers(*in.vv, p.acked))
        upToDate = false;
      if (!upToDate) behind.push_back(PeerLabel(sum, cfg, id, p));
    }
  }
  // Without a peer that is still in, there is nobody to wait for, and the status stays empty.
  if (!any) return {};
  if (behind.empty()) return {"Up to date", "ok"};
  return {"Waiting for " + Sync::JoinNames(behind) + "…", "waiting"};
}

// ---- Claims -----------------------------------------------------------------------------------------

ClaimCheck CheckClaim(const ShareSummary& sum, std::string_view me, const ShareClaimMsg& msg, std::string_view from,
                      std::int64_t received) {
  // The order decides the answer. The invite's own faults come first, as RefusalReason turns just
  // those into a reason for the claimant; then come the sender's identity and proof, and last the
  // member list.
  auto it = sum.invites.find(msg.invite);
  if (it == sum.invites.end()) return ClaimCheck::kUnknownInvite;
  const auto& inv = it->second;
  auto expires = ParseRFC3339(inv.expires);
  auto verifier = strictjson::Base64(inv.verifier);
  auto proof = strictjson::Base64(msg.proof);
  auto ed = strictjson::Base64(msg.ed25519);
  if (!expires || !verifier || !proof || !ed) return ClaimCheck::kUndecodable;
  SecretBytes verifierKey(*verifier);
  WipeBytes(*verifier);
  if (inv.revoked) return ClaimCheck::kRevoked;
  // The same account may come again with a used invite, for instance when its claim is repeated.
  if (!inv.member.empty() && inv.member != msg.account) return ClaimCheck::kUsedByOther;
  // Measured by when the claim was received, not by when it is judged, so one that lay waiting
  // here isn't late. An expiry at second 1,000,000 allows claims received up to 1,086,400.
  auto late = std::chrono::system_clock::to_time_t(*expires) + 24 * 3600;
  if (received > late) return ClaimCheck::kLate;
  if (msg.device != from) return ClaimCheck::kNotSender;
  // The device id is derived from the key, so a claim can't pair somebody's id with another key.
  if (ed->size() != 32 || syncwire::DeviceID(*ed) != msg.device) return ClaimCheck::kWrongKey;
  if (msg.account.empty() || msg.account == me) return ClaimCheck::kOwnAccount;
  if (!syncwire::CheckInviteProof(verifierKey.span(), *proof, msg.invite, msg.account, msg.device))
    return ClaimCheck::kBadProof;
  // Someone who left or was removed isn't let in again, even with a fresh invite.
  if (const auto* m = sum.Member(msg.account); m && !active(*m)) return ClaimCheck::kWasMember;
  for (const auto& [account, m] : sum.members) {
    if (account == me || account == msg.account) continue;
    if (m.role != "owner" && active(m)) return ClaimCheck::kOtherMember;
  }
  return ClaimCheck::kAdmit;
}

std::string_view RefusalReason(ClaimCheck check) {
  switch (check) {
    case ClaimCheck::kRevoked:
      return kEndedCancelled;
    case ClaimCheck::kUsedByOther:
      return kEndedUsed;
    case ClaimCheck::kLate:
      return kEndedExpired;
    default:
      // The empty answer means that the claim gives no ended reason to send back.
      return {};
  }
}

ClaimCheck CheckClaimant(const ShareSummary& sum, std::string_view me, std::string_view invite,
                         const ShareClaimMsg& msg, std::string_view from) {
  // Tests only who is asking, not whether the invite is revoked, used or expired. The invite id is
  // a separate parameter because a withdrawal carries it in withdraw and leaves invite empty.
  auto it = sum.invites.find(std::string(invite));
  if (it == sum.invites.end()) return ClaimCheck::kUnknownInvite;
  auto verifier = strictjson::Base64(it->second.verifier);
  auto proof = strictjson::Base64(msg.proof);
  auto ed = strictjson::Base64(msg.ed25519);
  if (!verifier || !proof || !ed) return ClaimCheck::kUndecodable;
  SecretBytes verifierKey(*verifier);
  WipeBytes(*verifier);
  if (msg.device != from) return ClaimCheck::kNotSender;
  if (ed->size() != 32 || syncwire::DeviceID(*ed) != msg.device) return ClaimCheck::kWrongKey;
  if (msg.account.empty() || msg.account == me) return ClaimCheck::kOwnAccount;
  if (!syncwire::CheckInviteProof(verifierKey.span(), *proof, invite, msg.account, msg.device))
    return ClaimCheck::kBadProof;
  return ClaimCheck::kAdmit;
}

ClaimCheck CheckWithdrawal(const ShareSummary& sum, std::string_view me, const ShareClaimMsg& msg,
                           std::string_view from) {
  auto it = sum.invites.find(msg.withdraw);
  if (it == sum.invites.end()) return ClaimCheck::kUnknownInvite;
  const auto& inv = it->second;
  // Nobody can give up an invite that another account used. A revoked or expired one still passes,
  // and Withdraw then finds little or nothing to do.
  if (!inv.member.empty() && inv.member != msg.account) return ClaimCheck::kUsedByOther;
  return CheckClaimant(sum, me, msg.withdraw, msg, from);
}

std::vector<std::string> Withdraw(replica::State& state, const ShareSummary& sum, const ShareClaimMsg& msg,
                                  SysTime now) {
  // Throws if the invite is unknown, so CheckWithdrawal must have passed on the same summary.
  const auto& inv = sum.invites.at(msg.withdraw);
  if (inv.member == msg.account) {
    // Admitted before the withdrawal came: the person leaves, as one who was in.
    if (const auto* m = sum.Member(msg.account); m && m->role == "member" && active(*m)) {
      replica::MemberValue left = *m;
      left.left = true;
      state.SetMember(msg.account, left, now);
    }
    return {};
  }
  // Already cancelled: no write, and nothing for the service.
  if (inv.revoked) return {};
  replica::InviteValue r = inv;
  r.revoked = true;
  state.SetInvite(msg.withdraw, r, now);
  return {msg.withdraw};
}

std::vector<std::string> Admit(replica::State& state, const ShareSummary& sum, const ShareClaimMsg& msg,
                               SysTime now) {
  std::vector<std::string> revoke;
  const std::string added = FormatRFC3339(now);
  // Throws if the invite is unknown, so CheckClaim must have passed on the same summary.
  const auto& inv = sum.invites.at(msg.invite);
  // A known member is left unchanged, so admitting the same claim twice writes nothing new. The
  // name comes from what the owner typed in the invite, not from the claim.
  if (!sum.Member(msg.account)) {
    replica::MemberValue m;
    m.name = inv.to;
    m.role = "member";
    m.ed25519 = msg.account_ed25519;
    m.x25519 = msg.account_x25519;
    m.added = added;
    state.SetMember(msg.account, m, now);
  }
  if (!sum.devices.contains(msg.device)) {
    replica::DeviceValue d;
    d.name = syncwire::CleanName(msg.name);
    d.ed25519 = msg.ed25519;
    d.x25519 = msg.x25519;
    d.added = added;
    d.member = msg.account;
    state.SetDevice(msg.device, d, now);
  }
  if (inv.member.empty()) {
    replica::InviteValue used = inv;
    used.member = msg.account;
    state.SetInvite(msg.invite, used, now);
    revoke.push_back(msg.invite);
  }
  // With one other person as the limit, the remaining unused invites are cancelled. If I1 is
  // claimed while I2 is open and I3 already revoked, the answer is I1 and I2.
  for (const auto& [id, other] : sum.invites) {
    if (id == msg.invite || other.revoked || !other.member.empty()) continue;
    replica::InviteValue r = other;
    r.revoked = true;
    state.SetInvite(id, r, now);
    revoke.push_back(id);
  }
  return revoke;
}

// ---- Invite content ---------------------------------------------------------------------------------

Result<SecretBytes> EncodeInvitePayload(const InvitePayload& p) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("v").Int(p.v);
  w.Name("share").String(p.share);
  w.Name("vault").String(p.vault);
  w.Name("name").String(p.name);
  w.Name("key").String(p.key.view());
  w.Name("owner").String(p.owner);
  w.Name("owner_member");
  replica::codec::WriteMemberValue(w, p.owner_member);
  w.Name("to").String(p.to);
  w.Name("devices").BeginArray();
  for (const auto& b : p.devices) WriteShareBoot(w, b);
  w.EndArray();
  w.Name("expires").String(p.expires);
  w.EndObject();
  ELV_ASSIGN(std::string json, w.Finish());
  SecretBytes out{std::string_view(json)};
  // The JSON holds the vault key, so the plain string is wiped once SecretBytes has been made from
  // it.
  WipeString(json);
  return out;
}

Result<OpenedInvite> DecodeInvitePayload(ByteView json) {
  OpenedInvite o;
  std::string key;
  strictjson::Decoder d(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), SyncJSONOptions());
  Status st = d.Object([&](std::string_view n) -> Status {
    if (n == "v") return d.Int(o.p.v);
    if (n == "share") return d.String(o.p.share);
    if (n == "vault") return d.String(o.p.vault);
    if (n == "name") return d.String(o.p.name);
    if (n == "key") return d.String(key);
    if (n == "owner") return d.String(o.p.owner);
    if (n == "owner_member")
      return d.Object([&](std::string_view m) -> Status {
        auto& v = o.p.owner_member;
        if (m == "name") return d.String(v.name);
        if (m == "role") return d.String(v.role);
        if (m == "ed25519") return d.String(v.ed25519);
        if (m == "x25519") return d.String(v.x25519);
        if (m == "added") return d.String(v.added);
        if (m == "removed") return d.Bool(v.removed);
        if (m == "left") return d.Bool(v.left);
        return d.Unknown(m);
      });
    if (n == "to") return d.String(o.p.to);
    if (n == "devices") return ReadShareBoots(d, o.p.devices);
    if (n == "expires") return d.String(o.p.expires);
    return d.Unknown(n);
  });
  // End is asked only after the object was read well. The key text may be filled by then, so each
  // way out from here wipes it.
  if (st) st = d.End();
  if (!st) {
    WipeString(key);
    return Fail(syncwire::InviteUnopenableError());
  }
  // Tested before the contents, so that a newer invite gets its own message instead of being
  // called unopenable.
  if (o.p.v > 1) {
    WipeString(key);
    return Fail(syncwire::InviteNewerError());
  }
  auto raw = strictjson::Base64(key);
  o.p.key = SecretString(key);
  WipeString(key);
  // The key must decode to exactly 32 bytes. It is kept twice: as text in p.key and raw in o.key.
  if (!raw || raw->size() != 32) {
    if (raw) WipeBytes(*raw);
    return Fail(syncwire::InviteUnopenableError());
  }
  o.key = SecretBytes(*raw);
  WipeBytes(*raw);
  auto exp = ParseRFC3339(o.p.expires);
  // "default" is refused because that vault can't be shared, and an empty device list because the
  // member would have nobody to contact first.
  if (!exp || !ValidShareID(o.p.share) || o.p.vault.empty() || o.p.vault == "default" || o.p.owner.empty() ||
      o.p.devices.empty())
    return Fail(syncwire::InviteUnopenableError());
  o.expires = *exp;
  return o;
}

}  // namespace elvarin::app::sync
