// The explainer that the programs hand their engines and reports: status-word meanings, TLV trees and ATRs from
// the decoding library's tables.
#pragma once

#include "Explainer.h"
#include "StatusWords.h"
#include "Tlv.h"

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon {

class TDecodeExplainer final : public TExplainer
{
public:
    /// Reads the installed tables of `dataFolder` and the user's status-word file (a missing one adds nothing), and
    /// keeps where the lists of known ATRs are (read at each new ATR). False with `error` set when a table cannot be
    /// read.
    bool Load(const std::filesystem::path& dataFolder, const std::string& userStatusWords,
              std::vector<std::filesystem::path> knownAtrLists, std::string& error);
    /// The installed tables, the user's file and pcsc-tools' lists where the program finds them.
    bool LoadDefault(std::string& error);
    /// The year that two-digit and one-digit years are read against (0: this year), for logs that must not change.
    void SetReferenceYear(int year) { style_.ReferenceYear = year; }

    void StatusMeaning(uint16_t sw, std::string& out) const override;
    bool TlvText(std::span<const uint8_t> data, std::string& out) const override;
    bool TlvJson(std::span<const uint8_t> data, std::string& out) const override;
    void AtrText(std::span<const uint8_t> atr, std::string& out) override;

private:
    decode::TStatusWords words_;
    decode::TTagTable tags_;
    decode::TTlvStyle style_;
    std::vector<std::filesystem::path> knownAtrLists_;
    std::string family_; // the user's card family of the last ATR
    std::vector<uint8_t> lastAtr_;
    std::string lastAtrText_;
    // A run meets few distinct status words; each is looked up once per card family.
    mutable std::unordered_map<uint16_t, std::string> meanings_;
    // A run repeats its answers (a soak run its whole script): each distinct answer is decoded once, up to a bound.
    struct TCached
    {
        bool Ok = false;
        std::string Text;
    };
    bool Decode(std::span<const uint8_t> data, bool json, std::string& out) const;
    mutable std::unordered_map<std::string, TCached> texts_;
    mutable std::unordered_map<std::string, TCached> jsons_;
    mutable std::string key_;
};

} // namespace quillon
