// The messages of the pair stream, shared by the inviting and the joining side: a claim request
// (claim and code), a pushed Welcome, and the reply (welcome, error, ok).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/syncwire/pairing.h"

namespace elvarin::app::sync {

struct PairRequest {
  std::optional<syncwire::Claim> claim;
  std::string code;
  std::optional<syncwire::Welcome> welcome;
};

struct PairReply {
  std::optional<syncwire::Welcome> welcome;
  std::string error;
  bool ok = false;
};

Result<std::string> EncodePairRequest(const syncwire::Claim& claim, std::string_view code);
Result<std::string> EncodePushedWelcome(const syncwire::Welcome& w);
Result<std::string> EncodePairReply(const syncwire::Welcome* welcome, std::string_view error, bool ok);
Status DecodePairRequest(std::string_view json, PairRequest& r);
Status DecodePairReply(std::string_view json, PairReply& r);

}  // namespace elvarin::app::sync
