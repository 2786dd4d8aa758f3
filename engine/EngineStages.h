// What the stages of a line hand each other inside the engine: the parsed line and one exchange on the wire.
#pragma once

#include "libApduEngine.h"

#include <span>
#include <string>

namespace quillon {

/// What a line expects of its answer, and how its command went out.
struct TApduEngine::TParsedLine
{
    std::string ExpectedData;            ///< hex with XX wildcards, upper case; empty matches every answer
    std::string ExpectedStatus = "XXXX"; ///< empty when the parenthesis was not closed: no status matches
    bool Unwrap = false;                 ///< the secure channel unwraps the answer
};

/// One command on the wire and its answer: what the dumps and the checks of a line read.
struct TApduEngine::TWireExchange
{
    std::span<const uint8_t> Sent;
    size_t HeaderLength = 4;
    size_t Lc = 0;
    uint32_t Received = 0;
    bool Unwrap = false;
    bool Verified = true;     // the secure channel accepted the answer
    std::string UnwrapReason; // why it did not
};

/// Whether `name` is one of the reserved .call names.
bool IsReservedName(std::string_view name);

} // namespace quillon
