// The engine's log operations, the hex-dump layout and the time formats.
#include "libApduEngine.h"

namespace quillon {

void TApduEngine::LogLine(std::string_view, int) {}
void TApduEngine::LogErrorLine(std::string_view) {}
void TApduEngine::LogErrorBanner(int) {}
void TApduEngine::HexDump(std::string_view, std::span<const uint8_t>, int, int, int, std::string_view) {}

} // namespace quillon
