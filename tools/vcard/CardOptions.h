// Command-line options of quillon-vcard and the card they describe.
#pragma once

#include "SecurityDomain.h"
#include "VirtualCard.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::vcard {

/// vpcd listens for the card of reader slot N on this port plus N.
constexpr std::uint16_t VPCD_BASE_PORT = 35963;

/// Everything the command line can say.
struct TCardOptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = VPCD_BASE_PORT;
    TBytes atr; ///< empty: the default ATR of the transport
    ETransport transport = ETransport::T1;
    bool announceExtended = true; ///< the default T=1 ATR announces extended lengths
    std::optional<std::uint64_t> seed;
    std::optional<TBytes> challenge;
    std::uint64_t removeAfter = 0;    ///< 0: never take the card out
    std::uint64_t garbleCommand = 0;  ///< 0: no command is garbled
    std::uint64_t garbleResponse = 0; ///< 0: no answer is garbled
    int verbosity = 0;
    TSecurityDomainConfig securityDomain;
    std::size_t statusPage = STATUS_PAGE_MAX; ///< bytes of entries in one GET STATUS answer
    bool help = false;
    bool version = false;
    std::optional<std::string> replay; ///< --replay: answer from this recorded run instead of the simulated card
    bool replayLoose = false;          ///< --replay-loose: commands in any order
};

/// Parsed options, or the message that says what was wrong with them.
struct TParsedOptions
{
    TCardOptions options;
    std::string error;
};

/// Parses the arguments that follow the program name.
TParsedOptions ParseCardOptions(const std::vector<std::string>& args);

/// The --help text.
std::string CardUsage();

/// The card the options describe: the security domain (selected at power-on) and the sample application.
std::unique_ptr<TVirtualCard> BuildCard(const TCardOptions& options);

} // namespace quillon::vcard
