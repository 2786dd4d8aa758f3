// An in-memory card and reader behind the PC/SC seam, for tests and benchmarks: it answers commands by
// rules, records what it was sent, and can fail any call with any PC/SC code.
#pragma once

#include "PcscApi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

using TByteVector = std::vector<uint8_t>;

/// Bytes of a hex text; blanks are skipped. Throws std::invalid_argument on anything else or an odd digit.
TByteVector Hex(std::string_view text);
/// Upper-case hex, no separators.
std::string ToHex(std::span<const uint8_t> bytes);

/// The seam's operations, to name the one a failure is injected into.
enum class TPcscCall
{
    EstablishContext,
    ReleaseContext,
    ListReaders,
    Connect,
    State,
    Transmit,
    Disconnect,
    GetStatusChange,
};

/// One reader with one card, in memory.
///
/// Commands are answered by the first matching rule, in the order added; with no match the card answers
/// DefaultResponse (6D00, instruction not supported). A pattern rule matches a command of the same length
/// whose bytes equal the pattern's, a pair XX matching any byte; a pattern ending in "*" matches any
/// command that begins so. Responses may have any length, also fewer than two bytes; a response longer
/// than the caller's buffer fails the call with SCARD_E_INSUFFICIENT_BUFFER.
///
/// Fail(call, code) makes the next `times` calls of that operation return `code` (times < 0: every call
/// from now on) without doing anything else.
class TMemoryCard final : public TPcscApi
{
public:
    using TResponder = std::function<std::optional<TByteVector>(std::span<const uint8_t> command)>;

    TMemoryCard();

    // --- Set-up ---------------------------------------------------------------------------------

    /// Answers commands matching `pattern` (hex, blanks allowed, XX wildcards, trailing *) with `response`.
    TMemoryCard& Answer(std::string_view pattern, std::string_view response);
    /// Answers with whatever `responder` returns; std::nullopt passes the command on to the next rule.
    TMemoryCard& Answer(TResponder responder);
    /// Drops every rule.
    void ClearRules() { rules_.clear(); }
    /// Makes the next `times` calls of `call` return `code`; times < 0 keeps failing until Heal().
    void Fail(TPcscCall call, int32_t code, int times = 1);
    /// Removes every injected failure.
    void Heal() { failures_.clear(); }

    /// Reader names the listing returns (default: one reader, "Memory Reader 0").
    std::vector<std::string> Readers{"Memory Reader 0"};
    /// When set, the listing returns these bytes verbatim instead of building them from Readers.
    std::optional<std::string> RawReaderList;
    /// When true, a listing longer than the buffer is cut to fit (the remote path does so) instead of failing.
    bool TruncateLongListing = false;
    /// The card's ATR.
    TByteVector AtrBytes = Hex("3B 8A 80 01 80 31 F8 73 F7 41 E0 82 90 00 75");
    /// Protocol negotiated on connect (PROTOCOL_T1 by default).
    uint32_t Protocol = pcsc::PROTOCOL_T1;
    /// Returned when no rule answers.
    TByteVector DefaultResponse = Hex("6D00");
    /// The reader's TLV properties (PC/SC part 10), answered to the feature request and the request it names;
    /// unset: the reader answers neither, as vpcd does.
    std::optional<TByteVector> TlvProperties;
    /// Whether a card sits in the reader; without one, Connect fails with SCARD_E_NO_SMARTCARD.
    bool CardPresent = true;
    /// Extra state bits the status-change wait reports for a present card (STATE_INUSE, STATE_MUTE, ...).
    uint32_t ExtraCardState = 0;
    /// Called when a status-change wait finds nothing new, standing for the time that passes: it may insert or
    /// take out the card or change the readers. Without it, or when it changes nothing, the wait times out at once.
    std::function<void()> WhileWaiting;

    // --- What happened --------------------------------------------------------------------------

    std::vector<TByteVector> Sent;       ///< every command that reached the card, in order
    std::vector<uint32_t> SentProtocols; ///< the send PCI protocol of each
    std::vector<uint32_t> Released;      ///< contexts released
    std::vector<uint32_t> Dispositions;  ///< disposition of every Disconnect
    std::string LastConnectReader;
    uint32_t LastShareMode = 0;
    uint32_t LastPreferredProtocols = 0;
    int Connects = 0;
    int Disconnects = 0;
    bool Connected = false;
    /// Benchmarks switch it off so that Sent and SentProtocols do not grow.
    bool RecordSent = true;

    // --- The seam -------------------------------------------------------------------------------

    int32_t EstablishContext(uint32_t scope, uint32_t& context) override;
    int32_t ReleaseContext(uint32_t context) override;
    int32_t ListReaders(uint32_t context, char* names, uint32_t& length) override;
    int32_t Connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                    uint32_t& card, uint32_t& activeProtocol) override;
    int32_t State(uint32_t card, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
    int32_t Transmit(uint32_t card, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t& responseLength) override;
    int32_t Disconnect(uint32_t card, uint32_t disposition) override;
    int32_t GetStatusChange(uint32_t context, uint32_t timeoutMs, TReaderState* states, uint32_t count) override;
    int32_t Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                    uint32_t outCapacity, uint32_t& outLength) override;

private:
    struct TRule
    {
        TByteVector Pattern;
        std::vector<bool> Wildcard;
        bool Prefix = false;
        TByteVector Response;
        TResponder Responder;
    };
    struct TFailure
    {
        int32_t Code = 0;
        int Times = 0;
    };

    bool Injected(TPcscCall call, int32_t& code);
    bool LookAt(TReaderState* states, uint32_t count) const;
    const TByteVector* Lookup(std::span<const uint8_t> command, TByteVector& scratch) const;

    std::vector<TRule> rules_;
    std::map<TPcscCall, TFailure> failures_;
    uint32_t nextContext_ = 0x1000;
    uint32_t nextCard_ = 0x2000;
};

} // namespace quillon::test
