// A card path that passes every call on to another and notes each exchange, so that the run report
// can show the bytes that went to the card and back without the engine knowing about reports.
#pragma once

#include "PcscPassThrough.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillon::cli {

/// One command sent to the card and what came back.
struct TExchangeRecord
{
    std::string Command;  ///< upper-case hex
    std::string Response; ///< upper-case hex, data then SW1 SW2; empty when the exchange failed
    int32_t Result = 0;   ///< the PC/SC result code
    int64_t Microseconds = 0;
};

/// Wraps a card path; result codes and output parameters pass through unchanged.
class TRecordingPcsc final : public TPcscPassThrough
{
public:
    explicit TRecordingPcsc(std::unique_ptr<TPcscApi> inner) : TPcscPassThrough(std::move(inner)) {}

    /// Hands over the exchanges noted since the last call.
    std::vector<TExchangeRecord> TakeExchanges() { return std::exchange(exchanges_, {}); }

    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;

private:
    std::vector<TExchangeRecord> exchanges_;
};

} // namespace quillon::cli
