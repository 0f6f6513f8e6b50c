// Sharing a vault by invite: the invite code that carries a 16-byte secret, the ids and keys
// derived from it, the sealed invite, the proof that a claimer had the code, and the sync key of
// a shared vault's group.
#pragma once

#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::syncwire {

inline constexpr ErrorKind ErrNotInviteCode{"not an invite code"};
inline constexpr ErrorKind ErrInviteUnopenable{"invite unopenable"};
inline constexpr ErrorKind ErrInviteNewer{"invite newer"};
// "That isn’t an Elvarin invite code. Check that you copied all of it. It starts with “EVS1-”."
Error NotInviteCodeError();
// "That invite couldn’t be opened. Ask for a new one."
Error InviteUnopenableError();
// "This invite was made by a newer version of Elvarin. Please update Elvarin, then try again."
Error InviteNewerError();

inline constexpr std::size_t kInviteSecretSize = 16;

// "EVS1" and the 29 symbols of secret and check in groups of five (the last of four).
Result<SecretBytes> InviteText(ByteView secret);
// The secret of the first invite code found in the text.
Result<SecretBytes> ParseInvite(std::string_view text);

std::string InviteID(ByteView secret);
SecretBytes InviteKey(ByteView secret);
SecretBytes InviteProofKey(ByteView secret);

Result<Bytes> SealInvite(ByteView secret, ByteView content);
Result<SecretBytes> OpenInvite(ByteView secret, ByteView sealed);

Bytes InviteProof(ByteView proof_key, std::string_view invite_id, std::string_view account_id,
                  std::string_view device_id);
bool CheckInviteProof(ByteView proof_key, ByteView proof, std::string_view invite_id, std::string_view account_id,
                      std::string_view device_id);

SecretBytes ShareKey(ByteView vault_key, std::string_view share_id);

}  // namespace elvarin::syncwire
