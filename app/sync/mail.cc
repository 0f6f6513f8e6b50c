// The mailbox: messages for devices that this one does not reach directly, cut into parts, each
// part sealed to its recipient and stored on the sync web service; fetching, reassembly (bounded
// per sender and per message) and handling of what arrives; the mailbox step of a round.
#include <algorithm>

#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/replica/codec.h"
#include "core/syncwire/seal.h"

namespace elvarin::app::sync {

namespace {

// A change is mailed again at most after 2^7 times the first wait (some 21 hours by default).
constexpr int kMaxResendDoublings = 7;
// Bounds on one fetch of mail: the items of a list answer looked at, the items fetched, and how
// long an item whose fetch failed is left alone (the ids remembered so are bounded as well).
constexpr std::size_t kMaxListed = 1024;
constexpr std::size_t kMaxGetsPerFetch = 64;
constexpr std::chrono::minutes kGetFailedFor{10};
constexpr std::size_t kMaxGetFailed = 8192;

struct MailMsg {
  std::string kind;
  std::optional<Item> item;
  replica::VV vv;
  bool whole = false;  // "ack": vv is all the sender holds (see Sync::unconfirmed_)
  std::optional<syncwire::Welcome> welcome;
  Bytes claim;
  std::string code_hash;  // "refused": the pairing code's hash the refusal answers
  std::string proof;      // "refused": made with the code (syncwire::RefusalProof)
};

Result<SecretBytes> encodeMsg(std::string_view kind, const Item* item, const replica::VV* vv,
                              const syncwire::Welcome* welcome, const Bytes* claim, const std::string* codeHash,
                              const std::string* proof, bool whole) {
  strictjson::Writer w;
  if (item) w.Reserve(item->inner.size() * 4 / 3 + 512);
  w.BeginObject();
  w.Name("kind").String(kind);
  if (item) {
    w.Name("item");
    WriteItem(w, *item);
  }
  if (vv && !vv->empty()) {
    w.Name("vv");
    replica::codec::WriteVV(w, *vv);
  }
  if (whole) w.Name("whole").Bool(true);
  if (claim && !claim->empty()) w.Name("claim").Base64String(*claim);
  if (codeHash && !codeHash->empty()) w.Name("code_hash").String(*codeHash);
  if (proof && !proof->empty()) w.Name("proof").String(*proof);
  w.EndObject();
  ELV_ASSIGN(SecretBytes head, w.FinishSecret());
  if (!welcome) return head;
  // The Welcome is its own document; it goes in as the last member.
  ELV_ASSIGN(std::string wjson, welcome->JSON());
  SecretBytes out;
  out.Reserve(head.size() + wjson.size() + 16);
  out.Append(head.view().substr(0, head.size() - 1));
  out.Append(",\"welcome\":");
  out.Append(wjson);
  out.Append("}");
  return out;
}

Status decodeMsg(std::string_view json, MailMsg& m) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "kind") return d.String(m.kind);
    if (n == "item") {
      if (d.NextIsNull()) return d.Unknown(n);
      Item it;
      ELV_TRY(ReadItem(d, it));
      m.item = std::move(it);
      return Ok();
    }
    if (n == "vv") return replica::codec::ReadVV(d, m.vv);
    if (n == "whole") return d.Bool(m.whole);
    if (n == "welcome") {
      if (d.NextIsNull()) return d.Unknown(n);
      ELV_ASSIGN(std::string_view raw, d.Raw());
      ELV_ASSIGN(m.welcome, syncwire::ParseWelcome(raw));
      return Ok();
    }
    if (n == "claim") {
      std::string text;
      ELV_TRY(d.String(text));
      ELV_ASSIGN(m.claim, strictjson::Base64(text));
      return Ok();
    }
    if (n == "code_hash") return d.String(m.code_hash);
    if (n == "proof") return d.String(m.proof);
    return d.Unknown(n);
  }));
  return d.End();
}

Result<SecretBytes> encodePart(std::string_view msg, int i, int n, ByteView data) {
  strictjson::Writer w;
  w.Reserve(data.size() * 4 / 3 + 128);
  w.BeginObject();
  w.Name("msg").String(msg);
  w.Name("i").Int(i);
  w.Name("n").Int(n);
  w.Name("data").Base64String(data);
  w.EndObject();
  return w.FinishSecret();
}

struct Part {
  std::string msg;
  std::int64_t i = -1;
  std::int64_t n = 0;
  SecretBytes data;
};

Status decodePart(std::string_view json, Part& p) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "msg") return d.String(p.msg);
    if (name == "i") return d.Int(p.i);
    if (name == "n") return d.Int(p.n);
    if (name == "data") {
      std::string text;
      ELV_TRY(d.String(text));
      auto bytes = strictjson::Base64(text);
      WipeString(text);
      if (!bytes) return Fail(std::move(bytes).error());
      p.data = SecretBytes(*bytes);
      WipeBytes(*bytes);
      return Ok();
    }
    return d.Unknown(name);
  }));
  return d.End();
}

}  // namespace

Result<std::vector<std::string>> Sync::putMail(const std::string& device, ByteView x25519, std::string_view kind,
                                               const Item* item, const replica::VV* vv,
                                               const syncwire::Welcome* welcome, const Bytes* claim,
                                               const std::string* codeHash, const std::string* proof, bool whole) {
  ELV_ASSIGN(SecretBytes json, encodeMsg(kind, item, vv, welcome, claim, codeHash, proof, whole));
  std::shared_ptr<const syncwire::Identity> id;
  {
    Lock l(mu_);
    id = id_;
  }
  auto srv = server();
  if (!id || !srv) return Fail(Error(std::string("no identity")));
  ELV_ASSIGN(std::string msg, syncwire::NewNonce());
  const std::size_t total = json.size();
  const std::size_t n = std::max<std::size_t>(1, (total + kMailPartSize - 1) / kMailPartSize);
  if (n > static_cast<std::size_t>(kMaxMailParts)) return Fail(syncnet::TooLargeError());
  std::vector<std::string> ids;
  auto undo = [&](Error e) -> Result<std::vector<std::string>> {
    if (!ids.empty()) (void)srv->Delete(ids);
    return Fail(std::move(e));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = i * kMailPartSize;
    ByteView slice(json.data() + at, std::min(kMailPartSize, total - at));
    auto part = encodePart(msg, static_cast<int>(i), static_cast<int>(n), slice);
    if (!part) return undo(std::move(part).error());
    auto sealed = syncwire::Seal(*id, device, x25519, part->span());
    part->Clear();
    if (!sealed) return undo(std::move(sealed).error());
    auto put = srv->Put(device, AsBytes(*sealed));
    if (!put) return undo(std::move(put).error());
    ids.push_back(std::move(*put));
  }
  return ids;
}

Bytes Sync::edOf(std::string_view device) {
  Lock l(mu_);
  if (auto p = peers_.find(std::string(device)); p != peers_.end() && !p->second.removed) return p->second.Ed();
  if (join_ && !join_->inviter.empty() && join_->inviter == device) return join_->inviterEd;
  if (pair_) {
    if (auto c = pair_->claims.find(std::string(device)); c != pair_->claims.end()) {
      auto key = strictjson::Base64(c->second.ed25519);
      if (key) return *key;
    }
  }
  if (child_) return child_->edLocked(device);
  return {};
}


void Sync::fetchMail() {
  auto srv = server();
  if (!srv) return;
  auto list = srv->List();
  if (!list) return;
  std::shared_ptr<const syncwire::Identity> id;
  {
    Lock l(mu_);
    id = id_;
  }
  if (!id) return;
  // The list is the service's word: it may name any number of items, from anyone. A fetch
  // takes a bounded part of it, items that name a sender this device knows first (the name is
  // only an order; the envelope says who sent it), and leaves items whose fetch failed for a
  // while, so that a long list of made-up ids neither holds up a round nor hides real mail.
  std::stable_partition(list->begin(), list->end(), [&](const syncnet::BlobInfo& b) { return !edOf(b.from).empty(); });
  if (list->size() > kMaxListed) list->resize(kMaxListed);
  std::size_t gets = 0;
  std::vector<std::string> del;
  for (const auto& blob : *list) {
    {
      Lock l(mu_);
      if (fetched_.contains(blob.id)) continue;
      auto failed = getFailed_.find(blob.id);
      if (failed != getFailed_.end() && Now() - failed->second < kGetFailedFor) continue;
    }
    if (gets++ >= kMaxGetsPerFetch) {
      // More waits: the next round asks the service again.
      Lock l(mu_);
      callerWaiting_ = true;
      break;
    }
    auto data = srv->Get(blob.id);
    if (!data) {
      // A service that stops answering ends the walk: what is left comes in a later round.
      const Error& e = data.error();
      if (Is(e, syncnet::ErrUnreachable) || Is(e, syncnet::ErrBusy) || Is(e, syncnet::ErrUnknownDevice) ||
          Is(e, syncnet::ErrRemoved))
        break;
      Lock l(mu_);
      if (getFailed_.size() >= kMaxGetFailed) {
        const Time now = Now();
        std::erase_if(getFailed_, [&](const auto& e) { return now - e.second >= kGetFailedFor; });
        if (getFailed_.size() >= kMaxGetFailed) getFailed_.clear();
      }
      getFailed_[blob.id] = Now();
      continue;
    }
    auto opened = syncwire::Open(*id, AsText(*data), [this](std::string_view d) { return edOf(d); });
    if (!opened) {
      del.push_back(blob.id);
      continue;
    }
    Part part;
    Status decoded = decodePart(opened->plaintext.view(), part);
    opened->plaintext.Clear();
    if (!decoded || part.n < 1 || part.n > kMaxMailParts || part.i < 0 || part.i >= part.n ||
        part.data.size() > kMailPartSize || part.msg.empty()) {
      del.push_back(blob.id);
      continue;
    }
    const std::string& sender = opened->from;
    std::optional<MailPartial> complete;
    {
      Lock l(mu_);
      fetched_.insert(blob.id);
      auto it = parts_.find(part.msg);
      if (it == parts_.end()) {
        // Bounds per sender: a few messages at a time; the oldest gives way to a new one.
        std::vector<std::map<std::string, MailPartial>::iterator> mine;
        for (auto p = parts_.begin(); p != parts_.end(); ++p) {
          if (p->second.from == sender) mine.push_back(p);
        }
        if (mine.size() >= Times.mail_partials) {
          auto oldest = *std::min_element(mine.begin(), mine.end(),
                                          [](const auto& a, const auto& b) { return a->second.order < b->second.order; });
          del.insert(del.end(), oldest->second.blobs.begin(), oldest->second.blobs.end());
          parts_.erase(oldest);
        }
        MailPartial fresh;
        fresh.from = sender;
        fresh.n = static_cast<int>(part.n);
        fresh.order = ++partOrder_;
        it = parts_.emplace(part.msg, std::move(fresh)).first;
      }
      MailPartial& mp = it->second;
      if (mp.from != sender || mp.n != part.n) {
        del.push_back(blob.id);
        continue;
      }
      std::size_t senderBytes = 0;
      for (const auto& [mid, p] : parts_) {
        if (p.from == sender) senderBytes += p.bytes;
      }
      const int i = static_cast<int>(part.i);
      std::size_t replaced = 0;
      if (auto g = mp.got.find(i); g != mp.got.end()) replaced = g->second.size();
      if (senderBytes - replaced + part.data.size() > Times.mail_bytes) {
        // More than a sender may have waiting: the whole message goes.
        del.insert(del.end(), mp.blobs.begin(), mp.blobs.end());
        del.push_back(blob.id);
        parts_.erase(it);
        continue;
      }
      mp.bytes = mp.bytes - replaced + part.data.size();
      mp.got[i] = std::move(part.data);
      mp.blobs.push_back(blob.id);
      if (static_cast<int>(mp.got.size()) == mp.n) {
        complete = std::move(mp);
        parts_.erase(it);
      }
    }
    if (!complete) continue;
    SecretBytes joined;
    joined.Reserve(complete->bytes);
    for (auto& [i, d] : complete->got) {
      joined.Append(d.span());
      d.Clear();
    }
    auto handled = handleMail(sender, complete->blobs, joined.view());
    joined.Clear();
    del.insert(del.end(), handled.begin(), handled.end());
  }
  if (!del.empty()) (void)srv->Delete(del);
}

std::vector<std::string> Sync::handleMail(const std::string& sender, const std::vector<std::string>& blobs,
                                          std::string_view json) {
  MailMsg m;
  if (!decodeMsg(json, m)) return blobs;
  if (m.kind == "ack") {
    bool delivered = false;
    {
      Lock l(mu_);
      if (auto p = peers_.find(sender); p != peers_.end()) {
        takeReportLocked(sender, p->second, m.vv, m.whole);
        p->second.last_seen = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
        savePeersLocked();
        delivered = completeMailedPairingLocked(sender);
      }
    }
    if (delivered) notifyUI();
    return blobs;
  }
  if (m.kind == "batch") {
    {
      Lock l(mu_);
      auto p = peers_.find(sender);
      const bool usable = p != peers_.end() && !p->second.removed && m.item && id_ && m.item->from == sender &&
                          m.item->to == id_->ID;
      if (!usable) {
        // The inviter mails its next change as soon as its Welcome is out, and both may be
        // fetched before this computer's join is finished: the change waits on the service.
        if (p == peers_.end() && join_ && !join_->inviter.empty() && join_->inviter == sender && m.item &&
            join_->state != "done" && join_->state != "failed") {
          heldForJoin_.insert(heldForJoin_.end(), blobs.begin(), blobs.end());
          return {};
        }
        return blobs;
      }
    }
    m.item->blobs = blobs;
    m.item->uploaded.clear();
    if (files_.AddInbox(*m.item)) {
      Lock l(mu_);
      inboxDirty_ = true;
    }
    return {};
  }
  if (m.kind == "welcome") {
    Lock l(mu_);
    if (join_ && !join_->inviter.empty() && join_->inviter == sender && m.welcome) {
      // A Welcome made for an earlier code of the same device (a join cancelled before it came)
      // is not this join's: it goes, and the join waits for its own.
      if (!id_ || !m.welcome->Check(join_->sk.view(), join_->code, id_->ID)) return blobs;
      join_->welcome = std::move(m.welcome);
      join_->welcomeBlobs = blobs;
    }
    return {};
  }
  if (m.kind == "refused") {
    std::shared_ptr<JoinSession> j;
    {
      Lock l(mu_);
      if (join_ && !join_->inviter.empty() && join_->inviter == sender && !join_->welcome &&
          (join_->state == "connecting" || join_->state == "waiting") &&
          m.code_hash == syncwire::CodeHash(join_->code) && id_ &&
          // The service names the inviter of a typed code: only the code proves the refusal
          // comes from the device that showed it.
          syncwire::CheckRefusal(join_->code, sender, id_->ID, m.proof))
        j = join_;
    }
    if (j) setJoin(j, "failed", std::string(kWrongKeyJoinText));
    return blobs;
  }
  // "claim" reaches only a share's owner, "claim_refused" (an owner's answer to a claim, sealed
  // like it) only a share's member; the device engine has no use for either, nor for any other
  // kind.
  if (m.kind == "claim" && child_ && !m.claim.empty()) {
    if (child_->claimArrived(sender, m.claim)) {
      Lock l(mu_);
      inboxDirty_ = true;
    }
  }
  if (m.kind == "claim_refused" && child_ && !m.claim.empty()) {
    if (child_->refusalArrived(sender, m.claim)) {
      Lock l(mu_);
      inboxDirty_ = true;
    }
  }
  return blobs;
}

void Sync::mailStep(Time roundStart) {
  struct Target {
    std::string id;
    Bytes x;
    bool ack = false;
    replica::VV acked;
    replica::VV vv;      // what this device tells the peer it holds
    bool whole = false;  // ... as a whole report
  };
  std::vector<Target> targets;
  bool mailbox = true;
  {
    Lock l(mu_);
    if (!id_ || cfg_.no_servers || !cfg_.joined || !cfg_.enabled) return;
    // With the mailbox off for changes, the one mail that still goes is the acknowledgement of a
    // join whose Welcome came by mail: it carries no content, and without it the inviting
    // device, which reaches this one by mail alone, would never learn that the join was done.
    if (!cfg_.mailbox && cfg_.join_ack.empty()) return;
    for (const auto& [pid, p] : peers_) {
      if (p.removed || (!cfg_.mailbox && pid != cfg_.join_ack)) continue;
      auto r = reached_.find(pid);
      if (r != reached_.end() && r->second != Time{} && r->second >= roundStart) continue;
      auto a = needAck_.find(pid);
      Target t{pid, p.X(), a != needAck_.end() && a->second, p.acked, {}, false};
      t.vv = reportLocked(pid, t.whole);
      // A peer not yet heard from since this start is told once what this device holds, also
      // when nothing is owed to it.
      if (t.whole && cfg_.mailbox && !wholeMailed_.contains(pid)) t.ack = true;
      targets.push_back(std::move(t));
    }
    // Acknowledged another way meanwhile (the inviter heard this computer directly).
    if (auto a = needAck_.find(cfg_.join_ack); !cfg_.join_ack.empty() && (a == needAck_.end() || !a->second))
      joinAckedLocked();
    mailbox = cfg_.mailbox;
  }
  for (const auto& t : targets) {
    std::optional<Item> item;
    if (mailbox) item = files_.Outbox(t.id);
    if (!owed(item, t.acked)) item.reset();
    // A change stays owed until the peer acknowledges it: one that has been on the service for
    // a while the peer was calling it, and still is not acknowledged, went missing there (lost
    // by the service, expired, or dropped by the peer before it could use it) and is mailed
    // again. A peer that calls the service but takes nothing in (a locked computer fetches its
    // mail and keeps it until it is unlocked) has it already: each further copy waits twice as
    // long as the one before, until the peer acknowledges something.
    bool resend = false;
    if (item && !item->uploaded.empty()) {
      Lock l(mu_);
      std::int64_t seen = -1;
      if (auto pr = presence_.find(t.id); pr != presence_.end()) seen = pr->second.last_seen;
      MailWatch& w = mailWatch_[t.id];
      if (w.acked != t.acked) {
        w.acked = t.acked;
        w.resent = 0;
      }
      if (w.ids != item->uploaded) {
        w.ids = item->uploaded;
        w.base = seen;
        w.since = 0;
      } else if (seen >= 0) {
        if (w.base < 0) {
          w.base = seen;
        } else if (w.since == 0 && seen > w.base) {
          w.since = seen;
        }
      }
      const std::int64_t wait = Times.mail_resend.count() << std::min(w.resent, kMaxResendDoublings);
      resend = w.since > 0 && seen - w.since >= wait;
    }
    if (item && (item->uploaded.empty() || resend)) {
      auto ids = putMail(t.id, t.x, "batch", &*item, nullptr, nullptr);
      if (!ids) continue;
      if (resend) {
        Lock l(mu_);
        ++mailWatch_[t.id].resent;
      }
      // The local step may have replaced the item meanwhile (also with one that is saved and
      // not yet written): the blobs are recorded only on the item they carry, and those of a
      // replaced one are taken back at the next local step.
      {
        std::lock_guard core(core_.mu());
        Files::Deferred deferred;
        auto now = files_.Outbox(t.id);
        if (now && now->inner == item->inner) {
          std::vector<std::string> old = std::move(now->uploaded);
          now->uploaded = std::move(*ids);
          (void)files_.SetOutbox(t.id, now);
          Lock l(mu_);
          pendingDelete_.insert(pendingDelete_.end(), old.begin(), old.end());
        } else {
          Lock l(mu_);
          pendingDelete_.insert(pendingDelete_.end(), ids->begin(), ids->end());
        }
      }
      (void)files_.Flush();
    }
    if (t.ack) {
      auto sent = putMail(t.id, t.x, "ack", nullptr, &t.vv, nullptr, nullptr, nullptr, nullptr, t.whole);
      if (sent) {
        Lock l(mu_);
        if (t.whole) wholeMailed_.insert(t.id);
        needAck_[t.id] = false;
        if (cfg_.join_ack == t.id) joinAckedLocked();
      }
    }
  }
}

}  // namespace elvarin::app::sync
