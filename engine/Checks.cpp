// The checks of an answer against what its line expects: the data (XX matching any byte) and the status word,
// with the dumps and banners of a mismatch and the reason of a failed line.
#include "libApduEngine.h"

#include "EngineStages.h"
#include "LineText.h"

namespace quillon {
namespace {

using linetext::Upper;

// Every answer ends in a two-byte status word, so the data length of an answer is its size minus
// this.
constexpr uint32_t StatusWordLength = 2;

constexpr std::string_view LabelDataOut = "Data Out    ";
constexpr std::string_view LabelExpected = "Expected    ";
constexpr std::string_view LabelStatus = "Status      ";
constexpr std::string_view LabelPlainOut = "Plain Out   ";

// `e1` and `e2` come in upper case. Only a whole XX pair is a wildcard, and it matches even past
// the end of `actual`. A single X is compared as written. Any other pair needs both of its
// characters present in `actual` at `at`.
bool PairMatches(char e1, char e2, std::string_view actual, size_t at)
{
    if (e1 == 'X' && e2 == 'X')
        return true;
    if (at + 1 >= actual.size())
        return false;
    return e1 == Upper(actual[at]) && e2 == Upper(actual[at + 1]);
}

/// "data byte 3: expected 84, received 85", for the first pair of `expected` that `actual` does not match.
std::string DataMismatchText(std::string_view expected, std::string_view actual)
{
    // The loop walks the text in pairs and ignores a trailing odd character. For example, expected
    // "6F10" against "6F11" passes byte 1 and gives "data byte 2: expected 10, received 11".
    for (size_t at = 0; at + 1 < expected.size(); at += 2) {
        const char e1 = Upper(expected[at]);
        const char e2 = Upper(expected[at + 1]);
        if (PairMatches(e1, e2, actual, at))
            continue;
        std::string text = "data byte " + std::to_string(at / 2 + 1) + ": expected " + std::string{e1, e2};
        if (at + 1 >= actual.size())
            return text + ", but the answer (with its status word) has only " + std::to_string(actual.size() / 2) +
                   " bytes";
        return text + ", received " + std::string{Upper(actual[at]), Upper(actual[at + 1])};
    }
    // Returned only when every pair matches, since this loop applies the same test as MatchMasked.
    return "data differ from the expected";
}

} // namespace

// An empty `expected` matches any answer. Only the prefix that `expected` covers is compared.
bool TApduEngine::MatchMasked(std::string_view expected, std::string_view actual)
{
    for (size_t at = 0; at + 1 < expected.size(); at += 2)
        if (!PairMatches(Upper(expected[at]), Upper(expected[at + 1]), actual, at))
            return false;
    return true;
}

void TApduEngine::LogUnwrapFailure(const std::string& reason, std::span<const uint8_t> answer)
{
    // Needs an answer of at least two bytes, or this subtraction wraps. The dumps below use
    // 1-based positions.
    const size_t dataLength = answer.size() - StatusWordLength;
    HexDump(LabelDataOut, answer, 1, static_cast<int>(dataLength), logstyle::ERROR);
    HexDump(LabelStatus, answer, static_cast<int>(dataLength) + 1, 2, logstyle::ERROR);
    // The data are as the card wrapped them: only the status word is explained.
    ExplainAnswer({}, answer, false);
    LogLine(reason + ". Secure messaging ended.", logstyle::ERROR);
    ++statusErrors_;
    LogErrorBanner(errorkind::STATUS);
    // Secure messaging ends before the failure is recorded, so the lines after it go out
    // unwrapped.
    EndScp03Messaging();
    Fail(errorkind::STATUS, reason + "; secure messaging ended");
    ExplainReason(lastFailure_.Text);
}

void TApduEngine::ExplainLineAnswer(std::span<const uint8_t> seen, const std::string& response)
{
    if (!Explaining())
        return;
    // Pieces fetched by automatic GET RESPONSEs make one answer: its tree is that of all of them together.
    const size_t dataLength = seen.size() - StatusWordLength;
    // `response` holds the hex of the whole answer, including the pieces fetched by GET RESPONSE.
    // When it has no more bytes than `seen`, then `seen` is already whole.
    if (response.size() / 2 <= seen.size()) {
        ExplainAnswer(seen.first(dataLength), seen, true);
        return;
    }
    // The data are rebuilt from the hex text instead. For example, 260 hex characters (130 bytes)
    // give 128 data bytes.
    TBytes whole(response.size() / 2 - StatusWordLength);
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = HexByteAt(response, i + 1);
    ExplainAnswer(whole, seen, true);
}

int TApduEngine::CheckAnswer(const std::string& rawLine, const TWireExchange& exchange, const TParsedLine& parsed,
                             const std::string& response)
{
    // `answer` holds the bytes as received, and `seen` holds the plain answer when it was
    // unwrapped. The dumps show the first, while the status and the explanation use the second.
    const std::span<const uint8_t> answer(receiveBuffer_.data(), exchange.Received);
    const uint32_t received = exchange.Received;
    const std::span<const uint8_t> seen = exchange.Unwrap ? std::span<const uint8_t>(plainAnswer_) : answer;
    // The status word text is read at four places below, so it must hold at least four characters.
    const std::string& statusWord = Buffer('W');
    const int seenData = static_cast<int>(seen.size() - StatusWordLength);
    const std::string& expectedData = parsed.ExpectedData;
    const std::string& expectedStatus = parsed.ExpectedStatus;

    int result = 0;
    // `response` is cut to the length of the expected text, so bytes beyond it are ignored. The
    // expected text may reach into the status word.
    const std::string_view actual = std::string_view(response).substr(0, expectedData.size());
    if (MatchMasked(expectedData, actual)) {
        HexDump(LabelDataOut, answer, 1, static_cast<int>(received - StatusWordLength), logstyle::HEADING);
        if (exchange.Unwrap)
            HexDump(LabelPlainOut, seen, 1, seenData, logstyle::HEADING);
    } else {
        ++dataErrors_;
        // The error style marks the dump that was compared, which is the plain one when the answer
        // was unwrapped.
        if (exchange.Unwrap) {
            HexDump(LabelDataOut, answer, 1, static_cast<int>(received - StatusWordLength), logstyle::HEADING);
            HexDump(LabelPlainOut, seen, 1, seenData, logstyle::ERROR);
        } else {
            HexDump(LabelDataOut, answer, 1, static_cast<int>(received - StatusWordLength), logstyle::ERROR);
        }
        std::vector<uint8_t> expectedBytes(expectedData.size() / 2);
        for (size_t i = 0; i < expectedBytes.size(); ++i)
            expectedBytes[i] = HexByteAt(expectedData, i + 1);
        // The mask is passed only when the text has wildcards, so that the dump prints XX there
        // and not a decoded byte.
        const bool wildcards = expectedData.find("XX") != std::string::npos;
        HexDump(LabelExpected, expectedBytes, 1, static_cast<int>(expectedBytes.size()), logstyle::ERROR,
                wildcards ? std::string_view(expectedData) : std::string_view());
        LogErrorBanner(errorkind::DATA);
        Fail(errorkind::DATA, DataMismatchText(expectedData, actual));
        ExplainReason(lastFailure_.Text);
        result = -1;
    }

    // Each uppercase X of the expected status takes the card's digit at that place. For example,
    // "6AXX" against 6A82 masks to "6AXX" and matches. An expected status shorter than four
    // characters, such as an empty one, can never be equal.
    char masked[4];
    for (size_t i = 0; i < 4; ++i)
        masked[i] = (i < expectedStatus.size() && expectedStatus[i] == 'X') ? 'X' : statusWord[i];
    if (expectedStatus == std::string_view(masked, 4)) {
        HexDump(LabelStatus, answer, static_cast<int>(received) - 1, 2, logstyle::HEADING);
        ExplainLineAnswer(seen, response);
    } else {
        // The line is logged in error style, so it shows even when normal logging is off.
        LogLine(rawLine, logstyle::ERROR);
        HexDump(LabelStatus, answer, static_cast<int>(received) - 1, 2, logstyle::ERROR);
        ExplainLineAnswer(seen, response);
        ++statusErrors_;
        LogErrorBanner(errorkind::STATUS);
        ExplainStatusMismatch(expectedStatus, seen);
        // A line with both mismatches names the data first, as its log does.
        if (result == 0)
            Fail(errorkind::STATUS,
                 "status " + statusWord + ", expected " +
                     (expectedStatus.empty() ? std::string("one in closed parentheses") : expectedStatus));
        result = -1;
    }
    return result;
}

} // namespace quillon
