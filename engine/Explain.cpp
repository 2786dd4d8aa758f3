// The explanation lines of the log: what an answer's status word and data, an ATR and a failure mean, written
// right after the lines they explain, from the explainer the host handed the engine.
#include "libApduEngine.h"

#include "Explainer.h"
#include "HexTables.h"
#include "LineText.h"

namespace quillon {
namespace {

// Explanations line up with the bytes of the dumps above them, under the dumps' label column.
constexpr std::string_view Indent = "            ";
constexpr size_t StatusWordLength = 2;

// Reads SW1 and SW2 from the last two bytes, so an answer ending 6A 82 gives 0x6A82; the answer
// must hold at least two bytes, which every caller here checks first.
uint16_t StatusWordOf(std::span<const uint8_t> answer)
{
    return static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer[answer.size() - 1]);
}

// True only for exactly four hex digits, so a pattern holding an X wildcard, or of any other
// length, is not read as one status word.
bool IsHexWord(std::string_view text)
{
    if (text.size() != 2 * StatusWordLength)
        return false;
    for (const char c : text)
        if (linetext::Nibbles[static_cast<unsigned char>(c)] < 0)
            return false;
    return true;
}

} // namespace

void TApduEngine::ExplainText(std::string_view text)
{
    // Each '\n'-ended piece becomes one indented log line; a trailing newline adds no empty line,
    // because the loop stops once the text runs out, so "A\nB\n" logs two lines.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        explainText_.assign(Indent);
        explainText_.append(line);
        LogLine(explainText_, logstyle::EXPLANATION);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// The status line is written whenever explaining is on and the answer holds a status word; the TLV
// tree follows only when `withTree` is set and `data` is non-empty, and nothing follows when the
// explainer rejects the data as TLV.
void TApduEngine::ExplainAnswer(std::span<const uint8_t> data, std::span<const uint8_t> answer, bool withTree)
{
    if (!Explaining() || answer.size() < StatusWordLength)
        return;
    const uint8_t sw1 = answer[answer.size() - 2];
    const uint8_t sw2 = answer[answer.size() - 1];
    explainText_.assign(Indent);
    explainText_.append(hextables::HexPairs[sw1].data(), 2);
    explainText_.append(hextables::HexPairs[sw2].data(), 2);
    explainText_.append(": ");
    explainer_->StatusMeaning(StatusWordOf(answer), explainText_);
    LogLine(explainText_, logstyle::EXPLANATION);
    if (!withTree || data.empty())
        return;
    explainTree_.clear();
    if (explainer_->TlvText(data, explainTree_))
        ExplainText(explainTree_);
}

void TApduEngine::ExplainAtr()
{
    // The explainer also remembers the card from the ATR for later status meanings, so this needs
    // an ATR that was actually read.
    if (!Explaining() || atrLength_ == 0)
        return;
    std::string text;
    explainer_->AtrText(std::span<const uint8_t>(atr_.data(), atrLength_), text);
    ExplainText(text);
}

void TApduEngine::ExplainReason(std::string_view reason)
{
    // An empty reason writes nothing rather than a bare label.
    if (!Explaining() || reason.empty())
        return;
    explainText_.assign(Indent);
    explainText_.append("Reason: ");
    explainText_.append(reason);
    LogLine(explainText_, logstyle::EXPLANATION);
}

void TApduEngine::ExplainStatusMismatch(std::string_view expected, std::span<const uint8_t> answer)
{
    if (!Explaining() || answer.size() < StatusWordLength)
        return;
    std::string text;
    // An empty expectation is what an unclosed status parenthesis leaves behind.
    if (expected.empty()) {
        text = "Expected a status word, but its parenthesis is not closed";
    } else if (IsHexWord(expected)) {
        // The four digits build the word high nibble first, so "6A82" gives 0x6A82.
        const auto sw = static_cast<uint16_t>((linetext::Nibbles[static_cast<unsigned char>(expected[0])] << 12) |
                                              (linetext::Nibbles[static_cast<unsigned char>(expected[1])] << 8) |
                                              (linetext::Nibbles[static_cast<unsigned char>(expected[2])] << 4) |
                                              linetext::Nibbles[static_cast<unsigned char>(expected[3])]);
        text = "Expected " + std::string(expected) + ": ";
        explainer_->StatusMeaning(sw, text);
    } else {
        // A pattern with wildcards stands for several status words; no one meaning is its own.
        text = "Expected " + std::string(expected);
    }
    // The newline makes ExplainText log the expected and received words as two separate indented
    // lines.
    text += "\nReceived ";
    text.append(hextables::HexPairs[answer[answer.size() - 2]].data(), 2);
    text.append(hextables::HexPairs[answer[answer.size() - 1]].data(), 2);
    text += ": ";
    explainer_->StatusMeaning(StatusWordOf(answer), text);
    ExplainText(text);
}

} // namespace quillon
