// The base of card paths that wrap another one (the service watch, the recording path of the run report):
// every call goes on unchanged, so a wrapper overrides only the calls it looks at.
#pragma once

#include "PcscApi.h"

#include <memory>
#include <utility>

namespace quillon {

/// Forwards each operation to the wrapped path; result codes and output parameters pass through unchanged.
class TPcscPassThrough : public TPcscApi
{
public:
    explicit TPcscPassThrough(std::unique_ptr<TPcscApi> inner) : inner_(std::move(inner)) {}

    TPcscApi& Inner() { return *inner_; }

    int32_t EstablishContext(uint32_t scope, uint32_t& context) override
    {
        return inner_->EstablishContext(scope, context);
    }
    int32_t ReleaseContext(uint32_t context) override { return inner_->ReleaseContext(context); }
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override
    {
        return inner_->ListReaders(context, names, length);
    }
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override
    {
        return inner_->Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override
    {
        return inner_->State(card, state, protocol, atr, atrLength);
    }
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override
    {
        return inner_->Transmit(card, protocol, command, commandLength, response, responseLength);
    }
    int32_t Disconnect(uint32_t card, uint32_t disposition) override { return inner_->Disconnect(card, disposition); }
    int32_t GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count) override
    {
        return inner_->GetStatusChange(context, timeoutMs, states, count);
    }
    int32_t Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                    uint32_t outCapacity, uint32_t& outLength) override
    {
        return inner_->Control(card, controlCode, in, inLength, out, outCapacity, outLength);
    }

private:
    std::unique_ptr<TPcscApi> inner_;
};

} // namespace quillon
