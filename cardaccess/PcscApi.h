// The narrow seam through which the engine and the daemon reach cards: the PC/SC calls
// the system makes, with PC/SC arguments and signed 32-bit result codes.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {

// PC/SC constants as the PC/SC interface defines them, so that callers need no platform header.
// Named without the SCARD_ prefix because the platform header defines those as macros.
namespace pcsc {
constexpr uint32_t SCOPE_USER = 0;
constexpr uint32_t SHARE_EXCLUSIVE = 1;
constexpr uint32_t SHARE_SHARED = 2;
constexpr uint32_t PROTOCOL_T0 = 1;
constexpr uint32_t PROTOCOL_T1 = 2;
constexpr uint32_t LEAVE_CARD = 0;
constexpr uint32_t RESET_CARD = 1;
constexpr uint32_t UNPOWER_CARD = 2;
constexpr int32_t S_SUCCESS = 0;
constexpr int32_t F_INTERNAL_ERROR = static_cast<int32_t>(0x80100001u);
constexpr int32_t E_INVALID_HANDLE = static_cast<int32_t>(0x80100003u);
constexpr int32_t E_INVALID_PARAMETER = static_cast<int32_t>(0x80100004u);
constexpr int32_t E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x80100008u);
constexpr int32_t E_UNKNOWN_READER = static_cast<int32_t>(0x80100009u);
constexpr int32_t E_NO_SMARTCARD = static_cast<int32_t>(0x8010000Cu);
constexpr int32_t E_NO_SERVICE = static_cast<int32_t>(0x8010001Du);
constexpr int32_t E_UNSUPPORTED_FEATURE = static_cast<int32_t>(0x8010001Fu);
constexpr int32_t E_NO_READERS_AVAILABLE = static_cast<int32_t>(0x8010002Eu);
constexpr int32_t W_REMOVED_CARD = static_cast<int32_t>(0x80100069u);
/// Produced only by the remote client: the network reader service gave no reply.
constexpr int32_t REMOTE_NO_REPLY = -1;
} // namespace pcsc

/// The PC/SC operations, one virtual call each. Handles are opaque 32-bit values.
/// Every operation returns the PC/SC result code unchanged and never throws; on failure
/// output parameters may be left untouched.
class TPcscApi
{
public:
    virtual ~TPcscApi() = default;

    /// SCardEstablishContext. Passes on SCARD_E_NO_SERVICE and any other code of the layer.
    virtual int32_t EstablishContext(uint32_t scope, uint32_t& context) = 0;
    /// SCardReleaseContext.
    virtual int32_t ReleaseContext(uint32_t context) = 0;
    /// SCardListReaders without a group filter: names each ended by a NUL, the list ended by an
    /// extra NUL. `length` holds the buffer's capacity on entry and the bytes written on return.
    virtual int32_t ListReaders(uint32_t context, char* names, uint32_t& length) = 0;
    /// SCardConnect; `reader` is NUL-terminated.
    virtual int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                            uint32_t& card, uint32_t& activeProtocol) = 0;
    /// The state query: state word, protocol word and ATR of a connected card.
    /// `atrLength` holds the ATR buffer's capacity on entry and the ATR's length on return.
    virtual int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) = 0;
    /// SCardTransmit with a send PCI of `protocol` and no receive PCI. `responseLength` holds the
    /// capacity on entry and the response's length (SW1 SW2 last) on return.
    virtual int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                             uint8_t* response, uint32_t& responseLength) = 0;
    /// SCardDisconnect.
    virtual int32_t Disconnect(uint32_t card, uint32_t disposition) = 0;
    /// SCardControl: a reader's own request `controlCode` with `in`; `outLength` receives the answer's length.
    /// Paths that cannot reach the reader this way (the reader service's wire has no such call) keep this
    /// default and answer SCARD_E_UNSUPPORTED_FEATURE, as a reader that knows no such request does.
    virtual int32_t Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t outCapacity, uint32_t& outLength)
    {
        (void)card;
        (void)controlCode;
        (void)in;
        (void)inLength;
        (void)out;
        (void)outCapacity;
        outLength = 0;
        return pcsc::E_UNSUPPORTED_FEATURE;
    }
};

/// A card path that can say why it answered as it did, when the answer is its own and not a card's (a replayed
/// card whose recording differs from what was sent). The engine asks after each exchange and makes the note the
/// line's reason, since a card path cannot reach the engine's reasons itself.
class TCardNotes
{
public:
    virtual ~TCardNotes() = default;
    /// The note of the last Transmit, handed out once; empty when it has none.
    virtual std::string TakeNote() = 0;
};

} // namespace quillon
