// The shape of a quillon-cli run: which readers run the scripts, each with its own runner, and the summary of
// them all.
#pragma once

#include "CliApp.h"
#include "ReaderRun.h"

#include <filesystem>
#include <vector>

namespace quillon::cli {

/// The readers of a run.
struct TRunPlan
{
    std::vector<TReaderJob> Jobs;
    bool Parallel = false; ///< several readers (or --all-readers): output per reader, a summary at the end
};

/// -l, with -v the states: writes the list to the environment's output; an exit status.
int ListReadersAction(const TCliOptions& options, TCliEnvironment& environment);

/// Finds the readers the options name; an exit status (OK when the plan is made).
int MakePlan(const TCliOptions& options, TCliEnvironment& environment, TRunPlan& plan);

/// Runs every job (in threads when parallel), writes the summary and the JUnit report; the worst exit status.
int RunPlan(TRunPlan& plan, const TCliOptions& options, const std::vector<TScript>& scripts,
            const std::filesystem::path& baseFolder, TCliEnvironment& environment);

/// A file name made from a reader's name: letters, digits, '.', '-' and '_' kept, every other run of bytes '_'.
std::string SafeFileName(const std::string& reader);

/// The reader `wanted` names in `list`: a name in the list wins over an index, so that a reader called "1" stays
/// reachable by its name. False when it names none.
bool ResolveReader(const std::string& wanted, const std::vector<std::string>& list, std::string& reader);

} // namespace quillon::cli
