// What the log's hex means, in words: the engine asks an explainer, when it is handed one, for the lines it writes
// after an answer's status, an ATR and an error banner. The decoding sits above the engine (decode/), behind this.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillon {

/// Turns card bytes into text for the log and the report. Text is appended one line at a time, each ended by '\n'.
class TExplainer
{
public:
    virtual ~TExplainer() = default;
    /// Appends what status word `sw` means, on one line, for the card powered on last.
    virtual void StatusMeaning(uint16_t sw, std::string& out) const = 0;
    /// Appends the TLV tree of `data`, one node a line; false, with nothing appended, when `data` is empty or is not
    /// TLV as a whole (no guess is shown as fact).
    virtual bool TlvText(std::span<const uint8_t> data, std::string& out) const = 0;
    /// The same tree as a JSON value; false, with nothing appended, when `data` does not parse.
    virtual bool TlvJson(std::span<const uint8_t> data, std::string& out) const = 0;
    /// Appends the ATR taken apart, one line a byte, and remembers the card it names for StatusMeaning.
    virtual void AtrText(std::span<const uint8_t> atr, std::string& out) = 0;
};

} // namespace quillon
