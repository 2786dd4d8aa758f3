// quillon-cli as a library: everything main() does, with the card path and the output streams passed in,
// so that the tests can run the program against an in-memory card.
#pragma once

#include "CliOptions.h"
#include "PcscApi.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {
class TClock;
}

namespace quillon::cli {

/// What the program touches outside itself.
struct TCliEnvironment
{
    std::FILE* Out = stdout;
    std::FILE* Err = stderr;
    /// Builds the card path for the options (local PC/SC, or the remote client); null with `error` set
    /// when it cannot. Left empty, the program's own choice is used.
    std::function<std::unique_ptr<TPcscApi>(const TCliOptions&, std::string& error)> MakePcsc;
    /// Where the lists of known ATRs are looked for; unset: pcsc-tools' places.
    std::optional<std::vector<std::filesystem::path>> KnownAtrLists;
    /// Called from the log sink's PumpEvents (besides the remote client's keep-alive).
    std::function<void()> Pump;
    /// Replaces the time source of the engine and the run; null for the system clock.
    TClock* Clock = nullptr;
    /// Whether SIGINT stops the run before its next line (the program sets it; in-process tests call
    /// RequestStopOfRun instead). A second SIGINT ends the program as usual.
    bool CatchInterrupt = false;
};

/// Asks the script run in progress, or the line that runs in an interactive session, to stop before its next
/// line: the card is powered off, the report is finished as stopped and the exit status is 1. Safe to call from
/// a signal handler.
void RequestStopOfRun();

/// Runs the program with `args` (args[0] is the program name) and returns its exit status.
int RunCli(const std::vector<std::string>& args, TCliEnvironment& environment);

/// The program's version text.
std::string VersionText();

} // namespace quillon::cli
