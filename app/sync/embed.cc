// Leaving the sync group, for a front end that embeds the core: this device's own record is
// marked removed and pushed to the other devices directly or by mail before sync stops here.
#include "app/sync/sync.h"

namespace elvarin::app::sync {

Result<bool> Sync::Leave() {
  std::string me;
  {
    Lock l(mu_);
    if (!cfg_.enabled || cfg_.removed || !id_) return true;
    me = id_->ID;
  }
  StateCallback markRemoved = [&](replica::State& state, Time now) -> Status {
    replica::DeviceValue d;
    auto devices = state.Devices();
    if (auto it = devices.find(me); it != devices.end()) d = it->second;
    d.removed = true;
    state.SetDevice(me, d, now);
    return Ok();
  };
  ELV_TRY(localStep(&markRemoved));

  Lock r(round_);
  {
    Lock l(mu_);
    cfg_.enabled = true;
    cfg_.removed = false;
    tried_.clear();
    lastPres_ = Time{};
  }
  const Time start = Now();
  (void)ensureNode();
  serverStep();
  directStep();
  mailStep(start);
  bool complete = true;
  bool noServers;
  {
    Lock l(mu_);
    cfg_.enabled = false;
    cfg_.removed = true;
    saveConfigLocked();
    for (const auto& [pid, p] : peers_) {
      if (p.removed) continue;
      auto it = reached_.find(pid);
      if (it == reached_.end() || it->second < start) complete = false;
    }
    noServers = cfg_.no_servers;
  }
  stopNode();
  if (complete && !noServers) {
    if (auto srv = server()) (void)srv->RemoveDevice(me);
  }
  return complete;
}

}  // namespace elvarin::app::sync
