// The JSON forms of the sync and pairing records that the page reads and sends, for the command
// bridge: answers in their fixed member order, arguments read as the page's JSON is read (names
// with their letter case, unknown members ignored, null or empty arguments as zero values, a
// repeated name or a wrong type an error).
#pragma once

#include <string>
#include <string_view>

#include "app/sync.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::app {

void WriteSyncView(strictjson::Writer& w, const SyncView& v);
void WritePairView(strictjson::Writer& w, const PairView& v);
void WriteJoinView(strictjson::Writer& w, const JoinView& v);

Result<std::string> SyncViewJSON(const SyncView& v);
// Holds the pairing code, the Secret Key and its QR code.
Result<SecretString> PairViewJSON(const PairView& v);
Result<std::string> JoinViewJSON(const JoinView& v);

// {"enabled", "mailbox", "no_servers"}, each a bool, absent or null.
Result<SyncOptions> ParseSyncOptions(std::string_view json);
// {"qr", "code", "secret_key", "password"}, texts.
Result<JoinInput> ParseJoinInput(std::string_view json);

}  // namespace elvarin::app
