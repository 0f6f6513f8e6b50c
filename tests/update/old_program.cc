// The installed "old version" of the end-to-end update test: a program that checks the update
// server named in its environment, installs what it finds as the real program would, and
// ends when the updater quits it. It reports each step on its standard output.
//   ELVARIN_TEST_ENDPOINT  the manifest's address
//   ELVARIN_TEST_CA        the certificate authority of the test server
//   ELVARIN_TEST_KEY       the public key that signed the release
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core.h"
#include "app/testing/fakes.h"
#include "app/update/updater.h"
#include "core/vault/model.h"

int main() {
  using namespace elvarin;
  std::string data = std::getenv("ELVARIN_DATA_DIR");
  app::Core::Options o;
  o.secrets = std::make_shared<app::testing::FakeSecretStore>();
  o.protected_kdf = vault::MinimumKdf;
  auto core = app::Core::NewCore(data + "/settings.json", data + "/vault.elvarin", vault::MinimumKdf.memory_kib,
                                 vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism, std::move(o));
  bool quit = false;
  {
    app::update::Updater upd;
    upd.Core = core.get();
    upd.Endpoint = std::getenv("ELVARIN_TEST_ENDPOINT");
    upd.PublicKey = std::getenv("ELVARIN_TEST_KEY");
    upd.network.ca_file = std::getenv("ELVARIN_TEST_CA");
    upd.Emit = [](const std::string& event, const std::optional<strictjson::Value>& payload) {
      std::printf("event %s%s\n", event.c_str(), payload ? (" " + payload->Text()).c_str() : "");
    };
    upd.Quit = [&] { quit = true; };
    auto found = upd.check(false);
    if (!found || !*found) {
      std::printf("check failed: %s\n", found ? "nothing found" : found.error().message().c_str());
      return 1;
    }
    std::printf("found %s\n", (*found)->Version.c_str());
    auto st = upd.Install();
    if (!st) {
      std::printf("install failed: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("installed, %s\n", core->LockState().c_str());
  }
  std::printf(quit ? "quit\n" : "not quit\n");
  std::fflush(stdout);
  return quit ? 0 : 1;
}
