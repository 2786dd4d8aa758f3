// quillon-cli gp: list, install and delete card content from the shell, by the same reserved procedures a script
// calls; the lines it runs are printed first, so that a user can copy them into a script.
#pragma once

#include "CliApp.h"
#include "ReaderRun.h"

#include <string>
#include <vector>

namespace quillon::cli {

/// Whether the command line asks for the gp command (its first argument is "gp").
bool IsGpCommand(const std::vector<std::string>& args);

/// What a gp command line asks for: the script it runs and the runner's own arguments (reader, variables, log).
struct TGpRequest
{
    TScript Script;
    std::vector<std::string> RunnerArgs; ///< args[0] and every option that is not gp's own
    bool Help = false;
};

/// Reads "quillon-cli gp ..." into a request; false with `error` set on a usage error (no verb or two, an AID that
/// is not one, a CAP file that cannot be read: nothing is sent then).
bool ParseGp(const std::vector<std::string>& args, TGpRequest& request, std::string& error);

/// The gp command's part of --help.
std::string GpUsageText();

} // namespace quillon::cli
