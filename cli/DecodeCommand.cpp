// The decode command: reads the installed tables and the user's status-word file, then writes the decoded value
// as text or JSON.
#include "DecodeCommand.h"

#include "Atr.h"
#include "CliOptions.h"
#include "DecodeData.h"
#include "HexText.h"
#include "StatusWords.h"
#include "Tlv.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace quillon::cli {

namespace {

// Options of one decode run, filled by ParseDecode. The value is read as a TLV tree unless Atr or
// StatusWord is set, and the parse refuses both together.
struct TDecodeOptions
{
    bool Help = false;
    bool Json = false;
    bool Atr = false;
    bool StatusWord = false;
    std::string Family;
    std::string Hex; ///< every value argument, joined
};

// Reads `args` from index 2, past the program name and "decode". Every plain argument and every
// value of --atr or --sw is appended to Hex, so "decode --sw 6A 82" gives Hex "6A82". False with
// `error` set on an unknown option or on a value option with nothing after it.
bool ParseDecode(const std::vector<std::string>& args, TDecodeOptions& options, std::string& error)
{
    bool valuesOnly = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the value of option `name` from "name=VALUE" in the same argument, or else from
        // the next argument, which it consumes by advancing i. It appends rather than assigns, so
        // a repeated --family joins its values.
        const auto takeValue = [&](const std::string& name, std::string& value) {
            if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
                value += arg.substr(name.size() + 1);
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "decode: " + name + " needs a value";
                return false;
            }
            value += args[++i];
            return true;
        };
        // After "--" every argument is a value, even one that starts with a dash; an empty
        // argument is also taken as a value.
        if (valuesOnly || arg.empty() || arg[0] != '-') {
            options.Hex += arg;
        } else if (arg == "--") {
            valuesOnly = true;
        } else if (arg == "-h" || arg == "--help") {
            options.Help = true;
        } else if (arg == "--json") {
            options.Json = true;
        } else if (arg == "--atr" || arg.starts_with("--atr=")) {
            options.Atr = true;
            if (!takeValue("--atr", options.Hex))
                return false;
        } else if (arg == "--sw" || arg.starts_with("--sw=")) {
            options.StatusWord = true;
            if (!takeValue("--sw", options.Hex))
                return false;
        } else if (arg == "--family" || arg.starts_with("--family=")) {
            if (!takeValue("--family", options.Family))
                return false;
        } else {
            error = "decode: unknown option " + arg;
            return false;
        }
    }
    // Help is answered before the checks below, so "decode --help" needs no value.
    if (options.Help)
        return true;
    if (options.Atr && options.StatusWord) {
        error = "decode: --atr and --sw do not go together";
        return false;
    }
    if (options.Hex.empty()) {
        error = "decode: no value given";
        return false;
    }
    return true;
}

// A decoded value that could not be written (a full disk, a closed pipe) is a failure, not a success.
bool Write(std::FILE* out, std::FILE* err, const std::string& text)
{
    // Success needs every byte written and a successful flush; a short write or a failed flush
    // prints errno's text to `err` and gives false.
    if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0)
        return true;
    std::fprintf(err, "quillon-cli: decode: cannot write to standard output: %s\n", std::strerror(errno));
    return false;
}

} // namespace

bool IsDecodeCommand(const std::vector<std::string>& args)
{
    return args.size() > 1 && args[1] == "decode";
}

std::string DecodeUsageText()
{
    return "\n"
           "Decoding (no card needed):\n"
           "  or:  quillon-cli decode [--json] HEX           the BER-TLV tree of HEX, one tag a line\n"
           "  or:  quillon-cli decode [--json] --atr HEX     the ATR taken apart, byte by byte\n"
           "  or:  quillon-cli decode [--json] --sw XXXX     what a status word means\n"
           "      --atr HEX            take HEX apart as an answer to reset\n"
           "      --sw XXXX            the meaning of status word XXXX\n"
           "      --family NAME        with --sw: the card family of the user's status-word file\n"
           "      --json               write the decoded value as JSON\n"
           "User meanings of status words: $XDG_CONFIG_HOME/quillon/status-words.ini\n"
           "(~/.config/quillon/status-words.ini); names of known ATRs from pcsc-tools' list when installed.\n"
           "Exit status of decode: 0 decoded; 1 the value does not parse; 2 usage error, unreadable tables or\n"
           "unwritable output.\n";
}

int RunDecode(const std::vector<std::string>& args, TCliEnvironment& environment)
{
    std::FILE* out = environment.Out;
    std::FILE* err = environment.Err;
    TDecodeOptions options;
    std::string error;
    if (!ParseDecode(args, options, error)) {
        std::fprintf(err, "quillon-cli: %s\nTry 'quillon-cli --help' for more information.\n", error.c_str());
        return exitstatus::SETUP;
    }
    if (options.Help)
        return Write(out, err, DecodeUsageText()) ? exitstatus::OK : exitstatus::SETUP;
    // A value pasted from a log or a trace may run over several lines.
    std::erase_if(options.Hex, [](char c) { return c == '\n' || c == '\r'; });
    // Text that is not hex is a usage error (SETUP), unlike hex that is not valid TLV or a valid
    // ATR, which is still written and exits with FAILED.
    const auto bytes = ParseHexText(options.Hex);
    if (!bytes) {
        std::fprintf(err, "quillon-cli: decode: not hex: %s\n", options.Hex.c_str());
        return exitstatus::SETUP;
    }
    // Folder of the installed tables, read only by the status-word and TLV branches.
    const std::filesystem::path folder = decode::DataFolder();
    std::string text;
    if (options.StatusWord) {
        // A status word is exactly two bytes; any other length is a usage error.
        if (bytes->size() != 2) {
            std::fprintf(err, "quillon-cli: decode: --sw takes two bytes (four hex digits): %s\n", options.Hex.c_str());
            return exitstatus::SETUP;
        }
        decode::TStatusWords words;
        // The installed table is loaded first, then the user's file; if either fails, the run
        // stops with SETUP before anything is written.
        if (!words.Load(folder / "status-words.ini", error) || !words.LoadUser(decode::UserStatusWordsFile(), error)) {
            std::fprintf(err, "quillon-cli: %s\n", error.c_str());
            return exitstatus::SETUP;
        }
        // The first byte is the high byte: bytes 6A 82 give 0x6A82.
        const auto sw = static_cast<uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
        const std::string hex = HexText(*bytes);
        // The JSON form is {"sw":"6A82","meanings":[{"text":...,"source":...},...]}. Only the
        // first entry has no leading comma, and no meanings gives an empty array. Family is empty
        // when --family was not given and is used only in this branch.
        if (options.Json) {
            text = "{\"sw\":" + decode::JsonString(hex) + ",\"meanings\":[";
            const auto meanings = words.Meanings(sw, options.Family);
            for (size_t i = 0; i < meanings.size(); ++i)
                text += (i == 0 ? "{\"text\":" : ",{\"text\":") + decode::JsonString(meanings[i].Text) +
                        ",\"source\":" + decode::JsonString(meanings[i].Source) + "}";
            text += "]}\n";
        } else {
            text = hex + ": " + words.Describe(sw, options.Family) + "\n";
        }
        return Write(out, err, text) ? exitstatus::OK : exitstatus::SETUP;
    }
    if (options.Atr) {
        decode::TAtr atr = decode::DecodeAtr(*bytes);
        // ListFound is filled by the lookup and KnownNames by its result, before either writer
        // runs.
        atr.KnownNames = decode::LookUpKnownAtr(*bytes, decode::KnownAtrLists(), atr.ListFound);
        if (options.Json) {
            decode::WriteAtrJson(text, *bytes, atr);
            text += '\n';
        } else {
            decode::WriteAtrText(text, atr);
        }
        // The ATR is written even when it is flawed; atr.Ok then turns the exit status to FAILED.
        if (!Write(out, err, text))
            return exitstatus::SETUP;
        return atr.Ok ? exitstatus::OK : exitstatus::FAILED;
    }
    // With neither --atr nor --sw the value is a TLV tree; the tag table is loaded only on this
    // path.
    decode::TTagTable tags;
    if (!tags.Load(folder / "tags.ini", error)) {
        std::fprintf(err, "quillon-cli: %s\n", error.c_str());
        return exitstatus::SETUP;
    }
    const decode::TTlvTree tree = decode::ParseTlv(*bytes);
    decode::TTlvStyle style;
    // The style holds the table by pointer, so `tags` must outlive the writers below.
    style.Tags = &tags;
    if (options.Json) {
        decode::WriteTlvJson(text, *bytes, tree, style);
        text += '\n';
    } else {
        decode::WriteTlvText(text, *bytes, tree, style);
    }
    if (!Write(out, err, text))
        return exitstatus::SETUP;
    // A tree that did not fully parse is still written, and tree.Ok then makes the exit status
    // FAILED.
    return tree.Ok ? exitstatus::OK : exitstatus::FAILED;
}

} // namespace quillon::cli
