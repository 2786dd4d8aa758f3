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
constexpr int32_t E_CANCELLED = static_cast<int32_t>(0x80100002u);
constexpr int32_t E_TIMEOUT = static_cast<int32_t>(0x8010000Au);
constexpr int32_t E_SHARING_VIOLATION = static_cast<int32_t>(0x8010000Bu);
constexpr int32_t E_SERVICE_STOPPED = static_cast<int32_t>(0x8010001Eu);
/// What a wait under way gets when pcscd goes away beneath it.
constexpr int32_t F_COMM_ERROR = static_cast<int32_t>(0x80100013u);
constexpr int32_t W_UNRESPONSIVE_CARD = static_cast<int32_t>(0x80100066u);
constexpr int32_t W_UNPOWERED_CARD = static_cast<int32_t>(0x80100067u);
/// Reader state bits of the status-change wait.
constexpr uint32_t STATE_UNAWARE = 0x0000;
constexpr uint32_t STATE_IGNORE = 0x0001;
constexpr uint32_t STATE_CHANGED = 0x0002;
constexpr uint32_t STATE_UNKNOWN = 0x0004;
constexpr uint32_t STATE_UNAVAILABLE = 0x0008;
constexpr uint32_t STATE_EMPTY = 0x0010;
constexpr uint32_t STATE_PRESENT = 0x0020;
constexpr uint32_t STATE_EXCLUSIVE = 0x0080;
constexpr uint32_t STATE_INUSE = 0x0100;
constexpr uint32_t STATE_MUTE = 0x0200;
/// The bits that say what is in the reader; the upper 16 bits are an event counter.
constexpr uint32_t STATE_KIND_MASK = 0x03FC;
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
/// The pseudo reader whose state changes when readers are plugged in or out; its event state carries the
/// number of readers in the upper 16 bits.
constexpr const char* PNP_NOTIFICATION = "\\\\?PnP?\\Notification";
constexpr uint32_t ATR_CAPACITY = 33;
/// Produced only by the remote client: the network reader service gave no reply.
constexpr int32_t REMOTE_NO_REPLY = -1;
} // namespace pcsc

/// Whether `code` says that the PC/SC service went away (stopped, restarted, or the network reader service gave no
/// reply), so that a new context is worth trying once it is back. A pcscd that stops under a wait answers
/// SCARD_F_COMM_ERROR; calls on a context of a pcscd that has gone answer SCARD_E_NO_SERVICE or
/// SCARD_E_SERVICE_STOPPED.
inline bool ServiceLost(int32_t code)
{
    return code == pcsc::E_NO_SERVICE || code == pcsc::E_SERVICE_STOPPED || code == pcsc::F_COMM_ERROR ||
           code == pcsc::REMOTE_NO_REPLY;
}

/// One reader's entry in a status-change wait: the caller sets Reader and CurrentState (what it knows), the wait
/// sets EventState (STATE_CHANGED among its bits when it differs from CurrentState) and the ATR of a present card.
struct TReaderState
{
    const char* Reader = nullptr;
    uint32_t CurrentState = pcsc::STATE_UNAWARE;
    uint32_t EventState = 0;
    uint32_t AtrLength = 0;
    uint8_t Atr[pcsc::ATR_CAPACITY] = {};
};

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
    /// SCardGetStatusChange: returns at once when some entry's state differs from its CurrentState, else waits
    /// up to `timeoutMs` (WAIT_FOREVER: no limit) for a change. SCARD_E_TIMEOUT when none came; passes on
    /// SCARD_E_NO_SERVICE and SCARD_E_SERVICE_STOPPED. The default polls the state over the operations above
    /// (PollStatusChange), for paths whose transport has no such wait.
    virtual int32_t GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count);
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

/// How often the polled status-change wait looks again.
constexpr uint32_t STATUS_POLL_INTERVAL_MS = 250;

/// The status-change wait built on ListReaders, Connect (shared), State and Disconnect (leave the card), looking
/// every `intervalMs`: a shared connection that succeeds means a card present, SCARD_E_NO_SMARTCARD an empty
/// reader, a sharing violation a card in use by another program, an unresponsive card a mute one.
int32_t PollStatusChange(TPcscApi& api, uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count,
                         uint32_t intervalMs = STATUS_POLL_INTERVAL_MS);

} // namespace quillon
