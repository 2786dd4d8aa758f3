// A card path for a program under test over a card the test keeps, so the card can be inspected after the run.
#pragma once

#include "PcscApi.h"

namespace quillon::test {

/// Forwards every call to a card the test owns; the program may destroy its path without ending the card.
class TBorrowedCard final : public TPcscApi
{
public:
    explicit TBorrowedCard(TPcscApi& card) : card_(card) {}
    int32_t EstablishContext(uint32_t scope, uint32_t& context) override
    {
        return card_.EstablishContext(scope, context);
    }
    int32_t ReleaseContext(uint32_t context) override { return card_.ReleaseContext(context); }
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override
    {
        return card_.ListReaders(context, names, length);
    }
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override
    {
        return card_.Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override
    {
        return card_.State(card, state, protocol, atr, atrLength);
    }
    int32_t Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                    uint32_t outCapacity, uint32_t& outLength) override
    {
        return card_.Control(card, controlCode, in, inLength, out, outCapacity, outLength);
    }
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override
    {
        return card_.Transmit(card, protocol, command, commandLength, response, responseLength);
    }
    int32_t Disconnect(uint32_t card, uint32_t disposition) override { return card_.Disconnect(card, disposition); }

private:
    TPcscApi& card_;
};

} // namespace quillon::test
