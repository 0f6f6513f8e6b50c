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
#include <sstream>
#include <sys/stat.h>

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

// Whether anything is at the name (a link is not followed; a name that can't be looked at for
// another reason than its absence counts as there).
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

Core::SyncFactory Factory(std::function<void(Sync&)> configure) {
  return [configure = std::move(configure)](Core& core, const std::string& folder) -> std::unique_ptr<SyncEngine> {
    auto hooks = std::make_unique<Shares>(core);
    Shares* shares = hooks.get();
    auto s = std::make_unique<Sync>(core, folder, std::move(hooks));
    if (configure) configure(*s);
    s->setAsideUnreadableIdentity();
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
  // A join by mail whose acknowledgement had not gone yet when the program stopped.
  if (!cfg_.join_ack.empty()) needAck_[cfg_.join_ack] = true;
  // A peer list entry whose id does not belong to its key is never used (its id would name an
  // outbox file).
  std::erase_if(peers_, [](const auto& kv) { return !IDOfKey(kv.first, kv.second.ed25519); });

  loadSetUpAgain();
  loadRestoredMark();
  const std::string path = files_.Path("device.json");
  // Whatever is at the name (a link, a pipe, a folder) counts as there: it is refused unread.
  if (present(path)) {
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

namespace {

constexpr std::size_t kMaxMarker = 64 * 1024;

// Where this computer's sync keys are kept: a hash of the machine's id and the sync folder's
// path (what device.place has always begun with), and the two apart, so that a data folder
// moved on this computer can be told from a copy. Empty hash: the machine has no id to read.
struct Place {
  std::string hash;
  std::string machine;  // a hash of the machine's id alone
  std::string folder;   // the sync folder's absolute path
  std::string id;       // the keys' device id (stored places only; empty in older ones)
};

std::string machineID() {
  std::string machine;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, machine) && !machine.empty()) break;
    machine.clear();
  }
  return machine;
}

Place placeHere(const Files& files) {
  Place p;
  const std::string machine = machineID();
  if (machine.empty()) return p;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(files.Path("device.json"), ec).parent_path(), ec);
  if (ec) return p;
  std::string text = "elvarin device place v1";
  text.push_back('\0');
  text += machine;
  text.push_back('\0');
  text += folder.string();
  p.hash = HexEncode(crypto::Sha256(AsBytes(text)));
  std::string m = "elvarin machine v1";
  m.push_back('\0');
  m += machine;
  p.machine = HexEncode(crypto::Sha256(AsBytes(m)));
  p.folder = folder.string();
  return p;
}

// device.place: the hash on the first line (all that earlier versions wrote and read), then
// "machine ", "id " and, last, "folder " lines; the folder is the rest of the text.
std::string placeText(const Place& p) {
  return p.hash + "\nmachine " + p.machine + "\nid " + p.id + "\nfolder " + p.folder;
}

Place parsePlace(const std::string& text) {
  Place p;
  std::size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (first) {
      p.hash = line;
      first = false;
    } else if (line.starts_with("machine ")) {
      p.machine = line.substr(8);
    } else if (line.starts_with("id ")) {
      p.id = line.substr(3);
    } else if (line.starts_with("folder ")) {
      p.folder = text.substr(at + 7);
      break;
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return p;
}

// Whether the sync folder still holds keys of the device id (the same file as here is not another
// place: a second name of this folder).
bool holdsKeys(const std::string& folder, const std::string& id, const std::string& here) {
  const std::string there = (fs::path(folder) / "device.json").string();
  struct stat a {}, b {};
  if (::stat(there.c_str(), &a) == 0 && ::stat(here.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return false;
  auto keys = syncwire::LoadIdentity(there);
  if (!keys) return false;
  const bool same = keys->ID == id;
  keys->Wipe();
  return same;
}

}  // namespace

Status Sync::keysPoint(std::string_view kind, bool written) {
  if (writePoint_) return writePoint_(kind, written);
  return Ok();
}

void Sync::notePlaceLocked() {
  Place here = placeHere(files_);
  if (here.hash.empty() || !id_) return;
  here.id = id_->ID;
  if (!keysPoint("place", false)) return;
  if (fsutil::AtomicWritePrivate(files_.Path("device.place"), placeText(here))) (void)keysPoint("place", true);
}

// Keys that were made for another computer, or for another data folder on this one (the data
// folder was copied), would give two computers one device id: both would sync with the same
// peers under that id and drift apart unseen. The copy gets keys of its own and must be set up
// again; the computer the keys were made for goes on as it was. A data folder moved on this
// computer (its old place holds these keys no more) goes on with its keys.
void Sync::checkPlaceLocked() {
  const Place here = placeHere(files_);
  if (here.hash.empty()) return;
  auto text = fsutil::ReadRegularFile(files_.Path("device.place"), kMaxMarker);
  const Place stored = text ? parsePlace(*text) : Place{};
  if (stored.hash.empty()) {
    // Keys from before the marker was kept (or a marker that can't be read): this is taken to be
    // their computer.
    notePlaceLocked();
    return;
  }
  std::optional<KeysGone> gone;
  if (stored.hash == here.hash) {
    // Keys other than the ones kept here, unless they are this computer's own earlier ones (put
    // back from a copy).
    if (!stored.id.empty() && stored.id != id_->ID && !ownKeysLocked(id_->ID)) gone = KeysGone::kCopiedElsewhere;
  } else if (stored.machine.empty() || stored.folder.empty()) {
    gone = KeysGone::kCopiedElsewhere;  // an earlier version's marker: this computer or another
  } else if (stored.machine != here.machine) {
    gone = KeysGone::kCopied;
  } else if (holdsKeys(stored.folder, id_->ID, files_.Path("device.json"))) {
    gone = KeysGone::kCopiedHere;
  }
  if (!gone) {
    // The same place, or the folder was moved here: the keys stay, and their place is noted.
    if (stored.hash != here.hash || stored.id != id_->ID || stored.machine.empty()) notePlaceLocked();
    return;
  }
  const std::string copied = id_->ID;
  // The marker is durable before the keys move: a stop in between leaves keys that the next start
  // checks again, never a computer without keys and without the marker.
  const bool marked = markSetUpAgainLocked(*gone, copied);
  id_.reset();
  if (!marked) return;  // set aside next time; until then this run doesn't sync with them
  if (!keysPoint("keys", false)) return;
  if (moveAside(files_.Path("device.json"), ".copied")) (void)keysPoint("keys", true);
}

void Sync::setAsideUnreadableIdentity() {
  Lock l(mu_);
  keepsPlace_ = true;
  if (id_) {
    checkPlaceLocked();
    if (id_) healLocked();
    return;
  }
  if (idUnreadable_) {
    // The next ensureIdentity makes new keys. The other devices know only the old ones, so the
    // status says that this computer must be set up again until it is (or no device that knew the
    // old keys is left). The marker is durable before the keys move aside.
    if (!markSetUpAgainLocked(KeysGone::kUnreadable, "")) return;
    if (!keysPoint("keys", false)) return;
    if (!moveAside(files_.Path("device.json"), ".unreadable")) return;
    (void)keysPoint("keys", true);
    idUnreadable_ = false;
    idProblem_.clear();
    problem_.clear();
    return;
  }
  if (newer_ || setUpAgain_) return;
  // No keys at all on a computer that syncs with others (device.json deleted, or lost in a stop
  // of an earlier version between moving it aside and writing the marker): it must be set up
  // again, and says so.
  const bool none = !present(files_.Path("device.json"));
  const bool paired = std::any_of(peers_.begin(), peers_.end(), [](const auto& kv) { return !kv.second.removed; });
  if (none && cfg_.enabled && !cfg_.removed && paired && !markSetUpAgainLocked(KeysGone::kMissing, "")) {
    setUpAgain_ = true;  // for this run at least
    keysGone_ = KeysGone::kMissing;
  }
}

// Keys of this computer's own: ones it had before they were set aside (their id is among those to
// retire), or ones a paired device has acknowledged changes of; never a paired device's own.
bool Sync::ownKeysLocked(const std::string& id) const {
  if (peers_.contains(id)) return false;
  return retire_.contains(id) || std::any_of(peers_.begin(), peers_.end(), [&](const auto& kv) {
           auto it = kv.second.acked.find(id);
           return !kv.second.removed && it != kv.second.acked.end() && it->second > 0;
         });
}

void Sync::healLocked() {
  if (setUpAgain_ && id_ && ownKeysLocked(id_->ID)) clearSetUpAgainLocked();
}

void Sync::adoptKeysLocked() {
  if (id_ || newer_) return;
  const std::string path = files_.Path("device.json");
  if (!present(path)) return;
  auto id = syncwire::LoadIdentity(path);
  if (!id) return;
  id_ = std::make_shared<const syncwire::Identity>(std::move(*id));
  if (!idProblem_.empty() && problem_ == idProblem_) problem_.clear();
  idUnreadable_ = false;
  idProblem_.clear();
  if (!keepsPlace_) return;
  checkPlaceLocked();
  if (id_) healLocked();
}

// The file holds the ids that this computer's old keys may have had, one a line: the devices
// whose changes it holds that are not among its peers (keys that are still another computer's,
// copied from it, are not among them). Lines that begin with "#" say why.
bool Sync::markSetUpAgainLocked(KeysGone why, const std::string& inUse, bool retireOwn) {
  retire_.clear();
  for (const auto& [did, n] : cfg_.vv) {
    if (!peers_.contains(did) && (retireOwn || !id_ || did != id_->ID) && did != inUse) retire_.insert(did);
  }
  std::string text;
  switch (why) {
    case KeysGone::kUnreadable: break;
    case KeysGone::kCopied: text = "#copied\n#other\n"; break;
    case KeysGone::kCopiedHere: text = "#copied\n#here\n"; break;
    case KeysGone::kCopiedElsewhere: text = "#copied\n#somewhere\n"; break;
    case KeysGone::kMissing: text = "#missing\n"; break;
  }
  for (const auto& did : retire_) text += did + "\n";
  setUpAgain_ = true;
  keysGone_ = why;
  if (!keysPoint("marker", false)) return false;
  if (!fsutil::AtomicWritePrivate(files_.Path("set-up-again"), text)) return false;
  (void)keysPoint("marker", true);
  return true;
}

void Sync::loadSetUpAgain() {
  const std::string path = files_.Path("set-up-again");
  auto text = fsutil::ReadRegularFile(path, kMaxMarker);
  if (!text) {
    // Something at the name that can't be read still says that this computer must be set up
    // again (unless its keys turn out to be its own: healLocked).
    if (present(path)) setUpAgain_ = true;
    return;
  }
  setUpAgain_ = true;
  keysGone_ = KeysGone::kUnreadable;
  bool copied = false, other = false, here = false, missing = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "#copied") {
      copied = true;
    } else if (line == "#here") {
      here = true;
    } else if (line == "#other") {
      other = true;
    } else if (line == "#missing") {
      missing = true;
    } else if (!line.empty() && line[0] != '#') {
      retire_.insert(line);
    }
  }
  if (missing) keysGone_ = KeysGone::kMissing;
  // A marker of the version before this one says only "#copied", which may have been either.
  if (copied) keysGone_ = other ? KeysGone::kCopied : here ? KeysGone::kCopiedHere : KeysGone::kCopiedElsewhere;
}

void Sync::clearSetUpAgainLocked(bool done) {
  if (done) {
    // The keys of another computer, set aside when the data folder was copied from it: this
    // computer is set up with keys of its own now and never uses them.
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(files_.Dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "device.json.copied" || name.starts_with("device.json.copied-")) doomed.push_back(it->path());
    }
    for (const auto& p : doomed) fs::remove(p, ec);
    if (!doomed.empty()) fsutil::SyncDir(files_.Dir());
  }
  if (!setUpAgain_) return;
  std::error_code ec;
  fs::remove(files_.Path("set-up-again"), ec);
  fsutil::SyncDir(fs::path(files_.Path("set-up-again")).parent_path().string());
  setUpAgain_ = false;
  keysGone_ = KeysGone::kUnreadable;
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
  // Keys put back at device.json since the start are used, never written over.
  if (keepsPlace_) adoptKeysLocked();
  if (id_) return Ok();
  if (!idProblem_.empty()) return Fail(Error(idProblem_));
  std::string name = DeviceName.empty() ? DefaultDeviceName() : DeviceName;
  ELV_ASSIGN(syncwire::Identity id, syncwire::NewIdentity(syncwire::CleanName(name)));
  auto made = std::make_shared<const syncwire::Identity>(std::move(id));
  // The sync web service knows this computer by its keys: new ones join the group afresh. Noted
  // before they are written, so that no stop leaves new keys taken for joined.
  if (cfg_.joined) {
    cfg_.joined = false;
    saveConfigLocked();
  }
  // The place names the new keys before they are written: a stop in between leaves no keys
  // (and the marker that says so, when there is one), never keys that a place of other keys
  // would take for a copy.
  if (keepsPlace_) {
    id_ = made;
    notePlaceLocked();
    id_.reset();
  }
  Status saved = keysPoint("keys", false);
  if (saved) saved = made->Save(files_.Path("device.json"));
  if (!saved) {
    return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save this computer’s sync keys (%v).", saved.error()));
  }
  (void)keysPoint("keys", true);
  id_ = std::move(made);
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
    wake_->WaitFor(pause);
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
  wake_->Send();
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
    if (knockHoldsLocked(knocked_, id, now)) return true;
  }
  return false;
}

bool Sync::knockHoldsLocked(const std::map<std::string, Time>& knocks, const std::string& peer, Time now) const {
  auto k = knocks.find(peer);
  if (k == knocks.end() || k->second == Time{} || now - k->second >= Times.knock_window) return false;
  // Reached after the knock: the knocked computer dialling every round, and the knocking one at
  // the fast pace, would only wake each other's rounds from here on (an exchange that a peer
  // starts wakes a round, and that round would dial back).
  auto r = reached_.find(peer);
  return r == reached_.end() || r->second <= k->second;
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
    if (!id_ && keepsPlace_) adoptKeysLocked();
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
  if (!halted_.exchange(true)) wake_->Close();
  {
    Lock l(mu_);  // a round waiting for its presence answer sees the halt
  }
  presCv_.notify_all();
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

void Sync::joinAckedLocked() {
  if (cfg_.join_ack.empty()) return;
  cfg_.join_ack.clear();
  saveConfigLocked();
}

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
