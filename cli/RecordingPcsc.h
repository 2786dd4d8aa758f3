// A card path that passes every call on to another and notes each exchange, so that the run report
// can show the bytes that went to the card and back without the engine knowing about reports.
#pragma once

#include "PcscApi.h"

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
class TRecordingPcsc final : public TPcscApi
{
public:
    explicit TRecordingPcsc(std::unique_ptr<TPcscApi> inner) : inner_(std::move(inner)) {}

    /// Hands over the exchanges noted since the last call.
    std::vector<TExchangeRecord> TakeExchanges() { return std::exchange(exchanges_, {}); }
    TPcscApi& Inner() { return *inner_; }

    int32_t EstablishContext(uint32_t scope, uint32_t& context) override;
    int32_t ReleaseContext(uint32_t context) override;
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override;
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override;
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;
    int32_t Disconnect(uint32_t card, uint32_t disposition) override;

private:
    std::unique_ptr<TPcscApi> inner_;
    std::vector<TExchangeRecord> exchanges_;
};

/// Bytes as upper-case hex without separators.
std::string HexText(const uint8_t* bytes, size_t count);

} // namespace quillon::cli
