// A device that stops in the middle of its work (killed, no shutdown) or whose sync files fail to
// be written, then started again on the same data folder: it loses nothing it had saved and
// catches up with the others. The device program stops, or fails a write, at a named point: before
// or after each write that the sync engine makes (the vault file it writes back, the replication
// state, the outbox, the merged inbox files, the config and the peer list).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

#include "tests/devsync/device.h"
#include "tests/devsync/program.h"

namespace elvarin::devsync {
namespace {

// Logins as this test compares them across the two kinds of device.
Logins Comparable(Logins in) {
  for (auto& [id, l] : in) {
    l.username.clear();
    l.notes.clear();
    l.vault.clear();
  }
  return in;
}

// Which logins one side has and the other lacks, or has otherwise.
std::string Difference(const Logins& a, const Logins& b) {
  std::string out;
  for (const auto& [id, l] : a) {
    if (!b.contains(id)) out += "only on alpha: " + l.title + "\n";
  }
  for (const auto& [id, l] : b) {
    auto it = a.find(id);
    if (it == a.end()) {
      out += "only on beta: " + l.title + "\n";
    } else if (!(it->second == l)) {
      out += "differs: " + it->second.title + " / " + l.title + "\n";
    }
  }
  return out;
}

// Login ids of the program's own saves: the first one of a case sorts after the second, so
// that a device which numbered its changes anew after a restart would give the second one a
// number the first one had.
std::string HighID(int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "ffffffff-ffff-4fff-bfff-ffffffff%04x", n & 0xffff);
  return buf;
}
std::string LowID(int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-00000000%04x", n & 0xffff);
  return buf;
}

// Restores the program from a backup ("restore ARGS") with a kill armed at point, then brings it
// to that point. The restore's own write stops it at once; at a point of the files that rounds
// write, rounds do (after then, once the restore has answered). It may also come there before the
// restore has answered: such a point is live from the restore's save of the vault file on, and
// the program's node serves the other device's rounds meanwhile (saving the peer list on each
// hello). Either way it must have ended at that point.
void RestoreUntilStopped(Program& b, const std::string& point, const std::string& args,
                         const std::function<void()>& then = {}, std::chrono::milliseconds rounds = 20s) {
  ASSERT_EQ(b.Ask("fault kill " + point), "ok");
  if (point.ends_with(" restore")) {
    b.Send("restore " + args);
  } else {
    const std::string answer = b.Ask("restore " + args);
    ASSERT_TRUE(answer == "ok" || answer.empty()) << answer;
    if (answer == "ok") {
      if (then) then();
      ASSERT_TRUE(b.RoundsUntilStopped(rounds)) << "never came to " << point;
    }
  }
  ASSERT_TRUE(b.WaitEnded(20s)) << "never came to " << point;
  ASSERT_TRUE(b.EndedAtFault()) << "ended, but not at " << point;
}

// Alpha, a device in this process, and beta, the device program, paired and in step.
class CrashTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    a_ = MakeDevice("alpha");
    a_->Open();
    a_->CreateVault();
    for (int i = 0; i < 3; ++i) AddOnAlpha("alpha start " + std::to_string(i));
    dir_ = tmp_.path() / "beta";
    b_ = std::make_unique<Program>(dir_, base_, "beta");
    auto view = a_->core().SyncPairStart(kPassword);
    ASSERT_TRUE(view.has_value());
    secretKey_ = view->secret_key;
    ASSERT_EQ(b_->Ask("join " + view->code + " " + secretKey_), "ok");
    ExpectInStep();
  }

  void AddOnAlpha(const std::string& title) {
    const std::string pw = "pw-" + title;
    expected_[a_->Add(title, pw)] = pw;
  }
  // Saves a login on beta; true once beta said it was saved.
  bool PutOnBeta(const std::string& id, const std::string& title) {
    const std::string pw = "pw-" + title;
    if (b_->Ask("put " + id + " " + title + " " + pw) != id) return false;
    expected_[id] = pw;
    return true;
  }
  // Beta after it stopped: started again, one round while its vault is still locked (a device
  // does this at start; what its sync files hold may leave then), then unlocked.
  void StartBetaAgain() {
    b_->Kill();
    b_ = std::make_unique<Program>(dir_, base_, "beta");
    ASSERT_EQ(b_->Ask("round"), "ok");
    ASSERT_EQ(b_->Ask("unlock " + secretKey_), "ok");
  }
  // Both devices come to hold the same logins, every one saved on either side among them; older
  // copies only where a case explains them (olderCopies).
  void ExpectInStep(bool olderCopies = false) {
    auto inStep = [&] {
      if (b_->Ask("round") != "ok") return false;
      Logins a = Comparable(a_->Snapshot());
      if (a != b_->Snapshot()) return false;
      for (const auto& [id, pw] : expected_) {
        auto it = a.find(id);
        if (it == a.end() || it->second.password != pw) return false;
      }
      return true;
    };
    if (!Eventually(inStep, 30s)) {
      const Logins a = Comparable(a_->Snapshot()), b = b_->Snapshot();
      std::string lost;
      for (const auto& [id, pw] : expected_) {
        if (!a.contains(id) && !b.contains(id)) lost += "on neither: " + pw + "\n";
        if (auto it = a.find(id); it != a.end() && it->second.password != pw)
          lost += "wanted " + pw + ", shown " + it->second.password + "\n";
      }
      FAIL() << Difference(a, b) << lost;
    }
    std::set<std::string> titles;
    for (const auto& [id, l] : a_->Snapshot()) {
      EXPECT_TRUE(titles.insert(l.title).second) << "twice: " << l.title;
      if (!olderCopies) EXPECT_FALSE(l.title.ends_with(" (older copy)")) << l.title;
    }
  }

  std::unique_ptr<Device> a_;
  std::unique_ptr<Program> b_;
  std::filesystem::path dir_;
  std::string secretKey_;
  std::map<std::string, std::string> expected_;  // login id -> password
};

// Stopped at each point of its writes, beta starts again and catches up: nothing that was in its
// vault, or came from alpha, is lost.
TEST_F(CrashTest, KilledInTheMiddleOfItsWork) {
  struct Point {
    const char* mode;  // "kill": ends there; "hold": ends there once another login was saved
    const char* when;
    const char* kind;
  };
  std::vector<Point> points;
  for (const char* kind : {"vault", "next", "state", "outbox", "inbox", "config", "peers"}) {
    for (const char* when : {"before", "after"}) {
      points.push_back({"kill", when, kind});
      // The vault, and the state it leads to, are written back under the core's lock, where no
      // other save can come.
      if (std::string_view(kind) != "vault" && std::string_view(kind) != "next")
        points.push_back({"hold", when, kind});
    }
  }
  int n = 0;
  for (const auto& p : points) {
    ++n;
    const std::string point = std::string(p.mode) + " " + p.when + " " + p.kind;
    SCOPED_TRACE(point);
    const std::string tag = "case" + std::to_string(n);
    ASSERT_EQ(b_->Ask("fault " + point), "ok");
    // The vault is written back and the inbox emptied for changes from alpha; the rest is
    // written for beta's own as well.
    const std::string_view kind = p.kind;
    if (kind == "vault" || kind == "next" || kind == "inbox") {
      AddOnAlpha(tag + "-alpha");
    } else {
      (void)PutOnBeta(HighID(n), tag + "-first");
    }
    ASSERT_TRUE(b_->RoundsUntilStopped()) << "never came to " << point;
    if (std::string_view(p.mode) == "hold") {
      ASSERT_TRUE(b_->Held()) << "ended before " << point;
      // Saved while the engine stands at the point, which ends the program once the vault file is
      // saved. (A save waits when the engine stands there while a round waits for that write
      // under the core's lock: the program ends without it, and nothing was saved.)
      const std::string title = tag + "-second";
      b_->Send("put " + LowID(n) + " " + title + " pw-" + title);
    }
    EXPECT_TRUE(b_->WaitEnded(20s)) << "never came to " << point;
    if (std::string_view(p.mode) == "hold" && b_->SavedWhileHeld()) {
      expected_[LowID(n)] = "pw-" + tag + "-second";
    }
    StartBetaAgain();
    ExpectInStep();
    if (HasFatalFailure()) return;
  }
}

// Killed at each write of a write-back of alpha's change (the state it leads to, written ahead of
// the vault file; the vault file; the state once the step is done), then started again after
// alpha changed the same login once more: beta takes what its vault file holds for what it is,
// the change from alpha or the value before it, and never for an edit of its own made at the
// restart, which would be stamped with that later time and win over alpha's newer edit (made
// while beta was down), leaving that one as an "(older copy)".
TEST_F(CrashTest, KilledAroundTheWriteBack) {
  struct Case {
    const char* point;
    bool locked;  // a round runs before the vault is unlocked
  };
  const Case cases[] = {
      {"before next", false}, {"after next", true},   {"before vault", false},
      {"after vault", true},  {"after vault", false}, {"before state", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.locked ? ", started locked" : ""));
    const std::string tag = "wb" + std::to_string(++n);
    const std::string id = a_->Add(tag, "pw-" + tag + "-1");
    expected_[id] = "pw-" + tag + "-1";
    ExpectInStep();
    ASSERT_EQ(b_->Ask(std::string("fault kill ") + c.point), "ok");
    a_->Edit(id, tag, "pw-" + tag + "-2");
    ASSERT_TRUE(b_->RoundsUntilStopped()) << "never came to " << c.point;
    EXPECT_TRUE(b_->WaitEnded(20s));
    a_->Edit(id, tag, "pw-" + tag + "-3");
    expected_[id] = "pw-" + tag + "-3";
    if (c.locked) {
      StartBetaAgain();
    } else {
      b_->Kill();
      b_ = std::make_unique<Program>(dir_, base_, "beta");
      ASSERT_EQ(b_->Ask("unlock " + secretKey_), "ok");
    }
    ExpectInStep();
    if (HasFatalFailure()) return;
  }
}

// A write that fails is tried again; a device killed while its writes fail loses nothing either.
TEST_F(CrashTest, WritesThatFail) {
  int n = 100;
  for (const char* kind : {"vault", "next", "state", "outbox", "inbox", "config", "peers"}) {
    SCOPED_TRACE(kind);
    for (bool killed : {false, true}) {
      SCOPED_TRACE(killed ? "killed" : "tried again");
      ++n;
      const std::string tag = "case" + std::to_string(n);
      ASSERT_EQ(b_->Ask(std::string("fault fail ") + kind), "ok");
      ASSERT_TRUE(PutOnBeta(HighID(n), tag + "-first"));
      AddOnAlpha(tag + "-alpha");
      // A round in which beta's change may go to alpha, and alpha's come in and are merged.
      ASSERT_EQ(b_->Ask("round"), "ok");
      ASSERT_TRUE(PutOnBeta(LowID(n), tag + "-second"));
      if (killed) {
        // Before any round could send the second one.
        StartBetaAgain();
      } else {
        ASSERT_EQ(b_->Ask("round"), "ok");
        ASSERT_EQ(b_->Ask("fault off"), "ok");
      }
      ExpectInStep();
      if (HasFatalFailure()) return;
    }
  }
}

// A restore from a backup on beta, stopped at each write of its path (the vault file it replaces,
// then the sync files of the step that records it) and started again: nothing alpha or beta had
// is lost. Once the vault file was replaced, what alpha deleted since the backup is back on both
// and alpha's newer version of a login is live beside the backup's older copy; stopped before,
// the vault is as it was. No other older copy appears.
// (Suites of their own, each within its own time limit.)
class RestoreCrashTest : public CrashTest {};
class UnmergedRestoreCrashTest : public DevicesTest {};

TEST_F(RestoreCrashTest, RestoreKilledAtEachWrite) {
  std::vector<std::pair<std::string, std::string>> points;
  for (const char* kind : {"restore", "state", "outbox", "config", "peers"})
    for (const char* when : {"before", "after"}) points.emplace_back(when, kind);
  // Older copies that a restore may make: title and password.
  std::set<std::pair<std::string, std::string>> copies;
  std::map<std::string, std::string> back;  // deleted since a restored backup: id -> password
  int n = 300, told = 0;
  double topRate = 0;
  for (const auto& [when, kind] : points) {
    const std::string point = when + " " + kind;
    SCOPED_TRACE(point);
    const std::string tag = "case" + std::to_string(++n);
    // A login in the backup that alpha changes since, and one it deletes.
    const std::string changedTitle = tag + "-changed", goneTitle = tag + "-gone";
    const std::string changed = a_->Add(changedTitle, "pw-" + changedTitle);
    expected_[changed] = "pw-" + changedTitle;
    const std::string gone = a_->Add(goneTitle, "pw-" + goneTitle);
    expected_[gone] = "pw-" + goneTitle;
    ExpectInStep(true);
    if (HasFatalFailure()) return;
    const std::string backup = (tmp_.path() / (tag + ".elvarin")).string();
    ASSERT_EQ(b_->Ask("backup " + backup), "ok");

    AddOnAlpha(tag + "-alpha");
    ASSERT_TRUE(PutOnBeta(HighID(n), tag + "-beta"));
    a_->Edit(changed, changedTitle, "pw-" + changedTitle + "-2");
    expected_[changed] = "pw-" + changedTitle + "-2";
    ASSERT_TRUE(a_->core().TrashEntry(gone).has_value());
    ASSERT_TRUE(a_->core().EmptyTrash().status.has_value());
    expected_.erase(gone);
    ExpectInStep(true);
    if (HasFatalFailure()) return;
    a_->core().DismissNotice();

    RestoreUntilStopped(*b_, point, backup + " " + secretKey_);
    if (HasFatalFailure()) return;
    const bool restored = point != "before restore";
    if (restored) {
      back[gone] = "pw-" + goneTitle;
      expected_[gone] = "pw-" + goneTitle;
      copies.insert({changedTitle + " (older copy)", "pw-" + changedTitle});
    }
    StartBetaAgain();

    // In step, with every login either side had, what came back, and only the older copies the
    // restores explain.
    auto check = [&]() -> std::string {
      if (b_->Ask("round") != "ok") return "no round";
      const Logins a = Comparable(a_->Snapshot()), b = b_->Snapshot();
      if (a != b) return Difference(a, b);
      std::string out;
      for (const auto& [id, pw] : expected_) {
        auto it = a.find(id);
        if (it == a.end()) {
          out += "lost: " + pw + "\n";
        } else if (it->second.password != pw || it->second.trashed) {
          out += "wrong: " + pw + " is " + it->second.password + "\n";
        }
      }
      std::set<std::pair<std::string, std::string>> seen;
      for (const auto& [id, l] : a) {
        if (!l.title.ends_with(" (older copy)")) continue;
        if (!copies.contains({l.title, l.password}) || !l.trashed || !seen.insert({l.title, l.password}).second)
          out += "spurious copy: " + l.title + " " + l.password + "\n";
      }
      if (seen.size() != copies.size()) out += "older copies missing\n";
      return out;
    };
    std::string last;
    EXPECT_TRUE(Eventually([&] { return (last = check()).empty(); }, 30s)) << last;
    // Alpha is told, also after a restore stopped before its vault file was written (it may have
    // been).
    const bool toldNow =
        Eventually([&] { return a_->core().Notice() == app::sync::RestoredElsewhereNotice("beta"); }, 30s);
    EXPECT_TRUE(toldNow) << a_->core().Notice().value_or("no notice");
    told += toldNow ? 1 : 0;
    // Then, while nothing changes, alpha's sync goes at its own pace (beta answers what alpha
    // sends it but runs no round of its own), and so do both once beta runs its own loop.
    double rate = IdleStepRate([&] { return a_->LocalSteps(); });
    EXPECT_LE(rate, kIdleStepsPerSecond) << "local steps a second on alpha while idle";
    topRate = std::max(topRate, rate);
    b_->Kill();
    b_ = std::make_unique<Program>(dir_, base_, "beta", false);
    ASSERT_EQ(b_->Ask("unlock " + secretKey_), "ok");
    EXPECT_TRUE(Eventually([&] { return (last = check()).empty(); }, 30s)) << last;
    rate = IdleStepRate([&] { return a_->LocalSteps(); });
    EXPECT_LE(rate, kIdleStepsPerSecond) << "local steps a second on alpha while idle, beta looping";
    topRate = std::max(topRate, rate);
    rate = IdleStepRate([&] { return std::stoull(b_->Ask("steps")); });
    EXPECT_LE(rate, kIdleStepsPerSecond) << "local steps a second on beta while idle";
    topRate = std::max(topRate, rate);
    StartBetaAgain();
    if (HasFatalFailure()) return;
  }
  std::cout << "restores killed: " << points.size() << " points, alpha told at " << told << ", " << copies.size()
            << " older copies, "
            << back.size() << " logins back, " << expected_.size() << " logins kept; idle at up to "
            << topRate << " local steps a second\n";
}

// The same for a restore whose backup cannot take in the vault it replaces: beta's master password
// changed after the backup, and beta, locked, is restored with the old one. Stopped at each write
// of its path and started again, alpha loses nothing, what alpha deleted since comes back, the
// backup's version of a login alpha changed since is an older copy and never the live one, and no
// other older copy appears. (Beta itself lacks the newer versions it no longer has; alpha keeps
// them.) Each point on a new pair of devices.
TEST_F(UnmergedRestoreCrashTest, UnmergedRestoreKilledAtEachWrite) {
  const std::string newer = "a-newer-master-password";
  std::vector<std::pair<std::string, std::string>> points;
  for (const char* kind : {"restore", "state", "outbox", "vault", "config", "peers"})
    for (const char* when : {"before", "after"}) points.emplace_back(when, kind);
  int n = 0, lostOnAlpha = 0, spurious = 0, back = 0;
  for (const auto& [when, kind] : points) {
    const std::string point = when + " " + kind;
    SCOPED_TRACE(point);
    const std::string tag = "u" + std::to_string(++n);
    auto a = MakeDevice("alpha-" + tag);
    a->Open();
    a->CreateVault();
    const std::string changed = a->Add(tag + "-changed", "pw-" + tag + "-changed");
    const std::string gone = a->Add(tag + "-gone", "pw-" + tag + "-gone");
    const auto dir = tmp_.path() / ("beta-" + tag);
    auto b = std::make_unique<Program>(dir, base_, "beta");
    auto view = a->core().SyncPairStart(kPassword);
    ASSERT_TRUE(view.has_value());
    const std::string sk = view->secret_key;
    ASSERT_EQ(b->Ask("join " + view->code + " " + sk), "ok");
    auto has = [&](const std::vector<std::string>& ids) {
      if (b->Ask("round") != "ok") return false;
      Logins l = b->Snapshot();
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return l.contains(id); });
    };
    ASSERT_TRUE(Eventually([&] { return has({changed, gone}); }, 30s));
    const std::string backup = (tmp_.path() / (tag + ".elvarin")).string();
    ASSERT_EQ(b->Ask("backup " + backup), "ok");

    ASSERT_EQ(b->Ask("password " + newer), "ok");
    const std::string onA = a->Add(tag + "-alpha", "pw-" + tag + "-alpha");
    ASSERT_EQ(b->Ask("put " + HighID(n) + " " + tag + "-beta pw-" + tag + "-beta"), HighID(n));
    a->Edit(changed, tag + "-changed", "pw-" + tag + "-changed-2");
    ASSERT_TRUE(a->core().TrashEntry(gone).has_value());
    ASSERT_TRUE(a->core().EmptyTrash().status.has_value());
    ASSERT_TRUE(Eventually([&] { return has({onA}) && a->Snapshot().contains(HighID(n)); }, 30s));
    ASSERT_TRUE(Eventually([&] {
      if (b->Ask("round") != "ok") return false;
      Logins l = b->Snapshot();
      return !l.contains(gone) && l.contains(changed) && l.at(changed).password == "pw-" + tag + "-changed-2";
    }, 30s));

    ASSERT_EQ(b->Ask("lock"), "ok");
    std::string after;
    // Something for beta to take in and acknowledge, so that its config and peer list change.
    RestoreUntilStopped(*b, point, backup + " " + sk, [&] { after = a->Add(tag + "-after", "pw-" + tag + "-after"); }, 40s);
    if (HasFatalFailure()) return;
    const bool restored = point != "before restore";
    b->Kill();
    b = std::make_unique<Program>(dir, base_, "beta");
    ASSERT_EQ(b->Ask("round"), "ok");
    ASSERT_EQ(b->Ask("unlock " + sk + (restored ? "" : " " + newer)), "ok");

    std::map<std::string, std::string> want = {{onA, "pw-" + tag + "-alpha"},
                                               {HighID(n), "pw-" + tag + "-beta"},
                                               {changed, "pw-" + tag + "-changed-2"}};
    if (restored) want[gone] = "pw-" + tag + "-gone";
    if (!after.empty()) want[after] = "pw-" + tag + "-after";
    const std::string copy = tag + "-changed (older copy)";
    auto check = [&]() -> std::string {
      if (b->Ask("round") != "ok") return "no round";
      const Logins la = a->Snapshot(), lb = b->Snapshot();
      std::string out;
      for (const auto& [id, pw] : want) {
        auto it = la.find(id);
        if (it == la.end() || it->second.password != pw || it->second.trashed) out += "alpha lacks " + pw + "\n";
      }
      if (restored && !lb.contains(gone)) out += "beta lacks " + tag + "-gone\n";
      int copies = 0;
      for (const auto& [id, l] : la) {
        if (!l.title.ends_with(" (older copy)")) continue;
        if (l.title == copy && l.password == "pw-" + tag + "-changed" && l.trashed) {
          ++copies;
        } else {
          out += "spurious copy: " + l.title + " " + l.password + "\n";
        }
      }
      if (copies != (restored ? 1 : 0)) out += "older copies: " + std::to_string(copies) + "\n";
      for (const auto& [id, l] : lb) {
        if (id == changed && l.password != "pw-" + tag + "-changed-2") out += "beta shows the backup's version\n";
      }
      return out;
    };
    std::string last;
    EXPECT_TRUE(Eventually([&] { return (last = check()).empty(); }, 30s)) << last;
    for (const auto& [id, pw] : want) lostOnAlpha += a->Snapshot().contains(id) ? 0 : 1;
    spurious += static_cast<int>(last.find("spurious") != std::string::npos);
    back += restored && a->Snapshot().contains(gone) ? 1 : 0;
    b.reset();
    a.reset();
    if (HasFatalFailure()) return;
  }
  std::cout << "unmerged restores killed: " << points.size() << " points, " << lostOnAlpha << " lost on alpha, "
            << spurious << " with spurious copies, " << back << " deleted logins back\n";
}

// A replication state older than what already left this computer (one a crash left behind
// under an earlier version, or put back from a copy): the device's next changes are numbered
// after those its peer holds, so none of them passes for one the peer has.
TEST_F(DevicesTest, AStateLeftBehindNumbersOnAfterWhatLeft) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  std::map<std::string, std::string> expected;
  expected[a->Add("one", "pw-one")] = "pw-one";
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 60s));
  const auto state = b->dir() / "sync" / "state.sealed";
  b->Close();
  const std::string behind = elvarin::testing::ReadFile(state);

  // Saved on beta and taken in by alpha, which says so.
  auto put = [&](Device& d, const std::string& id, const std::string& title) {
    ASSERT_TRUE(d.core()
                    .withVault([&](vault::Unlocked& v) -> Status {
                      vault::Entry e;
                      e.id = id;
                      e.title = title;
                      e.password = "pw-" + title;
                      e.created = e.modified = "2026-03-01T09:00:00Z";
                      v.data().entries.push_back(e);
                      return Ok();
                    })
                    .has_value());
    expected[id] = "pw-" + title;
  };
  b->Open();
  ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
  put(*b, HighID(1), "sent");
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 60s));
  const auto outbox = b->dir() / "sync" / "outbox";
  ASSERT_TRUE(Eventually([&] {  // alpha holds it all
    std::error_code ec;
    return std::filesystem::is_empty(outbox, ec) || ec;
  }, 30s));
  b->Close();

  // The old state comes back; beta's vault holds the login it lacks, and a new one whose id comes
  // first, which a state starting its numbers over would give the number alpha already has.
  elvarin::testing::WriteFile(state, behind);
  b->Open();
  ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
  put(*b, LowID(1), "after");
  EXPECT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 30s))
      << Difference(a->Snapshot(), b->Snapshot());
}

// Beta's whole data folder put back from a copy taken while it was stopped, after both sides went
// on, then stopped at each write of its start (the state that numbers its changes on from the
// clock, the outbox that says what it surely holds, the config and peer list) and started again:
// what either side made since the copy reaches the other, beta's changes after the put back are
// never taken by alpha for ones it holds already, and beta's own changes that only alpha had come
// back to it. (A suite of its own, within its own time limit.)
class PutBackCrashTest : public CrashTest {};

TEST_F(PutBackCrashTest, PutBackKilledAtEachWrite) {
  std::vector<std::pair<std::string, std::string>> points;
  for (const char* kind : {"state", "outbox", "config", "peers"})
    for (const char* when : {"before", "after"}) points.emplace_back(when, kind);
  int n = 500, reached = 0;
  double topRate = 0;
  for (const auto& [when, kind] : points) {
    const std::string point = "kill " + when + " " + kind;
    SCOPED_TRACE(point);
    const std::string tag = "case" + std::to_string(++n);
    const std::filesystem::path copy = tmp_.path() / (tag + " copy");
    b_->Kill();
    CopyFolder(dir_, copy);
    StartBetaAgain();
    AddOnAlpha(tag + "-alpha-after-copy");
    ASSERT_TRUE(PutOnBeta(HighID(n), tag + "-beta-after-copy"));
    ExpectInStep();
    if (HasFatalFailure()) return;

    b_->Kill();
    CopyFolder(copy, dir_);
    b_ = std::make_unique<Program>(dir_, base_, "beta");
    ASSERT_EQ(b_->Ask("fault " + point), "ok");
    // Started on the old folder: a round while locked, the unlock, a login saved at once.
    bool ended = b_->Ask("round") != "ok";
    if (!ended) ended = b_->Ask("unlock " + secretKey_) != "ok";
    if (!ended) (void)PutOnBeta(LowID(n), tag + "-beta-after-put-back");
    if (!ended) ended = b_->RoundsUntilStopped();
    if (ended && b_->WaitEnded(20s)) ++reached;
    StartBetaAgain();
    AddOnAlpha(tag + "-alpha-after-put-back");
    ASSERT_TRUE(PutOnBeta(HighID(n + 1000), tag + "-beta-after-restart"));
    ExpectInStep();
    if (HasFatalFailure()) return;
    // In step, alpha's sync goes at its own pace (beta answers, it runs no round of its own).
    const double rate = IdleStepRate([&] { return a_->LocalSteps(); });
    EXPECT_LE(rate, kIdleStepsPerSecond) << "local steps a second on alpha while idle";
    topRate = std::max(topRate, rate);
  }
  std::cout << "folder put back, killed at " << reached << " of " << points.size() << " points; " << expected_.size()
            << " logins in step; alpha idle at up to " << topRate << " local steps a second\n";
  EXPECT_GE(reached, 6);
}

}  // namespace
}  // namespace elvarin::devsync
