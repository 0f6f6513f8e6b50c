// The two steps of a round that reach other devices: the service step (forgetting this device on
// the service, presence with addresses, knocks, pairing claims, waiting mail) and the direct
// step (dialling peers and running the sync stream protocol), and the same protocol for
// incoming streams.
#include <algorithm>

#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "core/replica/codec.h"

namespace elvarin::app::sync {

namespace {

constexpr std::size_t kMaxAddrsReported = 16;
// A hello carries one version vector: small.
constexpr std::size_t kMaxHello = 1024 * 1024;

// removed: the hello of a device that tells a peer it removed that peer from sync (or from a
// share); such a hello carries no vector and is followed by nothing. A peer of an earlier
// version skips the member and sees an ordinary hello.
// whole: the vector is all that the device holds, to be taken in place of what it said before
// (a peer of an earlier version skips the member and joins the vector as ever).
Result<std::string> encodeHello(const std::string& device, const replica::VV& vv, bool removed = false,
                                bool whole = false) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("v").Int(1);
  w.Name("device").String(device);
  w.Name("vv");
  replica::codec::WriteVV(w, removed ? replica::VV{} : vv);
  if (removed) w.Name("removed").Bool(true);
  if (whole && !removed) w.Name("whole").Bool(true);
  w.EndObject();
  return w.Finish();
}

Status decodeHello(std::string_view json, std::string& device, replica::VV& vv, bool& removed,
                   bool* whole = nullptr) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "v") {
      std::int64_t v = 0;
      return d.Int(v);
    }
    if (n == "device") return d.String(device);
    if (n == "vv") return replica::codec::ReadVV(d, vv);
    if (n == "removed") return d.Bool(removed);
    if (n == "whole" && whole) return d.Bool(*whole);
    return d.Unknown(n);
  }));
  return d.End();
}

Result<std::string> encodeFrame(const Item* item) {
  strictjson::Writer w;
  if (item) w.Reserve(item->inner.size() * 4 / 3 + 512);
  w.BeginObject();
  if (item) {
    w.Name("item");
    WriteItem(w, *item, false);
  }
  w.Name("done").Bool(item == nullptr);
  w.EndObject();
  return w.Finish();
}

Status decodeFrame(std::string_view json, std::optional<Item>& item, bool& done) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "item") {
      if (d.NextIsNull()) {
        bool ignore = false;
        return d.Bool(ignore);
      }
      Item it;
      ELV_TRY(ReadItem(d, it));
      item = std::move(it);
      return Ok();
    }
    if (n == "done") return d.Bool(done);
    return d.Unknown(n);
  }));
  return d.End();
}

bool longAgo(const std::map<std::string, Time>& times, const std::string& id, Time now, std::chrono::seconds limit) {
  auto it = times.find(id);
  if (it == times.end() || it->second == Time{}) return true;
  return now - it->second > limit;
}

bool within(const std::map<std::string, Time>& times, const std::string& id, Time now, std::chrono::seconds limit) {
  auto it = times.find(id);
  if (it == times.end() || it->second == Time{}) return false;
  return now - it->second < limit;
}

}  // namespace

// ---- Service step -----------------------------------------------------------------------------

void Sync::serverStep() {
  bool forget, noServers, due, admitted;
  {
    Lock l(mu_);
    if (!id_) return;
    forget = cfg_.forget_pending;
    noServers = cfg_.no_servers;
    const Time now = Now();
    due = fastLocked(now) || lastPres_ == Time{} || now - lastPres_ >= Times.presence_every || inboxDirty_ ||
          callerWaiting_;
    admitted = cfg_.joined || (join_ && join_->claimed);
  }
  auto srv = server();
  if (!srv) return;
  if (forget) {
    Status st = srv->Forget();
    if (st || Is(st.error(), syncnet::ErrUnknownDevice) || Is(st.error(), syncnet::ErrRemoved)) {
      Lock l(mu_);
      cfg_.forget_pending = false;
      cfg_.joined = false;
      saveConfigLocked();
    }
  }
  if (noServers || !admitted) return;

  // The presence call runs on a task of its own, and the round waits for its answer only a
  // short while: a service that holds its answers must not hold up the direct exchange with
  // peers (an edit would wait for the service's answer, or the client's time limit, in every
  // round). A round that finds the answer come takes it in; until then no second call is made,
  // and the task wakes the loop when the answer comes.
  std::shared_ptr<PresenceCall> call;
  {
    Lock l(mu_);
    call = presCall_;
  }
  if (!call) {
    if (!due) return;
    std::shared_ptr<Net> node;
    std::string observed;
    {
      Lock l(mu_);
      node = node_;
      observed = observedIP_;
    }
    std::vector<std::string> addrs;
    if (node) {
      addrs = node->Addrs();
      if (!observed.empty()) {
        for (auto& a : node->GuessPublic(observed)) addrs.push_back(std::move(a));
      }
    }
    if (addrs.size() > kMaxAddrsReported) addrs.resize(kMaxAddrsReported);
    std::shared_ptr<WakeQueue> waker = child_ ? child_->parent().wake_ : wake_;
    {
      Lock l(mu_);
      callerWaiting_ = false;
      call = presCall_ = std::make_shared<PresenceCall>();
      call->srv = srv;
      call->started = std::chrono::steady_clock::now();
    }
    spawn([this, srv, call, waker, addrs = std::move(addrs)] {
      auto answer = srv->Presence(addrs);
      bool late;
      {
        Lock l(mu_);
        call->answer = std::move(answer);
        late = call->late;
      }
      presCv_.notify_all();
      // Only an answer that no round waits for wakes the loop: one taken by the waiting round
      // must not start another round at once (with presence due every round, while pairing, the
      // loop would go round as fast as the service answers).
      if (late) waker->Send();
    });
  }
  std::optional<Result<syncnet::Presence>> answer;
  {
    Lock l(mu_);
    presCv_.wait_until(l, call->started + Times.presence_wait, [&] { return call->answer.has_value() || halted(); });
    if (!call->answer) {
      call->late = true;
      return;
    }
    answer = std::move(call->answer);
    presCall_.reset();
    if (call->srv != srv_) return;  // made with keys this engine no longer has
  }
  Result<syncnet::Presence>& pres = *answer;
  {
    Lock l(mu_);
    lastPres_ = Now();
    serverUp_ = pres.has_value();
    // A refusal is believed for as long as the service keeps giving it, and no longer.
    refused_ = !pres && Is(pres.error(), syncnet::ErrRemoved);
  }
  if (!pres) {
    if (Is(pres.error(), syncnet::ErrUnknownDevice)) {
      {
        Lock l(mu_);
        cfg_.joined = false;
        saveConfigLocked();
      }
      forgetUploads();
    } else if (child_ && Is(pres.error(), syncnet::ErrRemoved)) {
      child_->serviceRefused();
    }
    // A refusal (403) alone ends nothing: the service cannot speak for this person's other
    // devices or a share's owner, who tell this device themselves (removedBy). It shows as a
    // problem, and the next due call asks again.
    return;
  }
  {
    Lock l(mu_);
    const Time now = Now();
    observedIP_ = pres->observed_ip;
    for (const auto& d : pres->devices) {
      presence_[d.device] = d;
      if (auto p = peers_.find(d.device); p != peers_.end()) {
        p->second.last_seen = std::max(p->second.last_seen, d.last_seen);
        p->second.addrs = d.addrs;
      }
    }
    for (const auto& k : pres->knocks) {
      knockedBy_[k] = now;
      tried_[k] = Time{};
    }
    savePeersLocked();
  }
  for (const auto& c : pres->claims) serverClaim(c.code_hash, c.claim);
  if (pres->mail > 0) fetchMail();
}

void Sync::forgetUploads() {
  {
    std::lock_guard core(core_.mu());
    Files::Deferred deferred;
    Lock l(mu_);
    std::vector<std::string> gone = takeUploadsLocked();
    pendingDelete_.insert(pendingDelete_.end(), gone.begin(), gone.end());
  }
  (void)files_.Flush();
}

std::vector<std::string> Sync::takeUploadsLocked() {
  std::vector<std::string> gone;
  for (const auto& [pid, p] : peers_) {
    auto item = files_.Outbox(pid);
    if (!item || item->uploaded.empty()) continue;
    gone.insert(gone.end(), item->uploaded.begin(), item->uploaded.end());
    item->uploaded.clear();
    (void)files_.SetOutbox(pid, item);
  }
  return gone;
}

// ---- The sync stream protocol ------------------------------------------------------------------

std::tuple<int, std::string, replica::VV> Sync::hello(const std::string& peer, bool& whole) {
  Lock l(mu_);
  return {1, id_ ? id_->ID : std::string(), reportLocked(peer, whole)};
}

replica::VV Sync::reportLocked(const std::string& peer, bool& whole) const {
  whole = unconfirmed_.contains(peer);
  replica::VV vv = cfg_.vv;
  if (whole && id_) {
    if (auto it = vv.find(id_->ID); it != vv.end() && it->second > firm_) it->second = firm_;
    std::erase_if(vv, [](const auto& kv) { return kv.second == 0; });
  }
  return vv;
}

void Sync::takeReportLocked(const std::string& peer, Peer& p, const replica::VV& vv, bool whole) {
  replica::VV bounded = child_ ? child_->boundAckLocked(peer, vv) : replica::SaneCopy(vv);
  heard_.insert(peer);
  if (whole) {
    // Lower is always safe (what the peer has is sent again); a vector kept above what the
    // peer holds makes this device send it nothing of what it lacks.
    p.acked = std::move(bounded);
    lowered_.insert(peer);
  } else {
    p.acked = replica::Join(p.acked, bounded);
  }
}

void Sync::gotHello(const std::string& peer, const replica::VV& vv, bool whole) {
  bool delivered = false;
  {
    Lock l(mu_);
    const Time now = Now();
    reached_[peer] = now;
    if (auto p = peers_.find(peer); p != peers_.end()) {
      takeReportLocked(peer, p->second, vv, whole);
      p->second.last_seen = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      savePeersLocked();
      delivered = completeMailedPairingLocked(peer);
    }
    needAck_[peer] = false;
  }
  if (delivered) notifyUI();
}

Status Sync::exchange(const std::string& peer, Channel& ch, bool dialer) {
  bool wholeMine = false;
  auto [v, me, vv] = hello(peer, wholeMine);
  (void)v;
  if (me.empty()) return Fail(Error(std::string("no identity")));
  ELV_ASSIGN(std::string mine, encodeHello(me, vv, false, wholeMine));
  if (dialer) ELV_TRY(ch.Send(mine));
  ELV_ASSIGN(std::string theirs, ch.Recv(kMaxHello));
  std::string device;
  replica::VV peerVV;
  bool removed = false, whole = false;
  ELV_TRY(decodeHello(theirs, device, peerVV, removed, &whole));
  if (device != peer) return Fail(Error(std::string("wrong device")));
  if (removed) {
    // Only a dialling peer tells; this side's hello is the receipt, sent once it is believed
    // (otherwise the peer tells again later).
    if (!dialer && removedBy(peer)) (void)ch.Send(mine);
    return Fail(Error(std::string("removed")));
  }
  if (!dialer) ELV_TRY(ch.Send(mine));
  gotHello(peer, peerVV, whole);

  auto sendPart = [&]() -> Status {
    auto item = files_.Outbox(peer);
    if (owed(item, peerVV)) {
      item->uploaded.clear();
      ELV_ASSIGN(std::string frame, encodeFrame(&*item));
      ELV_TRY(ch.Send(frame));
    }
    ELV_ASSIGN(std::string done, encodeFrame(nullptr));
    return ch.Send(done);
  };
  auto recvPart = [&]() -> Status {
    for (;;) {
      ELV_ASSIGN(std::string json, ch.Recv(kMaxStreamMessage));
      std::optional<Item> item;
      bool done = false;
      ELV_TRY(decodeFrame(json, item, done));
      if (done) return Ok();
      if (!item || item->from != peer || item->to != me) continue;
      item->blobs.clear();
      item->uploaded.clear();
      ELV_TRY(files_.AddInbox(*item));
      Lock l(mu_);
      inboxDirty_ = true;
    }
  };
  if (dialer) {
    ELV_TRY(recvPart());
    ELV_TRY(sendPart());
  } else {
    ELV_TRY(sendPart());
    ELV_TRY(recvPart());
  }
  // The exchange went through, so the peer has this device's whole report (it sends nothing
  // before it has the hello). When the peer said it holds nothing beyond what this device
  // surely holds, there is nothing this device lost that it could send back: it need not be
  // told any more what this device holds as a whole. (Else, to a peer with nothing to send,
  // every report stays whole for the whole run, each taken in place of the last.) Only a hello
  // counts here: a mailed acknowledgement may have waited on the service since before the data
  // folder was put back.
  if (wholeMine) {
    Lock l(mu_);
    wholeSaid_.insert(peer);
    if (unconfirmed_.contains(peer) && id_) {
      replica::VV held = cfg_.vv;
      if (auto it = held.find(id_->ID); it != held.end() && it->second > firm_) it->second = firm_;
      if (replica::Covers(held, replica::SaneCopy(peerVV))) unconfirmed_.erase(peer);
    }
  }
  return Ok();
}

void Sync::handleSync(const std::string& peer, Channel& ch) {
  {
    Lock l(mu_);
    auto p = peers_.find(peer);
    if (p == peers_.end() || p->second.removed || !id_) return;
  }
  if (exchange(peer, ch, false)) Kick();
}

// ---- Direct step ------------------------------------------------------------------------------

void Sync::directStep() {
  struct Target {
    std::string id;
    Bytes ed;
    std::vector<std::string> addrs;
    std::vector<std::string> lan;
    bool simultaneous = false;
    bool wanted = false;
    bool work = false;  // an outbox item or an acknowledgement waits for it
    bool recentlyTried = false;
  };
  std::shared_ptr<Net> node;
  std::vector<Target> candidates;
  std::vector<Target> toTell;
  std::string me;
  bool noServers;
  {
    Lock l(mu_);
    if (!node_ || !id_) return;
    node = node_;
    me = id_->ID;
    const Time now = Now();
    for (auto it = tellRemoved_.begin(); it != tellRemoved_.end();) {
      auto p = peers_.find(*it);
      if (p == peers_.end() || !p->second.removed) {
        it = tellRemoved_.erase(it);
        continue;
      }
      Target t;
      t.id = *it;
      t.ed = p->second.Ed();
      t.addrs = p->second.addrs;
      if (auto lan = lan_.find(*it); lan != lan_.end()) t.lan = lan->second;
      t.recentlyTried = within(tried_, *it, now, Times.redial);
      if (!t.recentlyTried) {
        tried_[*it] = now;
        toTell.push_back(std::move(t));
      }
      ++it;
    }
    for (const auto& [pid, p] : peers_) {
      if (p.removed) continue;
      Target t;
      t.id = pid;
      t.ed = p.Ed();
      t.addrs = p.addrs;
      if (auto pr = presence_.find(pid); pr != presence_.end())
        t.addrs.insert(t.addrs.end(), pr->second.addrs.begin(), pr->second.addrs.end());
      if (auto lan = lan_.find(pid); lan != lan_.end()) t.lan = lan->second;
      t.simultaneous = knockHoldsLocked(knockedBy_, pid, now);
      auto ack = needAck_.find(pid);
      t.work = owed(files_.Outbox(pid), p.acked) || (ack != needAck_.end() && ack->second);
      t.wanted = t.work || longAgo(reached_, pid, now, Times.peer_check) || t.simultaneous;
      // Since this start the peer has not had this device's whole report over a stream (this
      // device may have reached it while its vault was still locked, before the start of its
      // replica): it is dialled now, not when it is next due for a visit. (Not knocked for, and
      // not once the report was mailed to it.)
      if (unconfirmed_.contains(pid) && !wholeSaid_.contains(pid) && !wholeMailed_.contains(pid)) t.wanted = true;
      t.recentlyTried = within(tried_, pid, now, Times.redial);
      if (t.wanted) candidates.push_back(std::move(t));
    }
    noServers = cfg_.no_servers;
  }
  // A removed peer is told so once over a direct stream, the only word of a removal it believes;
  // its hello in answer is the receipt. Nothing else goes to it.
  for (auto& t : toTell) {
    if (!node->Connected(t.ed)) {
      if (!t.lan.empty()) (void)node->ConnectAddrs(Times.connect, t.ed, t.lan);
      if (!node->Connected(t.ed) && !t.addrs.empty()) {
        t.addrs.erase(std::unique(t.addrs.begin(), t.addrs.end()), t.addrs.end());
        (void)node->Connect(Times.connect, t.ed, t.addrs, false);
      }
    }
    if (!node->Connected(t.ed)) continue;
    auto ch = node->Open(Times.stream_open, t.ed, Protocol::kSync);
    if (!ch) continue;
    auto told = [&]() -> Status {
      ELV_ASSIGN(std::string hello, encodeHello(me, {}, true));
      ELV_TRY((*ch)->Send(hello));
      ELV_ASSIGN(std::string theirs, (*ch)->Recv(kMaxHello));
      std::string device;
      replica::VV vv;
      bool removed = false;
      ELV_TRY(decodeHello(theirs, device, vv, removed));
      if (device != t.id) return Fail(Error(std::string("wrong device")));
      return Ok();
    }();
    (*ch)->Close();
    if (told) {
      Lock l(mu_);
      tellRemoved_.erase(t.id);
    }
  }

  // Whether a peer is connected is asked of the node without holding mu_ (the node calls the
  // gate, which takes mu_, from its own tasks).
  std::vector<Target> targets;
  for (auto& t : candidates) {
    if (t.simultaneous || !t.recentlyTried || node->Connected(t.ed)) targets.push_back(std::move(t));
  }
  {
    Lock l(mu_);
    const Time now = Now();
    for (const auto& t : targets) tried_[t.id] = now;
  }

  for (auto& t : targets) {
    bool ok = false;
    if (!node->Connected(t.ed)) {
      if (!t.lan.empty()) (void)node->ConnectAddrs(Times.connect, t.ed, t.lan);
      if (!node->Connected(t.ed) && !t.addrs.empty()) {
        t.addrs.erase(std::unique(t.addrs.begin(), t.addrs.end()), t.addrs.end());
        (void)node->Connect(Times.connect, t.ed, t.addrs, t.simultaneous);
      }
    }
    if (node->Connected(t.ed)) {
      auto ch = node->Open(Times.stream_open, t.ed, Protocol::kSync);
      if (ch) {
        Status st = exchange(t.id, **ch, true);
        (*ch)->Close();
        ok = st.has_value();
      }
    }
    if (ok) continue;
    bool knock = false;
    {
      Lock l(mu_);
      const Time now = Now();
      // Only a peer that something waits for is knocked: a knock keeps both devices at the fast
      // pace, calling the service every round, and a peer that is only checked on (as when the
      // two never reach each other and everything goes by mail) would keep them so for good.
      if (!noServers && cfg_.joined && t.work && longAgo(knocked_, t.id, now, Times.knock_window)) {
        knocked_[t.id] = now;
        knock = true;
      }
    }
    if (knock) {
      if (auto srv = server()) (void)srv->Knock(t.id);
    }
  }
}

}  // namespace elvarin::app::sync
