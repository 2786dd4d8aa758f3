// Meanings of status words (ISO 7816-4, GlobalPlatform, EMV) from the installed table, with the user's additions
// and overrides per card family on top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {
class TIniFile;
}

namespace quillon::decode {

/// One meaning of a status word and where it comes from ("ISO 7816-4", "GlobalPlatform", a user's family).
struct TSwMeaning
{
    std::string Text;
    std::string Source;
};

class TStatusWords
{
public:
    /// Reads the installed table (status-words.ini of the data folder). False with `error` set when it cannot
    /// be read or holds a key that is not a status word pattern.
    bool Load(const std::filesystem::path& tableFile, std::string& error);
    /// Reads the user's file on top: section [all] applies to every card, any other section is a card family
    /// (an "atr" key there lists hex ATR prefixes, comma-separated, that pick the family). A missing file adds
    /// nothing.
    bool LoadUser(const std::string& userFile, std::string& error);

    /// Every meaning of `sw` at the most specific pattern that matches: the family's own, else [all]'s, else
    /// the installed sources'. Empty when nothing matches.
    std::vector<TSwMeaning> Meanings(uint16_t sw, std::string_view family = {}) const;
    /// The meanings joined for a log line: "text (source); text (source)"; "unknown status word" when none.
    std::string Describe(uint16_t sw, std::string_view family = {}) const;
    /// The user's family whose "atr" prefix starts `atr`; empty when none does.
    std::string FamilyForAtr(std::span<const std::uint8_t> atr) const;

private:
    struct TEntry
    {
        uint16_t Value = 0;
        uint16_t Mask = 0; ///< the digits that must match; the others are X
        int Wildcards = 0;
        std::string Text;
        std::string Source;
    };
    struct TFamily
    {
        std::string Name;
        std::vector<std::vector<std::uint8_t>> AtrPrefixes;
        std::vector<TEntry> Entries;
    };

    static bool ReadSection(const TIniFile& ini, const std::string& section, std::vector<TEntry>& entries,
                            std::string& error);
    static std::vector<TSwMeaning> Match(const std::vector<TEntry>& entries, uint16_t sw);

    std::vector<TEntry> builtIn_;
    std::vector<TEntry> userAll_;
    std::vector<TFamily> families_;
};

} // namespace quillon::decode
