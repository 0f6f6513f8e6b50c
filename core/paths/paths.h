// Where the program's files live: the per-user data folder, the fixed file names inside it,
// and the name of the per-user channel between the native host and the desktop program.
// Every call reads the environment afresh.
#pragma once

#include <string>

#include "core/base/error.h"

namespace elvarin::paths {

inline constexpr ErrorKind ErrDataDir{"data folder"};

inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kVaultFile[] = "vault.elvarin";

// ELVARIN_DATA_DIR when it is set (also when empty; used unchanged), else
// $XDG_DATA_HOME/Elvarin, else ~/.local/share/Elvarin. Never a shared temporary folder. Empty
// only when ELVARIN_DATA_DIR is set empty, or when no home folder can be found at all.
std::string DataDir();
std::string SettingsPath();
std::string VaultPath();

// Creates the data folder (and missing parents) with permissions 0700. An existing folder of
// the current user with wider permissions is narrowed to 0700; a folder that another user
// owns is refused.
Status EnsureDataDir();

// "\\.\pipe\elvarin-v1-" + the normalised user name + the data-folder suffix: the name that
// both programs agree on for the channel of browser requests.
std::string IPCPipeName();
// The Unix socket that carries that channel: the pipe name's last component
// ("elvarin-v1-<user><suffix>") inside $XDG_RUNTIME_DIR, else inside the data folder.
std::string IPCSocketPath();

// The user name that the pipe name is made from: USERNAME when set (also when empty), else the
// login name of the current user, else "user".
std::string UserName();
// At most 64 characters: A-Z lowered, a-z and 0-9 kept, anything else one "_".
std::string NormaliseUserName(std::string_view name);
// 32-bit FNV-1a of the bytes.
std::uint32_t Fnv1a(std::string_view bytes);

}  // namespace elvarin::paths
