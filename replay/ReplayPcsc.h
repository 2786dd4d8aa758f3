// The replayed card behind the PC/SC seam: one reader, the recorded one, with the card that the recording was
// made with in it. No service, no reader, no card: the run reads the report instead.
#pragma once

#include "PcscApi.h"
#include "ReplayCard.h"

#include <string>

namespace quillon::replay {

/// A card path that answers from a recorded run; its notes say why an answer is not a recorded one.
class TReplayPcsc final : public TPcscApi, public TCardNotes
{
public:
    /// Opens the recording; false with `error` set when it cannot be read.
    bool Open(const std::string& path, EMatch match, std::string& error) { return card_.Open(path, match, error); }
    const TReplayCard& Card() const { return card_; }
    /// The name of the one reader it lists: the recorded one, or a name of its own for a report without one.
    std::string ReaderName() const;

    int32_t EstablishContext(uint32_t scope, uint32_t& context) override;
    int32_t ReleaseContext(uint32_t context) override;
    /// Passes on SCARD_E_INSUFFICIENT_BUFFER.
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override;
    /// Passes on SCARD_E_UNKNOWN_READER for another reader, SCARD_E_NO_SMARTCARD for a recording without a power-on.
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override;
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
    /// Passes on SCARD_E_INVALID_HANDLE without a connected card, the recorded code of a failed exchange, and
    /// SCARD_E_INSUFFICIENT_BUFFER.
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;
    int32_t Disconnect(uint32_t card, uint32_t disposition) override;

    std::string TakeNote() override;

private:
    TReplayCard card_;
    bool connected_ = false;
    TRecordedPowerOn powerOn_;
    TReplayAnswer answer_;
    std::string note_;
};

} // namespace quillon::replay
