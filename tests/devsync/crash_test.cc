// A device that is killed in the middle of its work (SIGKILL, no shutdown), then started again
// on the same data folder: it loses nothing it had saved and catches up with the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "tests/devsync/device.h"

namespace elvarin::devsync {
namespace {

// The device program, driven over its standard input and output.
class Program {
 public:
  Program(const std::filesystem::path& dir, const std::string& service, const std::string& name) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(ELVARIN_TEST_DEVICE, ELVARIN_TEST_DEVICE, dir.c_str(), service.c_str(), name.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Program() {
    Kill();
    if (to_) fclose(to_);
    if (from_) fclose(from_);
  }
  void Send(const std::string& line) {
    fputs((line + "\n").c_str(), to_);
    fflush(to_);
  }
  std::string Line() {
    char buf[4096];
    if (!fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Line();
  }
  Logins Snapshot() {
    Send("snapshot");
    Logins out;
    for (std::string l = Line(); !l.empty() && l != "end"; l = Line()) {
      std::istringstream in(l);
      std::string id, title, pw, trashed;
      std::getline(in, id, '\t');
      std::getline(in, title, '\t');
      std::getline(in, pw, '\t');
      std::getline(in, trashed, '\t');
      out[id] = Login{title, "", pw, "", "", trashed == "1"};
    }
    return out;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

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

TEST_F(DevicesTest, KilledInTheMiddleOfItsWork) {
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  for (int i = 0; i < 5; ++i) a->Add("alpha start " + std::to_string(i), "pw-alpha-start-" + std::to_string(i));
  const auto dir = tmp_.path() / "beta";
  auto b = std::make_unique<Program>(dir, base_, "beta");
  auto view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(b->Ask("join " + view->code + " " + view->secret_key), "ok");
  ASSERT_TRUE(Eventually([&] { return Comparable(a->Snapshot()) == b->Snapshot(); }, 60s));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string prefix = "beta" + std::to_string(round);
    b->Send("adds 60 " + prefix);
    for (int i = 0; i < 10; ++i) a->Add("alpha " + std::to_string(round) + "-" + std::to_string(i), "pw-a");
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 200 * round));
    b->Kill();
    b = std::make_unique<Program>(dir, base_, "beta");
    ASSERT_EQ(b->Ask("unlock " + view->secret_key), "ok");
    // What beta had saved before it died is all still there, in order.
    Logins saved = b->Snapshot();
    int kept = 0;
    for (const auto& [id, l] : saved) {
      if (l.title.starts_with(prefix + "-")) ++kept;
    }
    for (int i = 0; i < kept; ++i) {
      bool found = false;
      for (const auto& [id, l] : saved) found = found || l.title == prefix + "-" + std::to_string(i);
      EXPECT_TRUE(found) << prefix << "-" << i;
    }
    EXPECT_EQ(b->Ask("add after-" + prefix + " pw-after").size(), 36u);
  }
  EXPECT_TRUE(Eventually([&] { return Comparable(a->Snapshot()) == b->Snapshot(); }, 90s))
      << Difference(Comparable(a->Snapshot()), b->Snapshot());
  Logins all = a->Snapshot();
  std::set<std::string> titles;
  for (const auto& [id, l] : all) {
    EXPECT_TRUE(titles.insert(l.title).second) << "twice: " << l.title;
    EXPECT_FALSE(l.title.ends_with(" (older copy)")) << l.title;
  }
}

}  // namespace
}  // namespace elvarin::devsync
