// Helpers for driving the virtual card in-process with hex text.
#pragma once

#include "CardOptions.h"

#include <string>
#include <vector>

namespace quillon::vcard::test {

/// A card built from command-line style options (the test fails on bad options).
inline std::unique_ptr<TVirtualCard> MakeCard(const std::vector<std::string>& args)
{
    const TParsedOptions parsed = ParseCardOptions(args);
    if (!parsed.error.empty())
        throw std::invalid_argument(parsed.error);
    return BuildCard(parsed.options);
}

/// Sends a command given in hex (blanks allowed) and returns the answer in upper-case hex.
inline std::string Send(TVirtualCard& card, const std::string& command)
{
    return ToHex(card.Transmit(Hex(command)));
}

/// The last four hex digits: the status word.
inline std::string StatusOf(const std::string& answer)
{
    return answer.size() < 4 ? answer : answer.substr(answer.size() - 4);
}

} // namespace quillon::vcard::test
