// Option parsing of quillon-vcard: every value is checked here, so the card never starts half-configured.
#include "CardOptions.h"

#include "SampleApplet.h"

#include <charconv>
#include <sstream>

namespace quillon::vcard {

namespace {

constexpr std::size_t KEY_LENGTH = 16;
constexpr std::size_t KDD_LENGTH = 10;
constexpr std::size_t ATR_MIN = 2;
constexpr std::size_t ATR_MAX = 33;
constexpr std::uint8_t ATR_DIRECT = 0x3B;
constexpr std::uint8_t ATR_INVERSE = 0x3F;

// The whole text must be a number no larger than max. Empty text, trailing characters such as
// "12x", a sign and overflow all fail; base 16 is used for --kvn.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& out, int base = 10)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return ec == std::errc() && ptr == end && out <= max;
}

std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    // getline yields no part after a trailing comma, so one is added: "A," gives "A" and an empty
    // part, which then fails as a key. Empty text gives no parts at all.
    while (std::getline(in, part, ','))
        parts.push_back(part);
    if (!text.empty() && text.back() == ',')
        parts.emplace_back();
    return parts;
}

} // namespace

std::string CardUsage()
{
    return R"(Usage: quillon-vcard [OPTION]...
A virtual GlobalPlatform card for the vpcd reader driver of pcscd.

Connection:
  -s, --slot N          reader slot N of vpcd: port 35963 + N (default 0, "Virtual PCD 00 00")
  -p, --port N          port that vpcd listens on for the card (overrides --slot)
      --host HOST       host of pcscd (default 127.0.0.1)
      --remove-after N  take the card out (close the connection and exit) after N command APDUs
                        (SIGUSR1 takes the card out and SIGUSR2 puts it back, at any time)

Card:
      --atr HEX         answer-to-reset bytes (default: one announcing only the chosen protocol)
      --t0              follow T=0: answers with data come as 61xx and GET RESPONSE
      --t1              follow T=1 (default)
      --no-extended-atr the default T=1 ATR does not announce extended lengths (the card still takes them)
      --seed N          draw card challenges from a generator seeded with N (repeatable runs)
      --challenge HEX   use this value for every card challenge
      --garble-command N
                        flip a bit of the N-th command APDU before the card reads it
      --garble-response N
                        flip a bit of the N-th answer after the card wrote it

Security domain:
      --scp 01|02|03    secure channel protocol (default 02)
      --scp02-i 15|55   SCP02 option: 15 random, 55 pseudo-random card challenge (default 15)
      --keys ENC[,MAC[,DEK]]
                        static keys, 32 hex digits each; a missing key takes the one before it
                        (default 6B19D2E7305CA58F91E6072B5D3C8FA4 for all three)
      --diversify[=emv|visa2|kdf]
                        the keys are master keys; the card's keys are derived from them and the
                        key diversification data: emv (EMV CPS, the default) or visa2 for the
                        triple DES keys of SCP01 and SCP02, kdf (AES-CMAC KDF) for SCP03
      --kdd HEX         key diversification data, 10 bytes (default 0000515600010203AA55)
      --kvn HEX         key version number (default 01)
      --seq N           first sequence counter value (default 1)

Card content:
      --status-page N   bytes of entries in one GET STATUS answer before 6310 asks for the next
                        page (16 to 232, default 232)
  Through an open secure channel the security domain takes INSTALL, LOAD and DELETE and lists
  applications and load files with GET STATUS; the registry lasts as long as the program. Installed
  instances answer SELECT with an FCI, but the card does not execute applet code: every other
  command to them gets 6D00.

Replay:
      --replay REPORT   answer from the run recorded in REPORT (a run report of quillon-cli): its
                        ATR, and the recorded answer of each command at its place; another command
                        gets 6F00. At the end, prints what was asked and not found
      --replay-loose    with --replay: each command takes the first unused recorded answer of the
                        same command, in any order

Other:
  -v, --verbose         trace APDUs and card decisions to stderr; twice: also the control codes
  -h, --help            show this help
      --version         show the version

Exit status: 0 after SIGTERM/SIGINT or taking the card out, 2 for bad options.
)";
}

// On the first bad option it returns at once with error set and the options only partly filled, so
// callers must check error before using them. Later occurrences of an option overwrite earlier
// ones.
TParsedOptions ParseCardOptions(const std::vector<std::string>& args)
{
    TParsedOptions result;
    TCardOptions& o = result.options;
    bool portGiven = false;
    std::optional<std::uint64_t> slot;
    std::optional<std::uint64_t> sequence;
    auto fail = [&](const std::string& message) {
        result.error = message;
        return result;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only long names take an inline "=value"; "-p=5" stays a single name and ends up unknown.
        if (name.rfind("--", 0) == 0) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // Without an inline value the next argument is consumed whatever it looks like, so "--host
        // --t0" sets the host to "--t0".
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        // Options without values reject "=...": "--t0=1" falls through to the unknown-option
        // error.
        auto flag = [&]() { return !inlineValue; };

        if (name == "-h" || name == "--help") {
            o.help = true;
        } else if (name == "--version") {
            o.version = true;
        } else if (name == "-v" || name == "--verbose") {
            // Each -v adds one level and -vv adds two, so "-v -vv" gives 3.
            ++o.verbosity;
        } else if (name == "-vv") {
            o.verbosity += 2;
        } else if (name == "--replay") {
            auto v = value();
            if (!v || v->empty())
                return fail("--replay needs a report file");
            o.replay = *v;
        } else if (name == "--replay-loose" && flag()) {
            o.replayLoose = true;
        } else if (name == "--t0" && flag()) {
            o.transport = ETransport::T0;
        } else if (name == "--t1" && flag()) {
            o.transport = ETransport::T1;
        } else if (name == "--no-extended-atr" && flag()) {
            o.announceExtended = false;
        } else if (name == "--diversify") {
            // The bare flag keeps its first meaning, EMV CPS; a scheme is named only after "=".
            const std::string scheme = inlineValue ? *inlineValue : "emv";
            if (scheme == "emv")
                o.securityDomain.diversification = EDiversification::EmvCps;
            else if (scheme == "visa2")
                o.securityDomain.diversification = EDiversification::Visa2;
            else if (scheme == "kdf")
                o.securityDomain.diversification = EDiversification::Kdf;
            else
                return fail("--diversify takes emv, visa2 or kdf (--diversify alone is emv)");
        } else if (name == "--status-page") {
            auto v = value();
            std::uint64_t n;
            // The number must lie between STATUS_PAGE_MIN and STATUS_PAGE_MAX.
            if (!v || !ParseUnsigned(*v, STATUS_PAGE_MAX, n) || n < STATUS_PAGE_MIN)
                return fail("--status-page needs a number of bytes from 16 to 232");
            o.statusPage = static_cast<std::size_t>(n);
        } else if (name == "-s" || name == "--slot") {
            auto v = value();
            std::uint64_t n;
            // The upper bound keeps VPCD_BASE_PORT plus the slot within 65535. The slot is stored
            // and turned into a port only after all options are read.
            if (!v || !ParseUnsigned(*v, 65535 - VPCD_BASE_PORT, n))
                return fail("--slot needs a reader slot number (0, 1, ...)");
            slot = n;
        } else if (name == "-p" || name == "--port") {
            auto v = value();
            std::uint64_t n;
            // Port 0 is refused.
            if (!v || !ParseUnsigned(*v, 65535, n) || n == 0)
                return fail("--port needs a TCP port number (1-65535)");
            o.port = static_cast<std::uint16_t>(n);
            portGiven = true;
        } else if (name == "--host") {
            auto v = value();
            if (!v || v->empty())
                return fail("--host needs a host name or address");
            o.host = *v;
        } else if (name == "--remove-after") {
            auto v = value();
            std::uint64_t n;
            // Zero is refused; any other 64-bit count is accepted.
            if (!v || !ParseUnsigned(*v, UINT64_MAX, n) || n == 0)
                return fail("--remove-after needs a number of command APDUs (1 or more)");
            o.removeAfter = n;
        } else if (name == "--garble-command" || name == "--garble-response") {
            auto v = value();
            std::uint64_t n;
            if (!v || !ParseUnsigned(*v, UINT64_MAX, n) || n == 0)
                return fail(name + " needs the number of a command APDU (1 or more)");
            (name == "--garble-command" ? o.garbleCommand : o.garbleResponse) = n;
        } else if (name == "--atr") {
            auto v = value();
            auto atr = v ? ParseHex(*v) : std::nullopt;
            // Besides the 2-to-33-byte range, the first byte must be 3B or 3F.
            if (!atr || atr->size() < ATR_MIN || atr->size() > ATR_MAX ||
                ((*atr)[0] != ATR_DIRECT && (*atr)[0] != ATR_INVERSE))
                return fail("--atr needs 2 to 33 bytes in hex, starting with 3B or 3F");
            o.atr = *atr;
        } else if (name == "--seed") {
            auto v = value();
            std::uint64_t n;
            // Any unsigned value, including 0, is a valid seed.
            if (!v || !ParseUnsigned(*v, UINT64_MAX, n))
                return fail("--seed needs an unsigned decimal number");
            o.seed = n;
        } else if (name == "--challenge") {
            auto v = value();
            auto c = v ? ParseHex(*v) : std::nullopt;
            if (!c || c->empty() || c->size() > 16)
                return fail("--challenge needs 1 to 16 bytes in hex");
            o.challenge = *c;
        } else if (name == "--scp") {
            auto v = value();
            std::uint64_t n;
            // The number, 1 to 3 in decimal (so "01" is 1), is cast straight to EScp.
            if (!v || !ParseUnsigned(*v, 3, n) || n == 0)
                return fail("--scp needs 01, 02 or 03");
            o.securityDomain.scp = static_cast<EScp>(n);
        } else if (name == "--scp02-i") {
            auto v = value();
            // Only the exact texts 15 and 55 are accepted.
            if (v && *v == "15")
                o.securityDomain.scp02Option = 0x15;
            else if (v && *v == "55")
                o.securityDomain.scp02Option = 0x55;
            else
                return fail("--scp02-i needs 15 or 55");
        } else if (name == "--keys") {
            auto v = value();
            const auto parts = v ? SplitCommas(*v) : std::vector<std::string>{};
            if (parts.empty() || parts.size() > 3)
                return fail("--keys needs one to three keys separated by commas");
            std::vector<TBytes> keys;
            for (const auto& p : parts) {
                auto k = ParseHex(p);
                if (!k || k->size() != KEY_LENGTH)
                    return fail("--keys: each key must be 32 hex digits (\"" + p + "\" is not)");
                keys.push_back(*k);
            }
            // Missing keys copy the last one given: "A" gives A, A, A and "A,B" gives A, B, B.
            while (keys.size() < 3)
                keys.push_back(keys.back());
            o.securityDomain.keyEnc = keys[0];
            o.securityDomain.keyMac = keys[1];
            o.securityDomain.keyDek = keys[2];
        } else if (name == "--kdd") {
            auto v = value();
            auto k = v ? ParseHex(*v) : std::nullopt;
            if (!k || k->size() != KDD_LENGTH)
                return fail("--kdd needs 10 bytes in hex");
            o.securityDomain.diversificationData = *k;
        } else if (name == "--kvn") {
            auto v = value();
            std::uint64_t n;
            // Read as hex: "1A" is 0x1A. Zero and a "0x" prefix are refused.
            if (!v || !ParseUnsigned(*v, 0xFF, n, 16) || n == 0)
                return fail("--kvn needs a key version number in hex, 01 to FF");
            o.securityDomain.keyVersion = static_cast<std::uint8_t>(n);
        } else if (name == "--seq") {
            auto v = value();
            std::uint64_t n;
            // Only the widest limit, three bytes, is checked here; the limit of the chosen
            // protocol is checked after the loop, since --scp may come later.
            if (!v || !ParseUnsigned(*v, 0xFFFFFF, n))
                return fail("--seq needs a sequence counter value (decimal)");
            sequence = n;
        } else {
            return fail("unknown option '" + args[i] + "'");
        }
    }

    // An explicit --port wins over --slot whatever their order; otherwise slot N gives
    // VPCD_BASE_PORT + N.
    if (slot && !portGiven)
        o.port = static_cast<std::uint16_t>(VPCD_BASE_PORT + *slot);
    if (sequence) {
        // SCP03 allows a three-byte counter and the other protocols two, so --seq 70000 fails
        // unless --scp 03 is chosen.
        const std::uint64_t max = o.securityDomain.scp == EScp::Scp03 ? 0xFFFFFF : 0xFFFF;
        if (*sequence > max)
            return fail("--seq is too large for the chosen protocol");
        o.securityDomain.sequenceCounter = static_cast<std::uint32_t>(*sequence);
    }
    if (o.seed && o.challenge)
        return fail("--seed and --challenge exclude each other");
    return result;
}

std::unique_ptr<TVirtualCard> BuildCard(const TCardOptions& options)
{
    // A fixed challenge takes precedence over a seed, and a seed over true randomness; the parser
    // already refuses both together.
    TChallengeSource challenges = options.challenge ? TChallengeSource::Fixed(*options.challenge)
                                  : options.seed    ? TChallengeSource::Seeded(*options.seed)
                                                    : TChallengeSource::Random();
    // An empty ATR means none was given, so the default for the transport is built.
    TBytes atr = options.atr.empty() ? DefaultAtr(options.transport, options.announceExtended) : options.atr;
    auto card = std::make_unique<TVirtualCard>(std::move(atr), options.transport, std::move(challenges));
    // One registry is shared by the security domain and TInstalledApplets, so content that the
    // security domain manages is what those applets serve.
    auto registry = std::make_shared<TContentRegistry>(std::vector<TBytes>{IsdAid(), LegacyIsdAid(), SampleAid()},
                                                       IsdAid(), options.statusPage);
    card->Install(std::make_unique<TSecurityDomain>(options.securityDomain, card->Challenges(), registry));
    card->Install(std::make_unique<TSampleApplet>());
    card->Install(std::make_unique<TInstalledApplets>(registry));
    // Faults are set before power-on, and power-on comes last, so the card returned is powered and
    // ready for its first command.
    card->SetFaults(options.garbleCommand, options.garbleResponse);
    card->PowerOn();
    return card;
}

} // namespace quillon::vcard
