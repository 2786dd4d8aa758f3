// The run sequence shared by the window and the command-line runner.
#include "ScriptRun.h"

namespace quillon {

TRunOutcome TScriptRun::Run(const std::vector<std::string>&, const std::string&, const TProgress&)
{
    return {};
}

void TScriptRun::Close(TRunOutcome&, int64_t) {}

TDateTime TSystemClock::Now()
{
    return {};
}

int64_t TSystemClock::TickMs()
{
    return 0;
}

void TApduEngine::SetClock(TClock* clock)
{
    static TSystemClock systemClock;
    clock_ = clock != nullptr ? clock : &systemClock;
}

std::string FormatDateTime(const TDateTime&)
{
    return {};
}

std::string FormatElapsed(int64_t)
{
    return {};
}

std::string FormatDuration(int64_t)
{
    return {};
}

std::vector<std::string> SplitScriptLines(std::string_view)
{
    return {};
}

} // namespace quillon
