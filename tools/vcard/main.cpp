// quillon-vcard: a virtual GlobalPlatform card plugged into pcscd through the vpcd reader driver.
#include "CardOptions.h"
#include "ReplayedCard.h"
#include "VpcdLink.h"

#include <csignal>
#include <iostream>

namespace {

// Set only by OnSignal and read by RunVpcdLink through its stop reference; it is atomic so that
// the handler's write reaches the serving loop.
std::atomic<bool> gStop{false};

// Handles both SIGTERM and SIGINT. It only raises the flag, so the link loop ends on its own and
// the replay summary below still gets printed.
void OnSignal(int)
{
    gStop = true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quillon::vcard;
    const TParsedOptions parsed = ParseCardOptions(std::vector<std::string>(argv + 1, argv + argc));
    // Option errors exit with status 2 before any handler is installed or connection made, while
    // help and version exit with 0.
    if (!parsed.error.empty()) {
        std::cerr << "quillon-vcard: " << parsed.error << "\nTry 'quillon-vcard --help'.\n";
        return 2;
    }
    const TCardOptions& options = parsed.options;
    if (options.help) {
        std::cout << CardUsage();
        return 0;
    }
    if (options.version) {
        std::cout << "quillon-vcard " << QUILLON_VERSION << "\n";
        return 0;
    }

    // Value-initialised so sa_flags and the other fields start at zero; the mask is emptied so no
    // extra signals are blocked while the handler runs.
    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    TLinkOptions link;
    link.host = options.host;
    link.port = options.port;
    link.removeAfter = options.removeAfter;
    link.verbosity = options.verbosity;

    // A replay file takes the place of the built card. After the link ends, MissedText is written,
    // but the exit status still comes from RunVpcdLink alone.
    if (options.replay) {
        TReplayedCard replayed;
        std::string error;
        if (!replayed.Open(*options.replay,
                           options.replayLoose ? quillon::replay::EMatch::Loose : quillon::replay::EMatch::Strict,
                           error)) {
            std::cerr << "quillon-vcard: " << error << "\n";
            return 2;
        }
        std::cerr << "quillon-vcard: replaying " << *options.replay << (options.replayLoose ? " (loose order)" : "")
                  << std::endl;
        replayed.SetTrace([](const std::string& note) { std::cerr << "quillon-vcard: replay: " << note << std::endl; });
        const int status = RunVpcdLink(replayed, link, gStop);
        std::cerr << "quillon-vcard: " << replayed.MissedText() << std::flush;
        return status;
    }

    // The built card's trace is attached only at verbosity 1 or more, whereas a replayed card's
    // trace is always attached.
    auto card = BuildCard(options);
    if (options.verbosity >= 1)
        card->SetTrace([](const std::string& line) { std::cerr << "quillon-vcard: card: " << line << std::endl; });
    return RunVpcdLink(*card, link, gStop);
}
