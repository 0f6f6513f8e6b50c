// The engine object: construction, the identity and the node, the connection gate, the loop and
// its pace, rounds, stopping.
#include "app/sync/sync.h"

#include "app/sync/share_child.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/fsutil/fsutil.h"
#include "platform/computer/computer.h"
#include "platform/httpclient/curl_client.h"

namespace elvarin::app::sync {

namespace fs = std::filesystem;

namespace {

// How often an unknown caller on a share's node makes the share fetch its mail (see allowed).
constexpr std::chrono::seconds kCallerFetchEvery{5};

constexpr std::string_view kRefusedStatus =
    "The Elvarin server refused this computer. Elvarin will try again; until then, changes sync only directly "
    "between your devices.";

constexpr std::string_view kUnreadableKeys =
    "This computer’s sync keys can’t be read (%v), so sync is paused. Elvarin won’t replace them with new ones.";

// Moves the file at path to path + suffix, or to that name followed by "-2", "-3" and so on
// when it is taken: never over another file. Answers whether it moved.
bool moveAside(const std::string& path, const std::string& suffix) {
  const std::string base = path + suffix;
  for (int n = 1; n < 1000; ++n) {
    const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot refuse to replace: only a free name is used.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(to, ec)) || ec) continue;
      rc = ::rename(path.c_str(), to.c_str());
    }
    if (rc == 0) {
      fsutil::SyncDir(fs::path(path).parent_path().string());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

Core::SyncFactory Factory(std::function<void(Sync&)> configure) {
  return [configure = std::move(configure)](Core& core, const std::string& folder) -> std::unique_ptr<SyncEngine> {
    auto hooks = std::make_unique<Shares>(core);
    Shares* shares = hooks.get();
    auto s = std::make_unique<Sync>(core, folder, std::move(hooks));
    s->setAsideUnreadableIdentity();
    if (configure) configure(*s);
    shares->Attach(*s);
    return s;
  };
}

Sync::Sync(Core& core, std::string folder, std::unique_ptr<ShareHooks> shares)
    : core_(core), files_(std::move(folder)), shares_(shares ? std::move(shares) : std::make_unique<NoShares>()) {
  Now = [] { return std::chrono::system_clock::now(); };
  NewServer = [](const syncwire::Identity& id) -> std::shared_ptr<syncnet::Server> {
    return httpclient::NewSyncServer(syncnet::APIBase(), id.Copy());
  };
  cfg_ = files_.LoadConfig();
  peers_ = files_.LoadPeers();
  // A peer list entry whose id does not belong to its key is never used (its id would name an
  // outbox file).
  std::erase_if(peers_, [](const auto& kv) { return !IDOfKey(kv.first, kv.second.ed25519); });

  loadSetUpAgain();
  const std::string path = files_.Path("device.json");
  std::error_code ec;
  if (fs::exists(path, ec) || ec) {
    auto id = syncwire::LoadIdentity(path);
    if (id) {
      id_ = std::make_shared<const syncwire::Identity>(std::move(*id));
    } else if (Is(id.error(), syncwire::ErrNewerVersion)) {
      // Kept as it is; this computer's sync waits for an update.
      newer_ = true;
      idProblem_ = id.error().message();
    } else {
      idUnreadable_ = true;
      idProblem_ = Error::Wrap(ErrPlain, kUnreadableKeys, id.error()).message();
      problem_ = idProblem_;
    }
  }
}

// What ties this computer's sync keys to this computer and this data folder: a hash of the
// machine's id and the sync folder's path, kept beside device.json. Empty when the machine has
// no id to read.
std::string Sync::placeMarker() const {
  std::string machine;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, machine) && !machine.empty()) break;
    machine.clear();
  }
  if (machine.empty()) return "";
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(files_.Path("device.json"), ec).parent_path(), ec);
  if (ec) return "";
  std::string text = "elvarin device place v1";
  text.push_back('\0');
  text += machine;
  text.push_back('\0');
  text += folder.string();
  return HexEncode(crypto::Sha256(AsBytes(text)));
}

void Sync::notePlaceLocked() {
  const std::string here = placeMarker();
  if (!here.empty()) (void)fsutil::AtomicWritePrivate(files_.Path("device.place"), here);
}

// Keys that were made for another computer, or for another data folder on this one (the data
// folder was copied), would give two computers one device id: both would sync with the same
// peers under that id and drift apart unseen. The copy gets keys of its own and must be set up
// again; the computer the keys were made for goes on as it was.
void Sync::checkPlaceLocked() {
  const std::string here = placeMarker();
  if (here.empty()) return;
  std::string stored;
  {
    std::ifstream in(files_.Path("device.place"));
    if (!in || !std::getline(in, stored)) stored.clear();
  }
  if (stored.empty()) {
    // Keys from before the marker was kept: this is taken to be their computer.
    notePlaceLocked();
    return;
  }
  if (stored == here || !moveAside(files_.Path("device.json"), ".copied")) return;
  const std::string copied = id_->ID;
  id_.reset();
  markSetUpAgainLocked(true, copied);
  if (cfg_.joined) {
    cfg_.joined = false;
    saveConfigLocked();
  }
}

void Sync::setAsideUnreadableIdentity() {
  Lock l(mu_);
  keepsPlace_ = true;
  if (id_) {
    checkPlaceLocked();
    return;
  }
  if (!idUnreadable_ || !moveAside(files_.Path("device.json"), ".unreadable")) return;
  // The next ensureIdentity makes new keys. The other devices know only the old ones, so the
  // status says that this computer must be set up again until it is (or no device that knew the
  // old keys is left). The sync web service knows only the old keys too: the new ones join the
  // group afresh.
  idUnreadable_ = false;
  idProblem_.clear();
  problem_.clear();
  markSetUpAgainLocked(false, "");
  if (cfg_.joined) {
    cfg_.joined = false;
    saveConfigLocked();
  }
}

// The file holds the ids that this computer's old keys may have had, one a line: the devices
// whose changes it holds that are not among its peers (keys that are still another computer's,
// copied from it, are not among them). The line "#copied" says why.
void Sync::markSetUpAgainLocked(bool copied, const std::string& inUse) {
  retire_.clear();
  for (const auto& [did, n] : cfg_.vv) {
    if (!peers_.contains(did) && (!id_ || did != id_->ID) && did != inUse) retire_.insert(did);
  }
  std::string text = copied ? "#copied\n" : "";
  for (const auto& did : retire_) text += did + "\n";
  (void)fsutil::AtomicWritePrivate(files_.Path("set-up-again"), text);
  setUpAgain_ = true;
  keysCopied_ = copied;
}

void Sync::loadSetUpAgain() {
  std::ifstream in(files_.Path("set-up-again"));
  if (!in) return;
  setUpAgain_ = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "#copied") {
      keysCopied_ = true;
    } else if (!line.empty()) {
      retire_.insert(line);
    }
  }
}

void Sync::clearSetUpAgainLocked() {
  if (!setUpAgain_) return;
  std::error_code ec;
  fs::remove(files_.Path("set-up-again"), ec);
  fsutil::SyncDir(fs::path(files_.Path("set-up-again")).parent_path().string());
  setUpAgain_ = false;
  keysCopied_ = false;
  retire_.clear();
}

void Sync::SetWritePoint(WritePoint point) {
  files_.SetWritePoint(point);
  writePoint_ = std::move(point);
}

Sync::~Sync() {
  Halt();
  if (loop_.joinable()) loop_.join();
  stopNode();
  (void)files_.Flush();
  {
    std::lock_guard core(core_.mu());
    dropCacheLocked();
  }
  std::vector<Task> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Sync::spawn(std::function<void()> task) {
  std::lock_guard l(tasksMu_);
  // Tasks that have ended are joined here, so that they do not pile up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

std::string Sync::DeviceID() {
  Lock l(mu_);
  return id_ ? id_->ID : std::string();
}

// ---- Identity and node ------------------------------------------------------------------------

std::string Sync::DefaultDeviceName() { return DeviceNameFor(platform::ComputerName()); }

std::string Sync::DeviceNameFor(const std::optional<std::string>& host) {
  std::string name = host.value_or("This computer");
  for (std::string_view cut : {".local", ".lan"}) {
    if (name.size() >= cut.size() && name.compare(name.size() - cut.size(), cut.size(), cut) == 0)
      name.resize(name.size() - cut.size());
  }
  std::replace(name.begin(), name.end(), '-', ' ');
  return syncwire::CleanName(name);
}

Status Sync::ensureIdentity() {
  Lock l(mu_);
  if (id_) return Ok();
  if (!idProblem_.empty()) return Fail(Error(idProblem_));
  std::string name = DeviceName.empty() ? DefaultDeviceName() : DeviceName;
  ELV_ASSIGN(syncwire::Identity id, syncwire::NewIdentity(syncwire::CleanName(name)));
  if (auto st = id.Save(files_.Path("device.json")); !st) {
    return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save this computer’s sync keys (%v).", st.error()));
  }
  id_ = std::make_shared<const syncwire::Identity>(std::move(id));
  if (keepsPlace_) notePlaceLocked();
  return Ok();
}

Status Sync::ensureNode() {
  std::shared_ptr<const syncwire::Identity> id;
  std::vector<std::string> listen;
  bool lan = false;
  NetTuning tuning;
  {
    Lock l(mu_);
    // A second caller waits for a start under way instead of starting a second node.
    nodeCv_.wait(l, [&] { return !nodeStarting_; });
    if (node_ || !id_ || halted()) return Ok();
    nodeStarting_ = true;
    id = id_;
    listen = Listen;
    lan = LocalNetwork;
    tuning = Times.net;
  }
  NetHooks hooks;
  hooks.allowed = [this](const std::string& d) { return allowed(d); };
  hooks.found = [this](const std::string& d, const std::vector<std::string>& a) { found(d, a); };
  hooks.handle_sync = [this](const std::string& d, Channel& ch) { handleSync(d, ch); };
  hooks.handle_pair = [this](const std::string& d, Channel& ch) { handlePair(d, ch); };
  auto started = Net::Start(*id, listen, lan, std::move(hooks), tuning);
  {
    Lock l(mu_);
    nodeStarting_ = false;
    if (started) node_ = std::move(*started);
  }
  nodeCv_.notify_all();
  if (!started) return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t start syncing on this computer (%v).", started.error()));
  return Ok();
}

void Sync::stopNode() {
  std::shared_ptr<Net> n;
  {
    Lock l(mu_);
    n = std::move(node_);
    node_.reset();
  }
  if (n) n->Close();
}

std::shared_ptr<syncnet::Server> Sync::server() {
  Lock l(mu_);
  if (!srv_ && id_) srv_ = NewServer(*id_);
  return srv_;
}

bool Sync::allowed(const std::string& device) {
  Lock l(mu_);
  if (auto it = peers_.find(device); it != peers_.end() && !it->second.removed) return true;
  // A removed peer still to be told so: only that hello goes to it (handleSync refuses it).
  if (tellRemoved_.contains(device)) return true;
  if (pair_ && pair_->done.empty() && pair_->failed.empty() && Now() < pair_->expires) return true;
  if (join_ && (join_->state == "connecting" || join_->state == "waiting")) {
    if (join_->inviter.empty() || join_->inviter == device) return true;
  }
  // An unknown device calling on a share whose invite is open is most likely the invited
  // person's, which mails its claim before it calls: the claim is fetched now instead of at the
  // next presence call (up to a minute away), so that the person's first logins come at once.
  // At most one such fetch every few seconds, whoever calls.
  const Time now = Now();
  if (child_ && child_->expectsClaimLocked(now) && now - callerAt_ >= kCallerFetchEvery) {
    callerAt_ = now;
    callerWaiting_ = true;
    l.unlock();
    Kick();
  }
  return false;
}

void Sync::found(const std::string& device, const std::vector<std::string>& addrs) {
  {
    Lock l(mu_);
    lan_[device] = addrs;
    tried_[device] = Time{};
  }
  Kick();
}

// ---- Loop -------------------------------------------------------------------------------------

void Sync::Start(std::function<void()> notify) {
  {
    Lock l(mu_);
    if (started_) return;
    started_ = true;
    notify_ = std::move(notify);
  }
  loop_ = std::thread([this] { loop(); });
}

void Sync::loop() {
  std::chrono::milliseconds pause{0};
  for (;;) {
    wake_.WaitFor(pause);
    if (halted()) return;
    Round();
    pause = interval();
  }
}

void Sync::Kick() {
  // A share's engine has no loop of its own: the device engine's loop runs its rounds (a batch
  // that arrived over a direct connection is merged by the round this wakes).
  if (child_) {
    child_->parent().Kick();
    return;
  }
  wake_.Send();
}

void Sync::notifyUI() {
  std::function<void()> n;
  {
    Lock l(mu_);
    n = notify_;
  }
  if (n) n();
}

void Sync::setProblem(std::string text) {
  Lock l(mu_);
  problem_ = std::move(text);
}

bool Sync::fastLocked(Time now) const {
  if (pair_ && pair_->done.empty() && pair_->failed.empty() && now < pair_->expires) return true;
  if (join_ && (join_->state == "connecting" || join_->state == "waiting")) return true;
  for (const auto& [id, t] : knocked_) {
    if (t != Time{} && now - t < Times.knock_window) return true;
  }
  return false;
}

std::chrono::milliseconds Sync::interval() {
  if (shares_->ChildrenFast()) return Times.fast;
  Lock l(mu_);
  return fastLocked(Now()) ? Times.fast : Times.interval;
}

bool Sync::activeLocked() const {
  return (cfg_.enabled && !cfg_.removed && id_) || pair_ || join_;
}

void Sync::Round() {
  bool ran = roundSelf();
  bool children = shares_->RoundChildren(*this);
  if (ran || children) notifyUI();
}

bool Sync::roundSelf() {
  Lock r(round_);
  bool active;
  {
    Lock l(mu_);
    active = activeLocked();
  }
  if (!active || halted()) {
    stopNode();
    return false;
  }
  const Time start = Now();
  if (auto st = ensureNode(); !st) setProblem(st.error().message());
  (void)localStep(nullptr);
  serverStep();
  joinStep();
  localIfDirty();
  directStep();
  localIfDirty();
  mailStep(start);
  return true;
}

void Sync::localIfDirty() {
  bool dirty;
  {
    Lock l(mu_);
    dirty = inboxDirty_;
  }
  if (dirty) (void)localStep(nullptr);
}

void Sync::Stop() {
  shares_->StopChildren();
  Lock r(round_);
  stopNode();
}

void Sync::Halt() {
  if (!halted_.exchange(true)) wake_.Close();
  Stop();
}

void Sync::ResumeNetwork() {
  shares_->StopChildren();
  {
    Lock r(round_);
    stopNode();
  }
  Kick();
}

void Sync::removedHereNow() {
  if (child_) {
    child_->serviceRemoved();
    return;
  }
  {
    Lock l(mu_);
    cfg_.removed = true;
    cfg_.enabled = false;
    cfg_.joined = false;
    saveConfigLocked();
  }
  core_.disableBiometric();
}

void Sync::saveConfigLocked() { (void)files_.SaveConfig(cfg_, &lastConfig_); }
void Sync::savePeersLocked() { (void)files_.SavePeers(peers_, &lastPeers_); }

void Sync::resetFilesLocked() {
  files_.Reset();
  ++filesGen_;
  lastConfig_.clear();
  lastPeers_.clear();
}

bool Sync::removedBy(const std::string& peer) {
  if (child_) {
    // Who speaks for the share comes from its records.
    std::lock_guard core(core_.mu());
    if (auto* v = core_.vaultLocked()) (void)child_->summaryLocked(v);
  }
  {
    Lock l(mu_);
    auto p = peers_.find(peer);
    if (p == peers_.end() || p->second.removed || !id_) return false;
    if (child_ && !child_->mayRemoveLocked(peer)) return false;
  }
  removedHereNow();
  Kick();
  notifyUI();
  return true;
}

std::string Sync::problemLocked() const {
  if (!problem_.empty() || !refused_) return problem_;
  return std::string(kRefusedStatus);
}

void Sync::tellRemovedLocked(const std::string& peer) {
  tellRemoved_.insert(peer);
  tried_[peer] = Time{};
}

bool Sync::removedHere() {
  Lock l(mu_);
  return cfg_.removed;
}

}  // namespace elvarin::app::sync
