// The in-memory card of the tests.
#include "MemoryCard.h"

#include "HexText.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quillon::test {
namespace {

// Every successful State call reports this value, whatever CardPresent or Connected hold.
constexpr uint32_t CardStatePresentAndPowered = 0x34;

// A negative result marks a character that is not a hex digit; Hex checks for it.
int Nibble(char c)
{
    return HexDigitValue(c);
}

// Only spaces are dropped, so a tab or any other separator stays and Hex then rejects it as not
// hex.
std::string Compact(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c != ' ')
            out += c;
    return out;
}

} // namespace

TByteVector Hex(std::string_view text)
{
    const std::string digits = Compact(text);
    // The parity check comes before any conversion, so digits[i + 1] below is always in range; an
    // empty or all-blank text yields no bytes.
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits: " + std::string(text));
    TByteVector bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = Nibble(digits[i]);
        const int lo = Nibble(digits[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("not hex: " + std::string(text));
        // For example, "8A" gives 8 * 16 + 10 = 138, the byte 0x8A.
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

// The high nibble is written first, so 0x3B becomes "3B"; an empty span gives an empty string.
std::string ToHex(std::span<const uint8_t> bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += Digits[b >> 4];
        out += Digits[b & 0x0F];
    }
    return out;
}

TMemoryCard::TMemoryCard() = default;

// For example, "80 CA XX *" compacts to "80CAXX*", which sets Prefix and leaves Pattern {0x80,
// 0xCA, 0} with Wildcard {false, false, true}. Only a final '*' is stripped; a star anywhere else,
// or a half wildcard such as "X0", reaches Hex and throws. Nothing is added when parsing throws,
// and the card is returned for chaining.
TMemoryCard& TMemoryCard::Answer(std::string_view pattern, std::string_view response)
{
    std::string digits = Compact(pattern);
    TRule rule;
    // The emptiness test guards back() when the pattern is blank.
    if (!digits.empty() && digits.back() == '*') {
        rule.Prefix = true;
        digits.pop_back();
    }
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd pattern: " + std::string(pattern));
    for (size_t i = 0; i < digits.size(); i += 2) {
        const bool wild = (digits[i] == 'X' || digits[i] == 'x') && (digits[i + 1] == 'X' || digits[i + 1] == 'x');
        rule.Wildcard.push_back(wild);
        // A wildcard byte keeps 0 as a placeholder, which Lookup never compares.
        rule.Pattern.push_back(wild ? 0 : Hex(digits.substr(i, 2))[0]);
    }
    rule.Response = Hex(response);
    // Rules are appended, so an earlier rule wins over a later one that matches the same command.
    rules_.push_back(std::move(rule));
    return *this;
}

// A responder rule leaves Pattern empty, because Lookup consults Responder first and skips the
// pattern test for it.
TMemoryCard& TMemoryCard::Answer(TResponder responder)
{
    TRule rule;
    rule.Responder = std::move(responder);
    rules_.push_back(std::move(rule));
    return *this;
}

// This replaces any earlier failure for the same call. A count of zero never reaches the erase in
// Injected, so it fails every call, as a negative count does.
void TMemoryCard::Fail(TPcscCall call, int32_t code, int times)
{
    failures_[call] = {code, times};
}

// For example, after Fail(Transmit, code, 2), the first call leaves Times at 1, the second takes
// it to 0 and erases the entry, and the third runs normally.
bool TMemoryCard::Injected(TPcscCall call, int32_t& code)
{
    if (failures_.empty())
        return false;
    const auto it = failures_.find(call);
    if (it == failures_.end())
        return false;
    code = it->second.Code;
    if (it->second.Times > 0 && --it->second.Times == 0)
        failures_.erase(it);
    return true;
}

// This never returns null. A responder's answer is moved into the caller's scratch, so the pointer
// is valid only while scratch lives. A pattern rule's pointer stays valid until rules_ changes.
const TByteVector* TMemoryCard::Lookup(std::span<const uint8_t> command, TByteVector& scratch) const
{
    for (const auto& rule : rules_) {
        if (rule.Responder) {
            if (auto answer = rule.Responder(command)) {
                scratch = std::move(*answer);
                return &scratch;
            }
            continue;
        }
        // A prefix rule needs at least as many bytes as its pattern, and any other rule exactly as
        // many. This also keeps command[i] in range below; a 3-byte prefix matches a 5-byte
        // command but skips a 2-byte one.
        if (rule.Prefix ? command.size() < rule.Pattern.size() : command.size() != rule.Pattern.size())
            continue;
        bool match = true;
        for (size_t i = 0; i < rule.Pattern.size() && match; ++i)
            match = rule.Wildcard[i] || rule.Pattern[i] == command[i];
        if (match)
            return &rule.Response;
    }
    return &DefaultResponse;
}

// Handles start at 0x1001 because of the pre-increment. An injected failure leaves context
// untouched and uses up no number.
int32_t TMemoryCard::EstablishContext(uint32_t, uint32_t& context)
{
    int32_t code = 0;
    if (Injected(TPcscCall::EstablishContext, code))
        return code;
    context = ++nextContext_;
    return pcsc::S_SUCCESS;
}

int32_t TMemoryCard::ReleaseContext(uint32_t context)
{
    int32_t code = 0;
    if (Injected(TPcscCall::ReleaseContext, code))
        return code;
    // Every released context is recorded, including one this card never issued.
    Released.push_back(context);
    return pcsc::S_SUCCESS;
}

// The buffer holds each name followed by NUL, then one more NUL. The default single reader
// therefore takes 15 + 1 + 1 = 17 bytes. length is the capacity on entry and the byte count on
// success, and it is left unchanged when the call fails.
int32_t TMemoryCard::ListReaders(uint32_t, char* names, uint32_t& length)
{
    int32_t code = 0;
    if (Injected(TPcscCall::ListReaders, code))
        return code;
    std::string list;
    if (RawReaderList) {
        // RawReaderList is copied as it stands; no terminator is added.
        list = *RawReaderList;
    } else {
        for (const auto& name : Readers) {
            list += name;
            list += '\0';
        }
        list += '\0';
    }
    if (list.size() > length) {
        if (!TruncateLongListing)
            return pcsc::E_INSUFFICIENT_BUFFER;
        // Cutting the list can also drop its closing NULs.
        list.resize(length);
    }
    std::memcpy(names, list.data(), list.size());
    length = static_cast<uint32_t>(list.size());
    return pcsc::S_SUCCESS;
}

int32_t TMemoryCard::Connect(uint32_t, const char* reader, uint32_t shareMode, uint32_t preferredProtocols,
                             uint32_t& card, uint32_t& activeProtocol)
{
    // The arguments are kept before failure injection, so tests see them even when Connect is made
    // to fail.
    LastConnectReader = reader;
    LastShareMode = shareMode;
    LastPreferredProtocols = preferredProtocols;
    int32_t code = 0;
    if (Injected(TPcscCall::Connect, code))
        return code;
    if (std::find(Readers.begin(), Readers.end(), LastConnectReader) == Readers.end())
        return pcsc::E_UNKNOWN_READER;
    if (!CardPresent)
        return pcsc::E_NO_SMARTCARD;
    ++Connects;
    Connected = true;
    // Card handles start at 0x2001. Connects and Connected change only on success.
    card = ++nextCard_;
    activeProtocol = Protocol;
    return pcsc::S_SUCCESS;
}

int32_t TMemoryCard::State(uint32_t, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength)
{
    int32_t code = 0;
    if (Injected(TPcscCall::State, code))
        return code;
    // A buffer that is too small fails without writing anything and leaves atrLength unchanged.
    if (AtrBytes.size() > atrLength)
        return pcsc::E_INSUFFICIENT_BUFFER;
    state = CardStatePresentAndPowered;
    protocol = Protocol;
    std::memcpy(atr, AtrBytes.data(), AtrBytes.size());
    atrLength = static_cast<uint32_t>(AtrBytes.size());
    return pcsc::S_SUCCESS;
}

int32_t TMemoryCard::Transmit(uint32_t, uint32_t protocol, const uint8_t* command, uint32_t commandLength,
                              uint8_t* response, uint32_t& responseLength)
{
    int32_t code = 0;
    if (Injected(TPcscCall::Transmit, code))
        return code;
    const std::span<const uint8_t> cmd(command, commandLength);
    // A command is recorded after the injection check but before the lookup. So an injected
    // failure leaves no trace in Sent, while an answer too long for the buffer still records the
    // command.
    if (RecordSent) {
        Sent.emplace_back(cmd.begin(), cmd.end());
        SentProtocols.push_back(protocol);
    }
    TByteVector scratch;
    const TByteVector* answer = Lookup(cmd, scratch);
    if (answer->size() > responseLength)
        return pcsc::E_INSUFFICIENT_BUFFER;
    // An empty answer skips the copy, so a zero-length response never touches the buffer.
    if (!answer->empty())
        std::memcpy(response, answer->data(), answer->size());
    responseLength = static_cast<uint32_t>(answer->size());
    return pcsc::S_SUCCESS;
}

int32_t TMemoryCard::Disconnect(uint32_t, uint32_t disposition)
{
    // The disposition is recorded before injection, unlike Transmit, so failed calls appear in
    // Dispositions too.
    Dispositions.push_back(disposition);
    int32_t code = 0;
    if (Injected(TPcscCall::Disconnect, code))
        return code;
    ++Disconnects;
    Connected = false;
    return pcsc::S_SUCCESS;
}

// Fills EventState and the ATR of every entry not marked ignore, and reports whether any differs
// from its CurrentState.
bool TMemoryCard::LookAt(TReaderState* states, uint32_t count) const
{
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        TReaderState& entry = states[i];
        if (entry.CurrentState & pcsc::STATE_IGNORE)
            continue;
        // A null Reader counts as an empty name, which reports unknown unless Readers holds "".
        const std::string name = entry.Reader != nullptr ? entry.Reader : "";
        bool differs = false;
        // The ATR length is reset so that unknown and empty readers report no ATR.
        entry.AtrLength = 0;
        if (name == pcsc::PNP_NOTIFICATION) {
            // The reader count goes in the upper 16 bits; two readers give 0x20000, and only a
            // change in those bits counts.
            entry.EventState = static_cast<uint32_t>(Readers.size()) << 16;
            differs = (entry.EventState >> 16) != (entry.CurrentState >> 16);
        } else {
            if (std::find(Readers.begin(), Readers.end(), name) == Readers.end()) {
                entry.EventState = pcsc::STATE_UNKNOWN;
            } else if (!CardPresent) {
                entry.EventState = pcsc::STATE_EMPTY;
            } else {
                entry.EventState = pcsc::STATE_PRESENT | ExtraCardState;
                entry.AtrLength = static_cast<uint32_t>(std::min<size_t>(AtrBytes.size(), pcsc::ATR_CAPACITY));
                std::memcpy(entry.Atr, AtrBytes.data(), entry.AtrLength);
            }
            // An entry in STATE_UNAWARE always counts as changed; otherwise only the bits under
            // STATE_KIND_MASK are compared.
            differs = entry.CurrentState == pcsc::STATE_UNAWARE ||
                      (entry.EventState & pcsc::STATE_KIND_MASK) != (entry.CurrentState & pcsc::STATE_KIND_MASK);
        }
        if (differs)
            entry.EventState |= pcsc::STATE_CHANGED;
        changed = changed || differs;
    }
    return changed;
}

// The timeout is ignored. The card looks once, lets WhileWaiting run once, looks again, and
// otherwise times out at once.
int32_t TMemoryCard::GetStatusChange(uint32_t, uint32_t, TReaderState* states, uint32_t count)
{
    int32_t code = 0;
    if (Injected(TPcscCall::GetStatusChange, code))
        return code;
    if (LookAt(states, count))
        return pcsc::S_SUCCESS;
    if (WhileWaiting) {
        WhileWaiting();
        if (LookAt(states, count))
            return pcsc::S_SUCCESS;
    }
    return pcsc::E_TIMEOUT;
}

int32_t TMemoryCard::Control(uint32_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                             uint32_t outCapacity, uint32_t& outLength)
{
    (void)card;
    (void)in;
    (void)inLength;
    constexpr uint32_t FeatureRequest = 0x42000000u + 3400u;
    constexpr uint32_t PropertiesRequest = 0x42330012u;
    // outLength is zeroed first, so every failure reports no output bytes.
    outLength = 0;
    // Without TlvProperties the card rejects every control code, including the feature request.
    if (!TlvProperties)
        return pcsc::E_UNSUPPORTED_FEATURE;
    TByteVector answer;
    // A tag 0x12 with length 4, whose value is PropertiesRequest in big-endian bytes, so a caller
    // reading it is led to the second code.
    if (controlCode == FeatureRequest)
        answer = {0x12, 0x04, 0x42, 0x33, 0x00, 0x12};
    else if (controlCode == PropertiesRequest)
        answer = *TlvProperties;
    else
        return pcsc::E_UNSUPPORTED_FEATURE;
    // Capacity is checked before the copy, so an answer that does not fit leaves out unwritten.
    if (answer.size() > outCapacity)
        return pcsc::E_INSUFFICIENT_BUFFER;
    std::copy(answer.begin(), answer.end(), out);
    outLength = static_cast<uint32_t>(answer.size());
    return pcsc::S_SUCCESS;
}

} // namespace quillon::test
