// The exchange of a line's command with the card: the command on the wire, the answer unwrapped by the secure
// channel, and the automatic GET RESPONSE and resend that %AUTO_GET_RESPONSE asks for.
#include "libApduEngine.h"

#include "ApduForm.h"
#include "EngineStages.h"
#include "LineText.h"
#include "PcscErrorText.h"
#include "RunEvents.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace quillon {
namespace {

using hextables::HexPairs;
using linetext::Nibbles;

constexpr size_t HeaderLength = 4;
constexpr uint32_t StatusWordLength = 2;

constexpr std::string_view LabelCommand = "Command     ";
constexpr std::string_view LabelDataIn = "Data In     ";
constexpr std::string_view LabelDataOut = "Data Out    ";
constexpr std::string_view LabelStatus = "Status      ";
// Only while SCP03 secure messaging is open: the command data before wrapping and the answer data after.
constexpr std::string_view LabelPlainIn = "Plain In    ";
constexpr std::string_view LabelPlainOut = "Plain Out   ";

constexpr std::array<uint8_t, 4> GetResponseHeader = {0x00, 0xC0, 0x00, 0x00}; // Le follows
constexpr uint8_t MoreDataSw1 = 0x61;    // SW2: how many bytes GET RESPONSE can fetch (00: 256)
constexpr uint8_t WrongLengthSw1 = 0x6C; // SW2: the Le the card wants
constexpr std::string_view AutoGetResponseVariable = "%AUTO_GET_RESPONSE";
constexpr std::string_view CommandChainingVariable = "%COMMAND_CHAINING";
constexpr uint8_t ChainingClassBit = 0x10;
// A piece's data in the clear: all a short Lc takes, or, inside secure messaging, what still fits with a C-MAC and
// the padding of C-DECRYPTION (239 pads to 240, and 240 + 8 stays under 255).
constexpr size_t ChainPiece = 255;
constexpr size_t WrappedChainPiece = 239;
constexpr uint16_t NormalStatus = 0x9000;
// A card that keeps answering 61xx or 6Cxx must not hold a line for ever; 256 pieces of 256 bytes are more than
// any card hands out to a short command.
constexpr int MaxFollowUps = 256;

} // namespace

bool TApduEngine::AutoGetResponse()
{
    return SwitchVariable(AutoGetResponseVariable, "the answer is left to the script");
}

bool TApduEngine::CommandChaining()
{
    return SwitchVariable(CommandChainingVariable, "long data go out in extended form");
}

bool TApduEngine::SwitchVariable(std::string_view variable, std::string_view otherwise)
{
    std::string text;
    if (defines_.GetValue(std::string(variable), text) == 0 || text.empty())
        return false;
    // Read as %SEC_LEVEL is: an optional sign, then decimal digits or "$" and hexadecimal ones.
    const size_t sign = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool hex = sign < text.size() && text[sign] == '$';
    const size_t first = sign + (hex ? 1 : 0);
    bool number = text.size() > first;
    bool nonZero = false;
    for (size_t i = first; i < text.size() && number; ++i) {
        const int digit = Nibbles[static_cast<unsigned char>(text[i])];
        number = digit >= 0 && (hex || digit < 10);
        nonZero = nonZero || digit > 0;
    }
    if (number)
        return nonZero;
    // A typo must not silently change which exchanges a script makes.
    LogLine(std::string(variable) + " " + text + " is not a number: " + std::string(otherwise), logstyle::ERROR);
    ++syntaxErrors_;
    return false;
}

int TApduEngine::Send(std::span<const uint8_t> command, bool automatic, TWireExchange& exchange)
{
    apdu::TApduForm form;
    std::string reason;
    if (!apdu::ReadForm(command, form, reason))
        return FailSyntax(reason);
    // A short command keeps the limit it always had; only the extended form reaches the buffers' full size.
    const size_t limit = form.Extended ? longestCommand_ : std::min(longestCommand_, apdu::MaxShortCommand);
    if (command.size() > limit) {
        LogLine("Command longer than " + std::to_string(limit) + " bytes", logstyle::ERROR);
        return FailSyntax("command of " + std::to_string(command.size()) + " bytes is longer than " +
                          std::to_string(limit));
    }
    // A command that grew extended in the wrapping is checked again; the reader's refusal must not come back as a
    // bare transmit error.
    if (!ReaderTakes(form, reason)) {
        LogLine(reason, logstyle::ERROR);
        ++statusErrors_;
        return Fail(errorkind::STATUS, reason);
    }
    const bool unwrap = exchange.Unwrap;
    exchange = TWireExchange{};
    exchange.Sent = command;
    if (form.Extended) {
        exchange.HeaderLength = form.LengthOffset;
        exchange.Lc = form.Lc;
    } else if (command.size() > HeaderLength) {
        exchange.HeaderLength = HeaderLength + 1;
        exchange.Lc = form.Lc;
    }

    uint32_t received = static_cast<uint32_t>(receiveBuffer_.size());
    const bool observed = !observers_.empty();
    const auto startedAt = observed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const int64_t sentAt = clock_->TickMs();
    const int32_t code = pcsc_->Transmit(cardHandle_, activeProtocol_, command.data(),
                                         static_cast<uint32_t>(command.size()), receiveBuffer_.data(), received);
    lastResult_ = code;
    if (cardNotes_ != nullptr) {
        std::string note = cardNotes_->TakeNote();
        if (!note.empty())
            cardNote_ = std::move(note);
    }
    // A response without a status word (or longer than offered) is a failed exchange, not a short read.
    const bool answered = code == pcsc::S_SUCCESS && received >= StatusWordLength && received <= receiveBuffer_.size();
    if (observed) {
        TExchangeEvent event;
        event.Command = command;
        if (answered)
            event.Response = std::span<const uint8_t>(receiveBuffer_.data(), received);
        event.Result = code;
        event.Microseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startedAt).count();
        event.Automatic = automatic;
        for (TRunObserver* observer : observers_)
            observer->ExchangeDone(event);
    }
    if (code != pcsc::S_SUCCESS) {
        char head[40];
        std::snprintf(head, sizeof head, "SCardTransmit : (%.8X) ", static_cast<unsigned>(code));
        LogLine(head + PcscErrorText(code), logstyle::SUBHEADING);
        ++statusErrors_;
        // The card path knows more than its code (a reader service that cannot take a command that long): its note
        // is the reason, and no hint to disconnect, which would not help.
        if (!cardNote_.empty()) {
            LogLine(cardNote_, logstyle::ERROR);
            return Fail(errorkind::STATUS, std::exchange(cardNote_, {}));
        }
        LogLine("Hint : Disconnect and follow the instructions.", logstyle::SUBHEADING);
        return Fail(errorkind::STATUS, std::string(head) + PcscErrorText(code));
    }
    if (!answered) {
        LogLine("SCardTransmit : response of " + std::to_string(received) + " bytes has no status word",
                logstyle::SUBHEADING);
        ++statusErrors_;
        return Fail(errorkind::STATUS,
                    "the card's answer of " + std::to_string(received) + " bytes has no status word");
    }
    apduDurationMs_ = clock_->TickMs() - sentAt;
    exchange.Received = received;
    exchange.Unwrap = unwrap;
    if (unwrap)
        exchange.Verified = messaging_.Unwrap(std::span<const uint8_t>(receiveBuffer_.data(), received), plainAnswer_,
                                              exchange.UnwrapReason);
    return 0;
}

int TApduEngine::ExchangeChained(const std::string& rawLine, const apdu::TApduForm& form, const TParsedLine& parsed,
                                 std::string& response)
{
    const std::span<const uint8_t> command(command_);
    const std::span<const uint8_t> data = command.subspan(form.LengthOffset, form.Lc);
    const bool wrapping = messaging_.Scp02Level() > 0 || messaging_.Scp03() != nullptr;
    const size_t pieceSize = wrapping ? WrappedChainPiece : ChainPiece;
    const size_t pieces = (data.size() + pieceSize - 1) / pieceSize;
    for (size_t i = 0; i < pieces; ++i) {
        const bool last = i + 1 == pieces;
        const std::span<const uint8_t> part =
            data.subspan(i * pieceSize, std::min(pieceSize, data.size() - i * pieceSize));
        std::array<uint8_t, apdu::HeaderSize> header{};
        std::copy_n(command.begin(), apdu::HeaderSize, header.begin());
        if (!last)
            header[0] = static_cast<uint8_t>(header[0] | ChainingClassBit);
        // The last piece asks for the answer: a short Le, 00 for 256 bytes or more.
        const size_t le = last && form.HasLe ? std::min(form.Le, apdu::MaxShortAnswer) : 0;
        followUp_.clear();
        apdu::AppendCommand(followUp_, header, part, false, le);
        bool unwrap = false;
        const int wrapped = WrapCommand(followUp_, wrapped_, unwrap);
        if (wrapped < 0)
            return -1;
        const std::span<const uint8_t> send = wrapped > 0 ? std::span<const uint8_t>(wrapped_) : followUp_;
        if (last) {
            TParsedLine lastPiece = parsed;
            lastPiece.Unwrap = unwrap;
            return Exchange(rawLine, send, lastPiece, response);
        }
        TWireExchange exchange;
        exchange.Unwrap = unwrap;
        if (Send(send, false, exchange) < 0)
            return -1;
        const std::span<const uint8_t> answer(receiveBuffer_.data(), exchange.Received);
        LogCommandDumps(exchange);
        HexDump(LabelDataOut, answer, 1, static_cast<int>(answer.size() - StatusWordLength), logstyle::HEADING);
        HexDump(LabelStatus, answer, static_cast<int>(answer.size()) - 1, 2, logstyle::HEADING);
        if (!exchange.Verified) {
            LogUnwrapFailure(exchange.UnwrapReason, answer);
            return -1;
        }
        const std::span<const uint8_t> seen = exchange.Unwrap ? std::span<const uint8_t>(plainAnswer_) : answer;
        const uint16_t sw = static_cast<uint16_t>(seen[seen.size() - 2] << 8 | seen[seen.size() - 1]);
        if (sw != NormalStatus) {
            // The card broke the chain: the rest of the data would land in a command it no longer expects.
            const std::string reason = "the card answered " + std::string(HexPairs[sw >> 8].data(), 2) +
                                       std::string(HexPairs[sw & 0xFF].data(), 2) + " to piece " +
                                       std::to_string(i + 1) + " of " + std::to_string(pieces) + " of the chain";
            LogLine(reason, logstyle::ERROR);
            ++statusErrors_;
            return Fail(errorkind::STATUS, reason);
        }
    }
    return 0;
}

void TApduEngine::LogCommandDumps(const TWireExchange& exchange)
{
    const std::span<const uint8_t> sent = exchange.Sent;
    HexDump(LabelCommand, sent, 1, static_cast<int>(exchange.HeaderLength), logstyle::HEADING);
    // Lc may claim more bytes than the line gave; only the bytes sent are shown.
    const size_t dataShown =
        std::min(exchange.Lc, sent.size() > exchange.HeaderLength ? sent.size() - exchange.HeaderLength : 0);
    HexDump(LabelDataIn, sent, static_cast<int>(exchange.HeaderLength) + 1, static_cast<int>(dataShown),
            logstyle::HEADING);
    if (exchange.Unwrap) {
        const TBytes& plain = messaging_.PlainData();
        HexDump(LabelPlainIn, plain, 1, static_cast<int>(plain.size()), logstyle::HEADING);
    }
}

int TApduEngine::Exchange(const std::string& rawLine, std::span<const uint8_t> command, const TParsedLine& parsed,
                          std::string& response)
{
    TWireExchange exchange;
    exchange.Unwrap = parsed.Unwrap;
    cardNote_.clear();
    if (Send(command, false, exchange) < 0)
        return -1;

    // With %AUTO_GET_RESPONSE the answer may come in pieces (61xx) or need the command again (6Cxx); every exchange
    // is logged, and the line's checks and buffers take the data of all pieces with the last status word.
    std::string joined;
    std::span<const uint8_t> sentPlain = command_; // as written, for a 6Cxx answer to be sent again
    bool repeated = false;                         // a second 6Cxx in a row would never end
    for (int followUps = 0;; ++followUps) {
        if (!exchange.Verified)
            break;
        const std::span<const uint8_t> answer(receiveBuffer_.data(), exchange.Received);
        const uint8_t sw1 = answer[answer.size() - 2];
        const uint8_t sw2 = answer[answer.size() - 1];
        const bool moreData = sw1 == MoreDataSw1;
        const bool wrongLe = sw1 == WrongLengthSw1 && !repeated;
        if ((!moreData && !wrongLe) || autoGetResponseHeld_ || !AutoGetResponse())
            break;
        if (followUps == MaxFollowUps) {
            LogLine("The card still answers " + std::string(HexPairs[sw1].data(), 2) + " after " +
                        std::to_string(MaxFollowUps) + " automatic commands: the last answer stands",
                    logstyle::ERROR);
            break;
        }
        const std::span<const uint8_t> seen = exchange.Unwrap ? std::span<const uint8_t>(plainAnswer_) : answer;
        LogCommandDumps(exchange);
        HexDump(LabelDataOut, answer, 1, static_cast<int>(answer.size() - StatusWordLength), logstyle::HEADING);
        if (exchange.Unwrap)
            HexDump(LabelPlainOut, seen, 1, static_cast<int>(seen.size() - StatusWordLength), logstyle::HEADING);
        HexDump(LabelStatus, answer, static_cast<int>(answer.size()) - 1, 2, logstyle::HEADING);
        // A piece's data are not the whole answer yet: its tree comes with the last piece.
        ExplainAnswer({}, seen, false);

        if (moreData) {
            std::string piece;
            linetext::AssignHex(piece, seen.data(), seen.size() - StatusWordLength);
            joined += piece;
            followUp_.assign(GetResponseHeader.begin(), GetResponseHeader.end());
            LogLine("GET RESPONSE (automatic)", logstyle::COMMENTS);
        } else {
            // The command sent last may be the follow-up itself: built aside, then swapped in. An extended
            // command keeps its form, with a two-byte Le.
            apdu::TApduForm form;
            std::string ignored;
            apdu::ReadForm(sentPlain, form, ignored);
            resend_.assign(sentPlain.begin(), sentPlain.begin() + static_cast<ptrdiff_t>(form.LeOffset));
            if (form.Extended)
                resend_.push_back(0);
            followUp_.swap(resend_);
            LogLine("Sent again with Le " + std::string(HexPairs[sw2].data(), 2) + " (automatic)", logstyle::COMMENTS);
        }
        followUp_.push_back(sw2);
        repeated = wrongLe;
        sentPlain = followUp_;
        bool unwrap = false;
        const int wrapped = WrapCommand(followUp_, wrapped_, unwrap);
        if (wrapped < 0)
            return -1;
        exchange.Unwrap = unwrap;
        if (Send(wrapped > 0 ? std::span<const uint8_t>(wrapped_) : std::span<const uint8_t>(followUp_), true,
                 exchange) < 0)
            return -1;
    }

    const std::span<const uint8_t> answer(receiveBuffer_.data(), exchange.Received);
    // What the checks, the buffers and the caller see: the answer itself, or its plain form in secure messaging.
    const std::span<const uint8_t> seen = exchange.Unwrap ? std::span<const uint8_t>(plainAnswer_) : answer;
    if (exchange.Verified) {
        linetext::AssignHex(response, seen.data(), seen.size());
        response.insert(0, joined);
        const size_t dataDigits = response.size() - 2 * StatusWordLength;
        Buffer('R').assign(response, 0, dataDigits);
        Buffer('W').assign(response, dataDigits, 2 * StatusWordLength);
    }

    LogCommandDumps(exchange);
    if (!exchange.Verified) {
        LogUnwrapFailure(exchange.UnwrapReason, answer);
        return -1;
    }
    int result = CheckAnswer(rawLine, exchange, parsed, response);
    if (!cardNote_.empty()) {
        // The answer was the card path's own (a replay that does not match): its note says more than the status
        // word, and the line fails even when the script let any status word pass.
        LogLine(cardNote_, logstyle::ERROR);
        if (result == 0) {
            ++statusErrors_;
            LogErrorBanner(errorkind::STATUS);
        }
        Fail(errorkind::STATUS, std::move(cardNote_));
        cardNote_.clear();
        result = -1;
    }
    return result;
}

} // namespace quillon
