// Parsing of quillon-cli's command line.
#include "CliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillon::cli {

namespace {

// One row of the option table. Short is the letter after a single dash, and Long is the name after
// two dashes, matched exactly with no abbreviations. TakesValue decides whether ParseCommandLine
// takes a value inline or from the next argument. "wait-card" is marked false, yet
// ParseCommandLine still lets it take an inline "=SECONDS" value.
struct TOptionSpec
{
    char Short; // 0 when the option has only a long form
    // Also the key Apply dispatches on, so renaming an entry here means changing the matching
    // branch in Apply as well.
    const char* Long;
    // A value-taking short option accepts its value attached ("-rNAME") or as the next argument,
    // and it can never be bundled with other letters.
    bool TakesValue;
};

// One option a line, so that options added side by side merge cleanly.
// clang-format off
constexpr TOptionSpec OPTIONS[] = {
    {'h', "help", false},
    {0, "version", false},
    {'l', "list-readers", false},
    {'r', "reader", true},
    {'D', "define", true},
    {0, "defines", true},
    {'q', "quiet", false},
    {0, "log", true},
    {0, "report", true},
    {0, "no-color", false},
    {0, "remote", true},
    {0, "collection", true},
    {0, "list-records", false},
    {0, "run-record", true},
    {0, "import", true},
    {0, "export", true},
    {'i', "interactive", false},
    {0, "tls-ca", true},
    {0, "tls-cert", true},
    {0, "tls-key", true},
    {0, "all-readers", false},
    {0, "junit", true},
    {'v', "verbose", false},
    {0, "replay", true},
    {0, "replay-loose", false},
    {0, "explain", false},
    {0, "no-explain", false},
    {0, "wait-card", false},
    {0, "each-card", false},
    {0, "count", true},
};
// clang-format on

const TOptionSpec* FindLong(const std::string& name)
{
    // Linear scan with exact, case-sensitive comparison: "--verb" or "--Verbose" finds nothing and
    // becomes an "unknown option" error. The returned pointer points into the static table, so it
    // stays valid for the whole program.
    for (const auto& option : OPTIONS)
        if (name == option.Long)
            return &option;
    return nullptr;
}

const TOptionSpec* FindShort(char c)
{
    // Skipping Short == 0 keeps long-only entries from matching the NUL character.
    for (const auto& option : OPTIONS)
        if (option.Short != 0 && option.Short == c)
            return &option;
    return nullptr;
}

std::string Upper(std::string text)
{
    // The lambda takes unsigned char, so bytes above 127 reach std::toupper as non-negative
    // values, as the C functions require.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string Lower(std::string text)
{
    // Same unsigned-char conversion as Upper, for the same reason.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Stores one option into result.Options by comparing the long name. It returns false with
// result.Error set when the value is bad or a collection action is given twice; otherwise it
// returns true. Flag branches ignore `value`, and a name with no branch is accepted silently.
// Later occurrences overwrite single-valued fields, while "reader", "define" and "defines"
// accumulate.
bool Apply(const TOptionSpec& option, const std::string& value, TParseResult& result)
{
    auto& o = result.Options;
    const std::string name = option.Long;
    // The four collection actions exclude each other: any second one fails, even the same action
    // repeated, such as --list-records given twice.
    auto setAction = [&](TCollectionAction action) {
        if (o.CollectionAction != TCollectionAction::None) {
            result.Error = "only one of --list-records, --run-record, --import and --export may be given";
            return false;
        }
        o.CollectionAction = action;
        return true;
    };
    if (name == "help")
        o.ShowHelp = true;
    else if (name == "version")
        o.ShowVersion = true;
    else if (name == "list-readers")
        o.ListReaders = true;
    else if (name == "interactive")
        o.Interactive = true;
    else if (name == "reader") {
        // The address is parsed only to reject a malformed one early. The raw text is what gets
        // stored, so whoever uses Readers has to parse it again.
        TReaderTarget target;
        if (!ParseReaderAddress(value, target, result.Error))
            return false;
        o.Readers.push_back(value);
    } else if (name == "all-readers")
        o.AllReaders = true;
    else if (name == "verbose")
        o.Verbose = true;
    else if (name == "each-card")
        o.EachCard = true;
    else if (name == "count") {
        // from_chars must consume the whole text and the result must be non-zero. "3x" stops at
        // 'x' and fails, and "0" is rejected. This keeps CardCount == 0 meaning "--count not
        // given" for the check in ParseCommandLine.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.CardCount);
        if (ec != std::errc{} || end != value.data() + value.size() || o.CardCount == 0) {
            result.Error = "--count: bad number of cards '" + value + "' (1 or more)";
            return false;
        }
    } else if (name == "wait-card") {
        // WaitCard is set even when no seconds are given. An empty value ("--wait-card" or
        // "--wait-card=") leaves WaitCardSeconds untouched, which the usage text describes as
        // waiting without a limit.
        o.WaitCard = true;
        if (!value.empty()) {
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.WaitCardSeconds);
            // Accepted range is 1 to 86400 seconds; "90s" fails because of its trailing 's'.
            if (ec != std::errc{} || end != value.data() + value.size() || o.WaitCardSeconds == 0 ||
                o.WaitCardSeconds > 86400) {
                result.Error = "--wait-card: bad number of seconds '" + value + "' (1 to 86400)";
                return false;
            }
        }
    } else if (name == "junit")
        o.JunitFile = value;
    else if (name == "replay")
        o.ReplayFile = value;
    else if (name == "replay-loose")
        o.ReplayLoose = true;
    else if (name == "define")
        return ParseDefine(value, "--define", o.Defines, result.Error);
    else if (name == "defines")
        o.DefinesFiles.push_back(value);
    else if (name == "quiet")
        o.Quiet = true;
    else if (name == "log")
        o.LogFile = value;
    else if (name == "report")
        o.ReportFile = value;
    else if (name == "no-color")
        o.NoColor = true;
    else if (name == "explain")
        o.Explain = true;
    else if (name == "no-explain")
        o.Explain = false;
    else if (name == "remote") {
        std::string host;
        std::string address = value;
        o.RemoteTls.Enabled = address.rfind(TLS_SCHEME, 0) == 0;
        if (o.RemoteTls.Enabled)
            address.erase(0, std::string(TLS_SCHEME).size());
        if (!ParseHostPort(address, host, o.RemotePort, result.Error))
            return false;
        o.RemoteHost = host;
    } else if (name == "tls-ca")
        o.RemoteTls.CaFile = value;
    else if (name == "tls-cert")
        o.RemoteTls.CertFile = value;
    else if (name == "tls-key")
        o.RemoteTls.KeyFile = value;
    else if (name == "collection")
        o.Collection = value;
    else if (name == "list-records")
        return setAction(TCollectionAction::ListRecords);
    else if (name == "run-record") {
        // The selector is stored before the exclusivity check, but a failing check ends the parse
        // anyway, so the stray value is never used.
        o.RecordSelector = value;
        return setAction(TCollectionAction::RunRecord);
    } else if (name == "import") {
        o.TransferFile = value;
        return setAction(TCollectionAction::Import);
    } else if (name == "export") {
        // Only the record number comes from the option value; the target file is taken from the
        // single operand after the loop.
        o.ExportNumber = value;
        return setAction(TCollectionAction::Export);
    }
    return true;
}

} // namespace

// Splits at the first '=', trims trailing blanks from the name and adds a leading '%' when it is
// missing. It then stores the name upper-cased and the value lower-cased with every blank removed.
// For example, "key = 0A 0b" becomes ("%KEY", "0a0b"). A leading blank in the name gives "% key",
// which is rejected. `what` only prefixes error messages, so other callers can name their own
// source.
bool ParseDefine(const std::string& text, const std::string& what,
                 std::vector<std::pair<std::string, std::string>>& defines, std::string& error)
{
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        error = what + " needs %NAME=VALUE, got '" + text + "'";
        return false;
    }
    std::string name = text.substr(0, equals);
    // Only the end next to '=' is trimmed; blanks before the name are kept and then fail the name
    // check.
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    // An empty name is left empty here so that the size check below rejects it, as it does for
    // "=01".
    if (!name.empty() && name.front() != '%')
        name.insert(name.begin(), '%');
    // The name must have at least one character after its '%', with no blanks and no further '%'.
    // That rejects "%", "%%A" and "%A B".
    const bool nameOk = name.size() > 1 && std::none_of(name.begin() + 1, name.end(),
                                                        [](unsigned char c) { return std::isspace(c) || c == '%'; });
    if (!nameOk) {
        error = what + ": bad variable name in '" + text + "'";
        return false;
    }
    std::string value;
    // Blanks are dropped anywhere in the value, so "01 02 03" becomes "010203". Nothing here
    // checks that the remaining characters are hex digits.
    for (unsigned char c : text.substr(equals + 1))
        if (!std::isspace(c))
            value.push_back(static_cast<char>(c));
    if (value.empty()) {
        error = what + ": empty value for " + Upper(name);
        return false;
    }
    // Names are compared upper-case and values are kept lower-case, so "-D %k=AB" and "-D %K=ab"
    // store the same pair.
    defines.emplace_back(Upper(name), Lower(value));
    return true;
}

// Accepts "[IPV6]", "[IPV6]:PORT", "HOST", "HOST:PORT", and a bare IPv6 address with two or more
// colons and no port. For example, "[::1]:2008" gives host "::1" and port 2008, while "fe80::1"
// gives host "fe80::1" and the default port. The error texts start with "--remote:", which
// ParseReaderAddress relies on when it rewrites them.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& error)
{
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            error = "--remote: missing ']' in '" + text + "'";
            return false;
        }
        // "[]" yields an empty host, which the host check below reports.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                error = "--remote: expected ':PORT' after ']' in '" + text + "'";
                return false;
            }
            // "[::1]:" leaves portText empty, and the trailing-colon test below then turns that
            // into a bad-port error.
            portText = text.substr(close + 2);
        }
    } else {
        const auto colon = text.find(':');
        // More than one colon without brackets is a bare IPv6 address with no port.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            host = text;
        }
    }
    // Reaching past this check means text is non-empty, which makes text.back() below well
    // defined.
    if (host.empty()) {
        error = "--remote: no host in '" + text + "'";
        return false;
    }
    // The default port is stored before the explicit port is validated, so it stays in `port` when
    // validation fails.
    port = DEFAULT_REMOTE_PORT;
    // A trailing ':' with nothing after it, as in "host:", is not taken as "no port": it falls
    // through and fails with "bad port ''".
    if (portText.empty() && text.back() != ':')
        return true;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Parsing into an unsigned rejects signs, whole consumption rejects "80a", and the range test
    // rejects 0 and anything above 65535.
    if (ec != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
        error = "--remote: bad port '" + portText + "' (1 to 65535)";
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// Text without the remote-reader scheme prefix is a local selector, a name or an index, kept
// verbatim. Otherwise it must read SCHEME HOST[:PORT]/NAME. Everything after the first slash past
// the host is the selector, so a name may hold blanks and further slashes: "[fe80::1]:2007/A/B"
// gives selector "A/B".
bool ParseReaderAddress(const std::string& text, TReaderTarget& target, std::string& error)
{
    target = {};
    // compare with a length is a prefix test; text shorter than the scheme simply compares
    // unequal.
    if (text.compare(0, REMOTE_READER_SCHEME.size(), REMOTE_READER_SCHEME) != 0) {
        target.Selector = text;
        return true;
    }
    const std::string rest = text.substr(REMOTE_READER_SCHEME.size());
    // The service ends at the first slash after it; a bracketed IPv6 address holds none.
    const auto slash = rest.find('/', rest.empty() || rest.front() != '[' ? 0 : rest.find(']'));
    // A missing slash or a slash with nothing after it (".../") both count as naming no reader.
    if (slash == std::string::npos || slash + 1 >= rest.size()) {
        error = "reader address '" + text + "' names no reader: tcp://HOST[:PORT]/NAME";
        return false;
    }
    std::string host;
    if (!ParseHostPort(rest.substr(0, slash), host, target.Port, error)) {
        // Drops the first word of ParseHostPort's message and adds this address instead, so
        // "--remote: no host in '...'" reads "reader address '...': no host in '...'".
        error = "reader address '" + text + "': " + error.substr(error.find(' ') + 1);
        return false;
    }
    target.Host = host;
    target.Selector = rest.substr(slash + 1);
    return true;
}

// Walks args from index 1 and stops at the first error, then applies the cross-option checks in
// order; only the first failing check is reported. `scriptGiven` only relaxes the final "no script
// file given" check. result.Error is non-empty exactly when parsing failed.
TParseResult ParseCommandLine(const std::vector<std::string>& args, bool scriptGiven)
{
    TParseResult result;
    bool onlyScripts = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Words not starting with '-', a lone "-" (standard output for --export) and everything
        // after "--" are operands.
        if (onlyScripts || arg.size() < 2 || arg[0] != '-') {
            result.Options.Scripts.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyScripts = true;
            continue;
        }
        const TOptionSpec* option = nullptr;
        std::string value;
        bool hasInlineValue = false;
        std::string shown;
        if (arg.rfind("--", 0) == 0) {
            const auto equals = arg.find('=');
            // The name runs from after "--" up to '=', whose length is equals - 2; so "--count=3"
            // gives name "count" and value "3".
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            option = FindLong(name);
            shown = "--" + name;
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                hasInlineValue = true;
            }
        } else {
            // Only arg[1] picks a short option; what follows is either its attached value or more
            // bundled flags.
            option = FindShort(arg[1]);
            shown = arg.substr(0, 2);
            if (option != nullptr && option->TakesValue && arg.size() > 2) {
                value = arg.substr(2);
                hasInlineValue = true;
            } else if (option != nullptr && arg.size() > 2) {
                // Bundled flags such as -lq.
                for (size_t k = 1; k < arg.size() && option != nullptr; ++k) {
                    const TOptionSpec* flag = FindShort(arg[k]);
                    if (flag == nullptr || flag->TakesValue) {
                        result.Error = "unknown or misplaced option '-" + std::string(1, arg[k]) + "' in '" + arg + "'";
                        return result;
                    }
                    // Apply's result is ignored here, which holds only while every short flag is a
                    // plain switch that cannot fail.
                    Apply(*flag, {}, result);
                }
                continue;
            }
        }
        if (option == nullptr) {
            result.Error = "unknown option '" + shown + "'";
            return result;
        }
        // The next argument is taken as the value even when it starts with '-', so "-r -l" makes
        // "-l" the reader.
        if (option->TakesValue && !hasInlineValue) {
            if (i + 1 >= args.size()) {
                result.Error = "option '" + shown + "' needs a value";
                return result;
            }
            value = args[++i];
        } else if (!option->TakesValue && hasInlineValue && std::string_view(option->Long) != "wait-card") {
            result.Error = "option '" + shown + "' takes no value";
            return result;
        }
        if (!Apply(*option, value, result))
            return result;
    }
    auto& o = result.Options;
    // Moving the single operand into TransferFile and clearing Scripts lets the later "no scripts
    // with record options" check pass for --export.
    if (o.CollectionAction == TCollectionAction::Export) {
        // --export N FILE: the file is the first operand.
        if (o.Scripts.size() != 1) {
            result.Error = "--export needs a record number and a file: --export N FILE";
            return result;
        }
        o.TransferFile = o.Scripts.front();
        o.Scripts.clear();
    }
    if (o.CollectionAction != TCollectionAction::None && !o.Collection) {
        result.Error = "the record options need --collection FILE";
        return result;
    }
    // --help and --version are exempt so that they still work with a leftover --collection.
    if (o.CollectionAction == TCollectionAction::None && o.Collection && !o.ShowHelp && !o.ShowVersion) {
        result.Error = "--collection needs one of --list-records, --run-record, --import or --export";
        return result;
    }
    const bool tlsFiles = !o.RemoteTls.CaFile.empty() || !o.RemoteTls.CertFile.empty() || !o.RemoteTls.KeyFile.empty();
    if (tlsFiles && !o.RemoteTls.Enabled) {
        result.Error = "--tls-ca, --tls-cert and --tls-key need --remote tls://HOST[:PORT]";
        return result;
    }
    // Certificate and key must be given together or not at all.
    if (o.RemoteTls.CertFile.empty() != o.RemoteTls.KeyFile.empty()) {
        result.Error = "--tls-cert and --tls-key go together";
        return result;
    }
    // CardCount stays 0 unless --count was given, because --count itself rejects 0.
    if (o.CardCount != 0 && !o.EachCard) {
        result.Error = "--count needs --each-card";
        return result;
    }
    // --each-card needs exactly one reader: none of -i, --all-readers or a second -r.
    if (o.EachCard && (o.Interactive || o.AllReaders || o.Readers.size() > 1)) {
        result.Error = "--each-card runs on one reader, without -i";
        return result;
    }
    if (o.CollectionAction != TCollectionAction::None && !o.Scripts.empty()) {
        result.Error = "script files cannot be combined with the record options";
        return result;
    }
    if (o.AllReaders && !o.Readers.empty()) {
        result.Error = "--all-readers and -r cannot be combined; name every reader with -r instead";
        return result;
    }
    if (o.ReplayLoose && !o.ReplayFile) {
        result.Error = "--replay-loose needs --replay REPORT";
        return result;
    }
    // A replay is one recorded reader in the process: no service to reach, no second reader to run on.
    if (o.ReplayFile) {
        // Remote readers are recognised by the scheme prefix of the raw text stored by Apply.
        const bool remoteReader = std::any_of(o.Readers.begin(), o.Readers.end(), [](const std::string& reader) {
            return reader.rfind(REMOTE_READER_SCHEME, 0) == 0;
        });
        if (o.RemoteHost || remoteReader || o.AllReaders || o.Readers.size() > 1) {
            result.Error = "--replay answers as the one recorded reader: no --remote, tcp:// reader, --all-readers "
                           "or second -r with it";
            return result;
        }
    }
    if (o.Interactive && (!o.Scripts.empty() || o.CollectionAction != TCollectionAction::None || o.ListReaders)) {
        result.Error = "--interactive reads its lines from standard input: no scripts, records or -l with it";
        return result;
    }
    // A session is one card connection: one reader.
    if (o.Interactive && (o.AllReaders || o.Readers.size() > 1)) {
        result.Error = "--interactive runs on one reader: one -r at most, no --all-readers";
        return result;
    }
    // This last check records its error and falls through to the return, which is equivalent to
    // returning early here.
    if (!scriptGiven && !o.ShowHelp && !o.ShowVersion && !o.ListReaders && !o.Interactive && o.Scripts.empty() &&
        o.CollectionAction == TCollectionAction::None)
        result.Error = "no script file given";
    return result;
}

// One literal string: its option lines are not generated from OPTIONS, so an option added to the
// table needs its line added here by hand.
std::string UsageText()
{
    return "Usage: quillon-cli [OPTION]... SCRIPT...\n"
           "  or:  quillon-cli -i [OPTION]...\n"
           "Runs APDU script files, line by line, against the card in a reader and prints the log.\n"
           "\n"
           "  -l, --list-readers       list the readers, one a line, in index order, and exit\n"
           "  -i, --interactive        run the lines of standard input as they come, in one card session\n"
           "                           (.quit or end of input powers the card off and ends it)\n"
           "  -v, --verbose            with -l: each reader's state (empty, card present, card in use by\n"
           "                           another program, mute card) and the card's ATR\n"
           "  -r, --reader READER      the reader to use: its name, or its 0-based index in the list\n"
           "                           (default: the first reader listed); repeat it to run the scripts\n"
           "                           on several readers at once\n"
           "                           a reader of a network reader daemon: tcp://HOST[:PORT]/NAME|INDEX\n"
           "                           (HOST may be [IPv6]; NAME is the rest, blanks and slashes included;\n"
           "                           NAME * is every reader of that daemon that holds a card)\n"
           "      --all-readers        run on every reader that holds a card (this machine's, or those\n"
           "                           of --remote)\n"
           "      --each-card          run the scripts on every card inserted, one after another, until\n"
           "                           Ctrl+C or --count N cards; --log DIR/ and --report DIR/ get one file\n"
           "                           per card, named by its number and ATR\n"
           "      --count N            with --each-card: stop after N cards\n"
           "      --wait-card[=SECONDS] wait for a card in the reader before the run, without a limit or\n"
           "                           for SECONDS; exit status 3 when none came in time\n"
           "  -D, --define %NAME=VALUE define a script variable after each run has cleared them\n"
           "                           (repeatable; the value is hex text, blanks are dropped)\n"
           "      --defines FILE       define the variables of FILE, one NAME=VALUE a line; for keys, which\n"
           "                           -D would show to every user of the machine (FILE must not be\n"
           "                           readable by others; -D wins over it)\n"
           "  -q, --quiet              print only error lines\n"
           "      --log FILE           also write the whole log, without colours, to FILE\n"
           "      --report FILE        write a JSON report of the run to FILE\n"
           "      --junit FILE         write a JUnit XML report to FILE: a test suite per reader, a test\n"
           "                           case per script\n"
           "      --replay REPORT      no card: answer from the run recorded in REPORT (a --report file);\n"
           "                           a command other than the recorded one at its place fails its line\n"
           "      --replay-loose       with --replay: each command takes the first unused recorded answer\n"
           "                           of the same command, in any order\n"
           "      --no-color           no terminal colours (also when NO_COLOR is set)\n"
           "      --explain            explain answers in the log: status-word meanings, TLV trees, the ATR\n"
           "                           and why a line failed (on by default with -i at a terminal)\n"
           "      --no-explain         no explanations, also with -i at a terminal\n"
           "      --remote HOST[:PORT] use the readers of a network reader daemon (port 2007 by default);\n"
           "                           [ADDR]:PORT for an IPv6 address, tls://HOST[:PORT] for TLS\n"
           "      --tls-ca FILE        with tls://: the CA bundle (PEM) the daemon's certificate must chain\n"
           "                           to (default: the system's trust store)\n"
           "      --tls-cert FILE      with tls://: this client's certificate (PEM), with --tls-key FILE\n"
           "      --tls-key FILE       with tls://: the private key (PEM) of --tls-cert\n"
           "      --collection FILE    the script collection for the record options below\n"
           "      --list-records       list the records of the collection\n"
           "      --run-record N|TEXT  run the record with that number, or whose comment is TEXT\n"
           "      --import FILE        store a script file in the collection under its path: the record\n"
           "                           whose comment is FILE gets the new script, else one is added\n"
           "      --export N FILE      write the script of record N to FILE (- for standard output)\n"
           "  -h, --help               show this help and exit\n"
           "      --version            show the version and exit\n"
           "\n"
           "Several scripts run one after the other, each a run of its own; the first one that fails ends\n"
           "the program. Ctrl+C stops a run before its next line (card powered off, report finished, exit 1).\n"
           "On several readers each reader runs every script in a thread of its own; one reader's failure\n"
           "never stops the others. --log DIR/ and --report DIR/ then write one file per reader, named after\n"
           "it. A terminal shows a table of the readers as they go; otherwise a summary follows the run.\n"
           "The exit status is the worst of the readers'.\n"
           "Exit status: 0 every line ran and no error was counted; 1 a line failed or an error was counted;\n"
           "2 usage or set-up error (bad option, unreadable script, unknown reader, -l that cannot list);\n"
           "3 the run failed because the PC/SC service or the reader service could not be reached, or no\n"
           "card came within --wait-card's time.\n"
           "\n"
           "Settings from the environment:\n"
           "  QUILLON_DEFAULT_STATIC_KEY     the secure-channel static key used when a script defines none\n"
           "                                 (32 hex digits)\n"
           "  QUILLON_COLLECTION_PASSPHRASE  the pass phrase of the script collection file\n"
           "  NO_COLOR                       no terminal colours\n";
}

} // namespace quillon::cli
