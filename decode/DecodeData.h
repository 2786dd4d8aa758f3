// Where the decoding tables (status words, tag names) live, and the user's own status-word file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillon::decode {

/// The folder of the installed tables: $QUILLON_DATA_DIR when set (the build tree and the tests), else
/// share/quillon beside the program's bin folder, else the install prefix's share/quillon.
std::filesystem::path DataFolder();

/// The user's status-word additions: $XDG_CONFIG_HOME/quillon/status-words.ini, by default
/// ~/.config/quillon/status-words.ini. Empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string UserStatusWordsFile();

/// pcsc-tools' list of known ATRs: the copy its update fetched into ~/.cache first, then the packaged one.
std::vector<std::filesystem::path> KnownAtrLists();

} // namespace quillon::decode
