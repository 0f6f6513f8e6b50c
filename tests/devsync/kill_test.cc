// Two computers, each the device program as a process of its own, that are killed (SIGKILL) at
// random moments while logins are added, edited, moved to the Trash and back on both, and started
// again on the same data folder; over the mailbox alone (each program in a network namespace of
// its own, reaching only the test sync service), over a direct connection alone (the mailbox
// turned off) and over both. A ledger keeps every operation a computer said it saved; at the end
// both hold every login as its last operation left it, and no "(older copy)" appears (each login
// is changed on one computer only, so no edit is ever concurrent with another).
//
// ELVARIN_KILL_SEEDS (comma-separated seeds), ELVARIN_KILL_OPS (operations per run) and
// ELVARIN_KILL_EVERY (operations per kill, 4 unless given) make the longer runs by hand;
// ELVARIN_KILL_ONLY (0: alpha, 1: beta, 2: both) kills only those. Each run prints its counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>

#include "tests/devsync/device.h"
#include "tests/devsync/program.h"
#include "tests/support/netns.h"

namespace elvarin::devsync {
namespace {

std::vector<unsigned> SeedsFromEnv(std::vector<unsigned> fallback) {
  const char* s = std::getenv("ELVARIN_KILL_SEEDS");
  if (!s || !*s) return fallback;
  std::vector<unsigned> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(static_cast<unsigned>(std::stoul(part)));
  }
  return out;
}

int OpsFromEnv(int fallback) {
  const char* s = std::getenv("ELVARIN_KILL_OPS");
  return s && *s ? std::atoi(s) : fallback;
}

// What the ledger holds of one login: its last saved title and password and whether it lies in
// the Trash.
struct Want {
  int owner = 0;  // 0: alpha, 1: beta
  std::string title, password;
  bool trashed = false;
};

// The ways the two computers reach each other.
struct Path {
  const char* name;
  bool mailOnly;  // each in a network namespace of its own
  bool mailbox;   // the mailbox option
};

// Counts of one run.
struct Counts {
  int ops = 0, kills[3] = {0, 0, 0};  // kills of alpha, of beta, of both
  int lost = 0, copies = 0, strays = 0, refused = 0;
  double converge = 0;
  std::string problems;
};

class KillTest : public DevicesTest {
 protected:
  // One computer: its folder, its namespace (mailbox only) and its running program.
  struct Computer {
    std::string name;
    std::filesystem::path dir;
    std::string base;
    std::unique_ptr<elvarin::testing::NetnsThread> ns;
    std::unique_ptr<Program> prog;
    bool locked = false;
    int unlockAt = 0;  // the operation before which it is unlocked
  };

  bool StartComputer(Computer& c, const std::string& name, bool mailOnly) {
    c.name = name;
    c.dir = tmp_.path() / (name + std::to_string(++runs_));
    c.base = base_;
    if (mailOnly) {
      c.ns = std::make_unique<elvarin::testing::NetnsThread>();
      if (!c.ns->Problem().empty()) {
        skip_ = c.ns->Problem();
        return false;
      }
      c.ns->Run([&] { c.base = svc_.Listen("127.0.0.1"); });
    }
    Start(c);
    return true;
  }
  void Start(Computer& c) {
    auto make = [&] { c.prog = std::make_unique<Program>(c.dir, c.base, c.name, false); };
    if (c.ns) {
      c.ns->Run(make);
    } else {
      make();
    }
  }
  // Started again after a kill: locked until the person unlocks it (its loop runs meanwhile).
  void Restart(Computer& c) {
    c.prog->Kill();
    c.prog.reset();
    Start(c);
    c.locked = true;
  }
  void Unlock(Computer& c, const std::string& secretKey) {
    ASSERT_EQ(c.prog->Ask("unlock " + secretKey), "ok") << c.name;
    c.locked = false;
  }

  // A run: pairing, ops operations spread over both computers with kills among them, then the
  // ledger check once both have had time to converge.
  Counts Run(const Path& path, unsigned seed, int ops, int kills) {
    Counts n;
    std::mt19937 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    Computer c[2];
    if (!StartComputer(c[0], "alpha", path.mailOnly) || !StartComputer(c[1], "beta", path.mailOnly)) return n;
    EXPECT_EQ(c[0].prog->Ask("create"), "ok");
    std::string pairing = c[0].prog->Ask("pair");
    std::istringstream words(pairing);
    std::string code, secretKey;
    words >> code >> secretKey;
    EXPECT_FALSE(secretKey.empty()) << pairing;
    if (secretKey.empty()) return n;
    c[1].prog->Send("join " + code + " " + secretKey);
    const std::string joined = c[1].prog->Answer(90s);
    EXPECT_EQ(joined, "ok") << path.name;
    if (joined != "ok") return n;
    if (!path.mailbox) {
      EXPECT_EQ(c[0].prog->Ask("mailbox off"), "ok");
    }

    std::map<std::string, Want> ledger;
    std::vector<std::string> mine[2];
    int serial = 0;
    const int killEvery = std::max(1, ops / std::max(1, kills));
    for (int i = 0; i < ops; ++i) {
      int who = static_cast<int>(rng() % 2);
      for (auto& comp : c) {
        if (comp.locked && i >= comp.unlockAt) Unlock(comp, secretKey);
      }
      if (::testing::Test::HasFatalFailure()) return n;
      if (c[who].locked) who = 1 - who;
      if (c[who].locked) {
        Unlock(c[who], secretKey);
        if (::testing::Test::HasFatalFailure()) return n;
      }
      Program& p = *c[who].prog;
      const std::string tag = std::string(who ? "B" : "A");
      const int k = ++serial;
      std::vector<std::string>& own = mine[who];
      const int pick = static_cast<int>(rng() % 100);
      if (own.empty() || pick < 20) {
        const std::string title = tag + "-new-" + std::to_string(k), pw = tag + "-pw-" + std::to_string(k);
        std::string id = p.Ask("add " + title + " " + pw);
        EXPECT_FALSE(id.empty() || id.starts_with("error")) << id;
        if (id.empty() || id.starts_with("error")) break;
        own.push_back(id);
        ledger[id] = Want{who, title, pw, false};
      } else {
        const std::string id = own[rng() % own.size()];
        Want& w = ledger[id];
        std::string got;
        if (!w.trashed && pick < 75) {
          const std::string title = tag + "-edit-" + std::to_string(k), pw = tag + "-pw-" + std::to_string(k);
          got = p.Ask("edit " + id + " " + title + " " + pw);
          if (got == "ok") w.title = title, w.password = pw;
        } else {
          got = p.Ask(std::string(w.trashed ? "untrash " : "trash ") + id);
          if (got == "ok") w.trashed = !w.trashed;
        }
        if (got != "ok") {
          // The login is not as this computer last saved it.
          Logins now = p.Snapshot();
          auto it = now.find(id);
          ++n.refused;
          n.problems += c[who].name + ": operation " + std::to_string(k) + " on " + w.title +
                        (w.trashed ? " (in Trash)" : "") + " refused (" + got + "), shown " +
                        (it == now.end() ? std::string("nothing")
                                         : it->second.title + (it->second.trashed ? " (in Trash)" : "")) +
                        "\n";
          continue;
        }
      }
      ++n.ops;
      // Now and then, a kill at a moment the engine may be anywhere in its work on what came
      // before.
      if (i % killEvery == killEvery - 1 && i + 1 < ops) {
        int target = static_cast<int>(rng() % 3);  // alpha, beta, both
        if (const char* only = std::getenv("ELVARIN_KILL_ONLY"); only && *only) target = std::atoi(only);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        ++n.kills[target];
        for (int d = 0; d < 2; ++d) {
          if (target == d || target == 2) c[d].prog->Kill();
        }
        for (int d = 0; d < 2; ++d) {
          if (target != d && target != 2) continue;
          Restart(c[d]);
          // Unlocked at once, or after a few of the other's operations.
          c[d].unlockAt = i + 1 + static_cast<int>(rng() % 6);
        }
      } else if (chance(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
      }
    }

    for (auto& comp : c) {
      if (comp.locked) Unlock(comp, secretKey);
    }
    if (::testing::Test::HasFatalFailure()) return n;
    // Both hold what the ledger says.
    auto check = [&](Counts* into) {
      Logins got[2] = {c[0].prog->Snapshot(), c[1].prog->Snapshot()};
      int bad = 0;
      for (int d = 0; d < 2; ++d) {
        for (const auto& [id, w] : ledger) {
          auto it = got[d].find(id);
          const bool ok =
              it != got[d].end() && it->second.title == w.title && it->second.password == w.password &&
              it->second.trashed == w.trashed;
          if (ok) continue;
          ++bad;
          if (into) {
            ++into->lost;
            into->problems += c[d].name + ": wanted " + w.title + (w.trashed ? " (in Trash)" : "") + ", shown " +
                              (it == got[d].end() ? std::string("nothing")
                                                  : it->second.title + (it->second.trashed ? " (in Trash)" : "")) +
                              "\n";
          }
        }
        for (const auto& [id, l] : got[d]) {
          if (ledger.contains(id)) continue;
          ++bad;
          if (into) {
            (l.title.ends_with(" (older copy)") ? into->copies : into->strays) += 1;
            into->problems += c[d].name + ": " + l.title + (l.trashed ? " (in Trash)" : "") + "\n";
          }
        }
      }
      return bad == 0;
    };
    const auto start = std::chrono::steady_clock::now();
    const bool converged = Eventually([&] { return check(nullptr); }, 90s);
    n.converge = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!converged) check(&n);
    for (auto& comp : c) {
      if (comp.prog) comp.prog->Kill();
      comp.prog.reset();
    }
    return n;
  }

  void RunAll(const std::vector<Path>& paths, const std::vector<unsigned>& seeds, int ops) {
    const char* every = std::getenv("ELVARIN_KILL_EVERY");
    const int kills = std::max(1, ops / std::max(1, every && *every ? std::atoi(every) : 4));
    for (const auto& path : paths) {
      for (unsigned seed : seeds) {
        SCOPED_TRACE(std::string(path.name) + " seed " + std::to_string(seed));
        Counts n = Run(path, seed, ops, kills);
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        std::printf("kill ledger %s seed %u: %d operations, kills alpha %d beta %d both %d; %d lost, "
                    "%d older copies, %d others, %d operations refused; %.1f s to converge\n",
                    path.name, seed, n.ops, n.kills[0], n.kills[1], n.kills[2], n.lost, n.copies, n.strays,
                    n.refused, n.converge);
        EXPECT_EQ(n.lost + n.copies + n.strays + n.refused, 0) << n.problems;
        if (HasFatalFailure()) return;
      }
    }
  }

  std::string skip_;
  int runs_ = 0;
};

TEST_F(KillTest, MailboxOnly) { RunAll({{"mailbox", true, true}}, SeedsFromEnv({7}), OpsFromEnv(24)); }
TEST_F(KillTest, DirectOnly) { RunAll({{"direct", false, false}}, SeedsFromEnv({3}), OpsFromEnv(24)); }
TEST_F(KillTest, DirectAndMailbox) { RunAll({{"both", false, true}}, SeedsFromEnv({11}), OpsFromEnv(24)); }

}  // namespace
}  // namespace elvarin::devsync
