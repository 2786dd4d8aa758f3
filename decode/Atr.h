// The answer to reset (ISO 7816-3) taken apart byte by byte, the historical bytes (ISO 7816-4) included, and the
// card's name from pcsc-tools' list of known ATRs when that list is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quillon::decode {

/// One byte of the ATR: where it is, its name (TS, TA1, ...) and what it says.
struct TAtrByte
{
    size_t Offset = 0;
    uint8_t Value = 0;
    std::string Name;
    std::string Meaning;
};

struct TAtr
{
    bool Ok = false;  ///< parsed to the end, check byte right where there is one
    std::string Note; ///< what is wrong: bytes missing, a wrong check byte, bytes left over
    std::vector<TAtrByte> Bytes;
    std::vector<int> Protocols; ///< in the order offered; T=0 when no TD1
    bool HasTck = false;
    bool TckOk = false;
    std::vector<std::string> KnownNames; ///< from the list of known ATRs
    bool ListFound = false;              ///< whether a list of known ATRs was read
    /// The card capabilities (compact tag 7 of the historical bytes) as given; empty without them.
    std::vector<uint8_t> CardCapabilities;

    /// The third capability byte announces extended Lc and Le fields.
    bool ExtendedLengths() const { return CardCapabilities.size() >= 3 && (CardCapabilities[2] & 0x40) != 0; }
    /// The third capability byte announces command chaining.
    bool CommandChaining() const { return CardCapabilities.size() >= 3 && (CardCapabilities[2] & 0x80) != 0; }
};

/// Takes `atr` apart; never reads past it. Names are not looked up here (see LookUpKnownAtr).
TAtr DecodeAtr(std::span<const std::uint8_t> atr);

/// The descriptions of `atr` in the first of `lists` that exists (pcsc-tools' format: a line of hex digits with
/// '.' and [...] for any digit, then the descriptions on lines that start with a tab). `listFound` tells whether
/// any list could be read.
std::vector<std::string> LookUpKnownAtr(std::span<const std::uint8_t> atr,
                                        const std::vector<std::filesystem::path>& lists, bool& listFound);

/// One line a byte: "hex  name  meaning", then the protocols, the check and the card's names.
void WriteAtrText(std::string& out, const TAtr& atr);
/// The same as a JSON object.
void WriteAtrJson(std::string& out, std::span<const std::uint8_t> data, const TAtr& atr);

} // namespace quillon::decode
