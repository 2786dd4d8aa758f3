// Line interpretation: the stages of ExecuteLine, .call and included files, and the APDU exchange.
#include "libApduEngine.h"

namespace quillon {

TApduEngine::TApduEngine(TLogSink* logView, std::unique_ptr<TPcscApi> pcsc, bool useRemote, std::string remoteHost)
    : logView_(logView), pcsc_(std::move(pcsc)), useRemote_(useRemote), remoteHost_(std::move(remoteHost)),
      clock_(nullptr)
{
    SetClock(nullptr);
}

TApduEngine::~TApduEngine() = default;

int TApduEngine::ExecuteLine(const std::string& line)
{
    std::string response;
    return ExecuteLine(line, response);
}

int TApduEngine::ExecuteLine(const std::string&, std::string&)
{
    return -1;
}

void TApduEngine::ExecuteFile(const std::string&) {}

void TApduEngine::RegisterProcedure(std::string_view, TProcedure) {}

std::span<const std::string_view> TApduEngine::ReservedNames()
{
    return {};
}

void TApduEngine::ResetErrorCounters()
{
    statusErrors_ = syntaxErrors_ = dataErrors_ = 0;
}

void TApduEngine::CountError(int) {}

int TApduEngine::ExpandVariables(std::string&)
{
    return 0;
}

void TApduEngine::ExpandBufferReferences(std::string&) {}

bool TApduEngine::MatchMasked(std::string_view, std::string_view)
{
    return false;
}

std::string& TApduEngine::Buffer(char letter)
{
    return buffers_.at(static_cast<size_t>(letter - 'A'));
}

const std::string& TApduEngine::Buffer(char letter) const
{
    return buffers_.at(static_cast<size_t>(letter - 'A'));
}

void TApduEngine::PowerOff() {}

} // namespace quillon
