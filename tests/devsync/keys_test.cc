// This computer's sync keys and the files that say where they belong: keys put back from a copy,
// keys deleted, a data folder moved or copied, a computer removed from sync and set up again,
// files of the sync folder that are not small regular files, and the device program stopped at
// each write of the keys' own path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "tests/devsync/device.h"
#include "tests/support/planted.h"

namespace elvarin::devsync {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::ReadFile;
using elvarin::testing::WriteFile;

const std::string kSetAside =
    "This computer’s sync keys couldn’t be read, so it no longer syncs with your other devices. Set it up again "
    "from Settings › Sync.";
const std::string kMissing =
    "This computer’s sync keys are missing, so it no longer syncs with your other devices. Set it up again from "
    "Settings › Sync.";
const std::string kCopiedHere =
    "This data folder’s sync keys were copied from another Elvarin data folder on this computer, so Elvarin made "
    "new ones for it. Until it’s set up again from Settings › Sync, it doesn’t sync with your other devices.";
const std::string kCopiedOther =
    "This computer’s sync keys were copied from another computer, so Elvarin made new ones for it. Until it’s set "
    "up again from Settings › Sync, it doesn’t sync with your other devices.";
const std::string kCopiedEither =
    "This computer’s sync keys were copied from another computer or another Elvarin data folder, so Elvarin made "
    "new ones for it. Until it’s set up again from Settings › Sync, it doesn’t sync with your other devices.";
const std::string kRemoved =
    "This computer was removed from sync on another of your devices. Its logins stay here, but they no longer sync.";

// What the device program said, each line with the time it came (from the program's start).
struct Ran {
  int status = -1;  // the wait status; -1: it was stopped at the limit
  std::vector<std::pair<std::chrono::milliseconds, std::string>> lines;
  std::chrono::milliseconds took{0};
  bool Killed() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 9; }
  // The time of the first line that begins with the text; -1 when none did.
  long long At(std::string_view text) const {
    for (const auto& [t, l] : lines)
      if (l.starts_with(text)) return t.count();
    return -1;
  }
  std::string Text() const {
    std::string out;
    for (const auto& [t, l] : lines) out += l + "\n";
    return out;
  }
};

// Runs the device program (manual rounds) on the folder with the commands, and, when fault is
// given, ELVARIN_TEST_FAULT set to it; stops it (SIGKILL) when it has not ended within limit.
Ran RunDevice(const fs::path& dir, const std::string& service, const std::vector<std::string>& commands,
              const std::string& fault = "", std::chrono::milliseconds limit = 60s) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (!fault.empty()) setenv("ELVARIN_TEST_FAULT", fault.c_str(), 1);
    execl(ELVARIN_TEST_DEVICE, ELVARIN_TEST_DEVICE, dir.c_str(), service.c_str(), "beta", "manual", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string all;
  for (const auto& c : commands) all += c + "\n";
  // A program that never reads would block the test on a full pipe: the commands are small.
  (void)!write(in[1], all.data(), all.size());
  close(in[1]);
  Ran run;
  std::string partial;
  const auto end = start + limit;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      open = false;
      break;
    }
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      run.lines.emplace_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
          partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  close(out[0]);
  int status = 0;
  if (open) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.status = -1;
  } else {
    waitpid(pid, &status, 0);
    run.status = status;
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

// A sync view as the tests read it.
std::string Says(Device& d) { return d.core().SyncView().status; }

class KeysTest : public DevicesTest {
 protected:
  // Alpha holds the vault, beta is set up from it; both in step.
  void Pair() {
    a_ = MakeDevice("alpha");
    a_->Open();
    a_->CreateVault();
    b_ = MakeDevice("beta");
    b_->Open();
    ASSERT_TRUE(PairByCode(*a_, *b_));
    expected_[a_->Add("Made on alpha", "pw-alpha")] = "pw-alpha";
    expected_[b_->Add("Made on beta", "pw-beta")] = "pw-beta";
    auto pairing = a_->core().SyncPairStart(kPassword);
    ASSERT_TRUE(pairing.has_value());
    secretKey_ = pairing->secret_key;
    a_->core().SyncPairCancel();
    ASSERT_TRUE(InStep({a_.get(), b_.get()}));
  }
  // Every login saved anywhere is on each device, and each says "Up to date".
  bool InStep(const std::vector<Device*>& devices, std::chrono::milliseconds limit = 60s) {
    const bool ok = Eventually([&] {
      if (!Converged(devices, expected_)) return false;
      for (Device* d : devices)
        if (Says(*d) != "Up to date") return false;
      return true;
    }, limit);
    if (!ok) {
      for (Device* d : devices) ADD_FAILURE() << d->name() << ": " << Says(*d) << ", " << d->Snapshot().size() << " logins";
    }
    return ok;
  }
  // A device on the folder (another name for a folder made elsewhere), unlocked with the Secret Key
  // (its secret store is new).
  std::unique_ptr<Device> OpenAt(const fs::path& dir, const std::string& name) {
    auto d = std::make_unique<Device>(dir, name, base_);
    d->Open();
    app::UnlockInput in;
    in.password = kPassword;
    in.secret_key = secretKey_;
    in.remember = true;
    auto [result, st] = d->core().VaultUnlockWith(std::move(in));
    EXPECT_TRUE(st.has_value() && result.needs.empty()) << (st ? result.needs : st.error().message());
    return d;
  }
  // A login made on the device reaches alpha, and one made on alpha reaches it.
  void BothWays(Device& d, const std::string& tag) {
    expected_[d.Add(tag + " here", "pw-" + tag + "-here")] = "pw-" + tag + "-here";
    expected_[a_->Add(tag + " on alpha", "pw-" + tag + "-alpha")] = "pw-" + tag + "-alpha";
    EXPECT_TRUE(InStep({a_.get(), &d})) << tag;
  }
  std::set<std::string> DevicesOf(Device& d) {
    std::set<std::string> out;
    for (const auto& dev : d.core().SyncView().devices) out.insert(dev.id);
    return out;
  }

  std::unique_ptr<Device> a_, b_;
  std::string secretKey_;
  std::map<std::string, std::string> expected_;  // login id -> password
};

// Good keys put back after they were set aside as unreadable, with the program stopped or while it
// runs: the status follows the keys in use (they are this computer's own, which its peer knows), the
// marker goes, sync goes on, also after a restart.
TEST_F(KeysTest, GoodKeysPutBackHealTheStatus) {
  Pair();
  const std::string id = b_->id();
  const fs::path keys = b_->dir() / "sync/device.json";
  const std::string good = ReadFile(keys);
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "put back while it runs" : "put back while it is stopped");
    b_->Close();
    WriteFile(keys, "{\"version\":1,");
    b_ = OpenAt(b_->dir(), "beta");
    ASSERT_EQ(Says(*b_), kSetAside);
    EXPECT_TRUE(b_->core().SyncView().set_up_again);
    if (running) {
      WriteFile(keys, good);
    } else {
      b_->Close();
      WriteFile(keys, good);
      b_ = OpenAt(b_->dir(), "beta");
    }
    EXPECT_TRUE(Eventually([&] { return b_->id() == id && !b_->core().SyncView().set_up_again; }))
        << Says(*b_);
    EXPECT_FALSE(fs::exists(b_->dir() / "sync/set-up-again"));
    BothWays(*b_, running ? "running" : "stopped");
    b_->Close();
    b_ = OpenAt(b_->dir(), "beta");
    EXPECT_EQ(b_->id(), id);
    EXPECT_FALSE(b_->core().SyncView().set_up_again);
    EXPECT_TRUE(InStep({a_.get(), b_.get()}));
    // Nothing is left that a join could take for this computer's old keys: a code is refused.
    app::JoinInput join;
    join.code = "ABCD-1234";
    join.secret_key = secretKey_;
    join.password = kPassword;
    EXPECT_FALSE(b_->core().SyncJoinStart(join).has_value());
  }
  EXPECT_EQ(DevicesOf(*a_), (std::set<std::string>{a_->id(), id}));
}

// A computer removed from sync on another device is set up again from it, keeping its vault, with
// keys of its own; both go on syncing.
TEST_F(KeysTest, RemovedComputerIsSetUpAgain) {
  Pair();
  const std::string old = b_->id();
  ASSERT_TRUE(a_->core().RemoveSyncDevice(old).has_value());
  ASSERT_TRUE(Eventually([&] { return Says(*b_) == kRemoved; }, 60s)) << Says(*b_);
  expected_[b_->Add("Made while removed", "pw-removed")] = "pw-removed";
  EXPECT_TRUE(b_->core().SyncView().set_up_again);
  ASSERT_TRUE(PairByCode(*a_, *b_));
  EXPECT_NE(b_->id(), old);
  BothWays(*b_, "again");
  EXPECT_EQ(DevicesOf(*a_), (std::set<std::string>{a_->id(), b_->id()}));
  b_->Close();
  b_ = OpenAt(b_->dir(), "beta");
  EXPECT_TRUE(InStep({a_.get(), b_.get()}));
  EXPECT_FALSE(b_->core().SyncView().set_up_again);
}

// A deleted device.json (or keys lost in a stop of an earlier version between moving them aside and
// writing the marker) on a paired computer: never "Up to date"; it says what is wrong and is set up
// again from the other device.
TEST_F(KeysTest, MissingKeysAskToBeSetUpAgain) {
  Pair();
  b_->Close();
  fs::remove(b_->dir() / "sync/device.json");
  b_ = OpenAt(b_->dir(), "beta");
  expected_[a_->Add("Made while beta had no keys", "pw-nokeys")] = "pw-nokeys";
  b_->core().SyncRound();
  EXPECT_EQ(Says(*b_), kMissing);
  EXPECT_EQ(b_->core().SyncView().tone, "problem");
  EXPECT_TRUE(b_->core().SyncView().set_up_again);
  b_->Close();
  b_ = OpenAt(b_->dir(), "beta");
  EXPECT_EQ(Says(*b_), kMissing);
  ASSERT_TRUE(PairByCode(*a_, *b_));
  BothWays(*b_, "after");
}

// A data folder moved on the same computer goes on syncing with its keys; a copy that leaves the
// original in place is caught, and its status says where the keys came from.
TEST_F(KeysTest, MovedDataFolderKeepsSyncing) {
  Pair();
  const std::string id = b_->id();
  b_->Close();
  const fs::path moved = tmp_.path() / "new-disk" / "Elvarin";
  fs::create_directories(moved.parent_path());
  fs::rename(b_->dir(), moved);
  b_ = OpenAt(moved, "beta");
  EXPECT_EQ(b_->id(), id);
  EXPECT_FALSE(b_->core().SyncView().set_up_again) << Says(*b_);
  BothWays(*b_, "moved");
  EXPECT_NE(ReadFile(moved / "sync/device.place").find(fs::weakly_canonical(moved / "sync").string()),
            std::string::npos);
  b_->Close();
  b_ = OpenAt(moved, "beta");
  EXPECT_EQ(b_->id(), id);
  EXPECT_TRUE(InStep({a_.get(), b_.get()}));
}

TEST_F(KeysTest, WhereCopiedKeysCameFrom) {
  Pair();
  const std::string id = b_->id();
  b_->Close();
  const std::string place = ReadFile(b_->dir() / "sync/device.place");
  auto line = [&](std::string_view key) {
    auto at = place.find("\n" + std::string(key) + " ");
    EXPECT_NE(at, std::string::npos) << key;
    auto end = place.find('\n', at + 1);
    return place.substr(at + key.size() + 2, end == std::string::npos ? std::string::npos : end - at - key.size() - 2);
  };
  const std::string hash = place.substr(0, place.find('\n'));
  const std::string machine = line("machine");
  const fs::path others = tmp_.path() / "others";
  fs::create_directories(others);
  ASSERT_TRUE(syncwire::NewIdentity("other").value().Save((others / "device.json").string()).has_value());
  struct Case {
    const char* name;
    std::string place;  // device.place of the copy (empty: as copied)
    std::string status;  // empty: goes on with the keys
  };
  const std::string other(64, '0');
  const Case cases[] = {
      {"a copy beside the original", "", kCopiedHere},
      {"moved from a folder that is gone", hash + "\nmachine " + machine + "\nid " + id + "\nfolder /nowhere/sync", ""},
      {"moved from a folder that holds other keys", hash + "\nmachine " + machine + "\nid " + id + "\nfolder " +
                                                        others.string(), ""},
      {"from another computer", other + "\nmachine " + other + "\nid " + id + "\nfolder /nowhere/sync", kCopiedOther},
      {"a place an earlier version noted", other, kCopiedEither},
      // Last, in beta's own folder: alpha's device.json copied in over beta's.
      {"keys of another device copied in", "", kCopiedEither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool last = &c == std::end(cases) - 1;
    const fs::path copy = last ? b_->dir() : tmp_.path() / ("copy-" + std::to_string(&c - cases));
    if (!last) fs::copy(b_->dir(), copy, fs::copy_options::recursive);
    if (last) fs::copy_file(a_->dir() / "sync/device.json", copy / "sync/device.json", fs::copy_options::overwrite_existing);
    if (!c.place.empty()) WriteFile(copy / "sync/device.place", c.place);
    auto d = OpenAt(copy, "copy");
    auto v = d->core().SyncView();
    if (c.status.empty()) {
      EXPECT_EQ(d->id(), id);
      EXPECT_FALSE(v.set_up_again) << v.status;
    } else {
      EXPECT_EQ(v.status, c.status);
      EXPECT_TRUE(v.set_up_again);
      EXPECT_NE(d->id(), id);
      EXPECT_TRUE(fs::exists(copy / "sync/device.json.copied"));
    }
    d->Close();
    // The original's keys stay where they are.
    if (!last) {
      EXPECT_EQ(syncwire::LoadIdentity((b_->dir() / "sync/device.json").string()).value().ID, id);
    }
  }
}

// ---- Files of the sync folder that are not small regular files ---------------------------------

// Suites of their own, so that each runs as a case of its own.
class SyncFilesTest : public KeysTest {};
class KeysStopTest : public KeysTest {};

// Each shape at each file that the sync code reads, beta's program started on the folder: it
// starts, the vault unlocks, its logins are all there, the status is clear, and nothing blocks.
TEST_F(SyncFilesTest, NotSmallRegularFiles) {
  Pair();
  expected_[b_->Add("Waiting for alpha", "pw-waiting")] = "pw-waiting";
  const std::string aID = a_->id();
  b_->Close();
  // An item waiting in the inbox, as a received one would.
  WriteFile(b_->dir() / "sync/inbox/000000000000000000000000.json", "{}");
  // Each case runs on beta's own folder (a copy elsewhere would be taken for one), put back as it
  // was before each.
  const fs::path dir = b_->dir();
  const fs::path tmpl = tmp_.path() / "beta-as-it-was";
  fs::copy(dir, tmpl, fs::copy_options::recursive);
  const std::string files[] = {
      "device.json", "device.place", "set-up-again", "state.sealed", "config.json", "peers.json",
      "outbox/" + aID + ".json", "inbox/000000000000000000000000.json",
  };
  int n = 0;
  std::string figures;
  for (const auto& file : files) {
    for (const auto& shape : elvarin::testing::NotSmallRegularFiles()) {
      SCOPED_TRACE(file + ": " + shape.name);
      ++n;
      fs::remove_all(dir);
      fs::copy(tmpl, dir, fs::copy_options::recursive);
      const fs::path at = dir / "sync" / file;
      fs::create_directories(at.parent_path());
      fs::remove(at);
      shape.plant(at);
      Ran run = RunDevice(dir, base_, {"unlock " + secretKey_, "round", "wait", "round", "wait", "status", "snapshot"}, "", 60s);
      figures += file + " / " + shape.name + ": unlocked at " + std::to_string(run.At("ok")) + " ms, ended at " +
                 std::to_string(run.took.count()) + " ms; " +
                 (run.lines.size() > 5 ? run.lines[5].second.substr(0, run.lines[5].second.find('\t')) : "") + "\n";
      // Every shape is tried, whatever the others did.
      if (run.status != 0 || run.lines.size() < 7) {
        ADD_FAILURE() << (run.status == -1 ? "stopped at the limit" : "ended otherwise") << ":\n" << run.Text();
        continue;
      }
      EXPECT_EQ(run.lines[0].second, "ok") << run.Text();
      const std::string status = run.lines[5].second;
      const bool setUpAgain = status.find("\t1\t") != std::string::npos;
      if (file == "device.json") {
        EXPECT_TRUE(status.starts_with(kSetAside)) << status;
      } else {
        EXPECT_FALSE(setUpAgain) << status;
        if (file != "config.json") {
          EXPECT_FALSE(status.starts_with("\t")) << "no status at all";
        }
      }
      std::set<std::string> passwords;
      for (std::size_t i = 6; i < run.lines.size() && run.lines[i].second != "end"; ++i) {
        std::istringstream in(run.lines[i].second);
        std::string lid, title, pw;
        std::getline(in, lid, '\t');
        std::getline(in, title, '\t');
        std::getline(in, pw, '\t');
        passwords.insert(pw);
      }
      for (const auto& [lid, pw] : expected_) EXPECT_TRUE(passwords.contains(pw)) << "lost " << pw;
    }
  }
  std::printf("%d planted files:\n%s", n, figures.c_str());
}

// ---- Stopped at each write of the keys' path --------------------------------------------------

// The device program stopped (as by SIGKILL) before or after each write of the paths that set keys
// aside and make new ones (a copied data folder at start; new keys for the join that sets it up
// again; a removed computer's keys retired), then started again: it never says "Up to date"
// without keys that its peer knows, is set up again from alpha, and then syncs both ways, with
// every login kept.
TEST_F(KeysStopTest, AtEachWriteOfTheKeysPath) {
  Pair();
  b_->Close();
  const fs::path tmpl = tmp_.path() / "template";
  fs::copy(b_->dir(), tmpl, fs::copy_options::recursive);
  b_ = OpenAt(b_->dir(), "beta");
  struct Point {
    const char* path;  // "copied": at the start on a copy; "join": making keys for the join
    const char* when;
    const char* kind;
    bool atStart;  // armed before the program starts (else once it is unlocked)
  };
  std::vector<Point> points;
  for (const char* when : {"before", "after"}) {
    for (const char* kind : {"marker", "keys"}) points.push_back({"copied", when, kind, true});
    // The config notes that the new keys have not joined the service; the place names them;
    // then they are written. The start itself writes keys (moved aside), never a place or config.
    points.push_back({"join", when, "config", true});
    points.push_back({"join", when, "place", true});
    points.push_back({"join", when, "keys", false});
  }
  int n = 0, kills = 0;
  for (const auto& p : points) {
    const std::string point = std::string("kill ") + p.when + " " + p.kind;
    SCOPED_TRACE(std::string(p.path) + ": " + point);
    const fs::path dir = tmp_.path() / ("stopped-" + std::to_string(++n));
    fs::copy(tmpl, dir, fs::copy_options::recursive);
    Ran run;
    if (std::string_view(p.path) == "copied") {
      run = RunDevice(dir, base_, {"unlock " + secretKey_}, point);
    } else {
      auto pairing = a_->core().SyncPairStart(kPassword);
      ASSERT_TRUE(pairing.has_value());
      const std::string join = "join " + pairing->code + " " + secretKey_;
      run = p.atStart ? RunDevice(dir, base_, {"unlock " + secretKey_, join}, point)
                      : RunDevice(dir, base_, {"unlock " + secretKey_, "fault " + point, join});
      a_->core().SyncPairCancel();
    }
    EXPECT_TRUE(run.Killed()) << "never came to the point:\n" << run.Text();
    kills += run.Killed();
    auto d = OpenAt(dir, "copy-" + std::to_string(n));
    d->core().SyncRound();
    auto v = d->core().SyncView();
    EXPECT_NE(v.status, "Up to date");
    EXPECT_EQ(v.status, kCopiedHere);
    EXPECT_TRUE(v.set_up_again);
    EXPECT_NE(d->id(), b_->id());
    d->Close();
    d = OpenAt(dir, "copy-" + std::to_string(n));
    EXPECT_EQ(Says(*d), kCopiedHere);
    ASSERT_TRUE(PairByCode(*a_, *d));
    EXPECT_NE(d->id(), b_->id());
    BothWays(*d, "case " + std::to_string(n));
    EXPECT_FALSE(fs::exists(dir / "sync/device.json.copied"));
    // Alpha no longer waits for it once it is gone.
    EXPECT_TRUE(a_->core().RemoveSyncDevice(d->id()).has_value());
    d->Close();
    if (HasFatalFailure()) return;
  }
  // Beta, whose keys the copies had, went on as it was.
  EXPECT_TRUE(InStep({a_.get(), b_.get()}));
  std::printf("copied data folder: %d of %zu points reached and stopped at\n", kills, points.size());
}

TEST_F(KeysStopTest, RemovedAndStoppedAtEachWriteOfItsSetUp) {
  Pair();
  const std::string old = b_->id();
  ASSERT_TRUE(a_->core().RemoveSyncDevice(old).has_value());
  ASSERT_TRUE(Eventually([&] { return Says(*b_) == kRemoved; }, 60s)) << Says(*b_);
  b_->Close();
  const fs::path dir = b_->dir();
  struct Point {
    const char* when;
    const char* kind;
  };
  // The old keys' marker and their removal, then the new keys' place and file: each stop comes at
  // the first write of its kind on the way.
  const Point points[] = {{"before", "marker"}, {"after", "marker"}, {"before", "keys"}, {"after", "keys"},
                          {"before", "place"},  {"after", "place"}};
  int kills = 0;
  for (const auto& p : points) {
    const std::string point = std::string("kill ") + p.when + " " + p.kind;
    SCOPED_TRACE(point);
    auto pairing = a_->core().SyncPairStart(kPassword);
    ASSERT_TRUE(pairing.has_value());
    Ran run = RunDevice(dir, base_, {"unlock " + secretKey_, "fault " + point, "join " + pairing->code + " " + secretKey_});
    a_->core().SyncPairCancel();
    EXPECT_TRUE(run.Killed()) << "never came to the point:\n" << run.Text();
    kills += run.Killed();
    auto d = OpenAt(dir, "beta");
    d->core().SyncRound();
    auto v = d->core().SyncView();
    EXPECT_EQ(v.status, kRemoved);
    EXPECT_TRUE(v.set_up_again);
    EXPECT_EQ(d->Snapshot().size(), expected_.size());
    d->Close();
  }
  b_ = OpenAt(dir, "beta");
  ASSERT_TRUE(PairByCode(*a_, *b_));
  EXPECT_NE(b_->id(), old);
  BothWays(*b_, "set up again");
  EXPECT_EQ(DevicesOf(*a_), (std::set<std::string>{a_->id(), b_->id()}));
  std::printf("removed computer: %d of %zu points reached and stopped at\n", kills, std::size(points));
}

}  // namespace
}  // namespace elvarin::devsync
