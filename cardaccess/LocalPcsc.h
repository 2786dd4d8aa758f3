// The seam bound to this machine's PC/SC layer (pcsc-lite).
#pragma once

#include "PcscApi.h"

namespace quillon {

/// Calls pcsc-lite directly. pcsc-lite hands out `long` handles; values that do not fit the
/// system's 32-bit handles are refused with SCARD_F_INTERNAL_ERROR rather than truncated.
/// Safe to use from several threads at once: the calls that touch the library's shared reader table take turns,
/// exchanges (Transmit) run side by side.
class TLocalPcsc final : public TPcscApi
{
public:
    int32_t EstablishContext(uint32_t scope, uint32_t& context) override;
    int32_t ReleaseContext(uint32_t context) override;
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override;
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override;
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
    int32_t Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                    uint32_t outCapacity, uint32_t& outLength) override;
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;
    int32_t Disconnect(uint32_t card, uint32_t disposition) override;
    int32_t GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count) override;
};

} // namespace quillon
