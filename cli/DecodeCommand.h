// quillon-cli decode: a value pasted from anywhere taken apart without a card: a TLV tree, an ATR, a status word.
#pragma once

#include "CliApp.h"

#include <string>
#include <vector>

namespace quillon::cli {

/// Whether the command line asks for the decode command (its first argument is "decode").
bool IsDecodeCommand(const std::vector<std::string>& args);

/// Runs "quillon-cli decode ..." and returns the exit status: 0 decoded, 1 the value does not parse (TLV that is
/// not TLV, an ATR with bytes missing or a wrong check byte), 2 a usage error, tables that cannot be read or
/// output that cannot be written.
int RunDecode(const std::vector<std::string>& args, TCliEnvironment& environment);

/// The decode command's part of --help.
std::string DecodeUsageText();

} // namespace quillon::cli
