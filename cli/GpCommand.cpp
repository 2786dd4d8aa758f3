// The gp verbs become a short script: power on, select the issuer security domain, open the channel the card
// answers for (keys and levels from the usual variables), then the content procedure.
#include "GpCommand.h"

#include "CapFile.h"
#include "HexText.h"

#include <filesystem>
#include <optional>

namespace quillon::cli {

namespace {

// Issuer security domain selected unless --isd gives another.
constexpr std::string_view DefaultIsd = "A000000151000000";
// Bounds of an AID in bytes, checked by AidArgument.
constexpr std::size_t MinAid = 5;
constexpr std::size_t MaxAid = 16;

// Parses the hex and returns it as HexText writes it when it is 5 to 16 bytes long; nullopt
// otherwise, including for text that is not hex.
std::optional<std::string> AidArgument(const std::string& text)
{
    const std::optional<std::vector<std::uint8_t>> aid = ParseHexText(text);
    if (!aid || aid->size() < MinAid || aid->size() > MaxAid)
        return std::nullopt;
    return HexText(*aid);
}

// Two upper-case hex digits of the low byte of `value`: 8 gives "08", 0x1F1 gives "F1".
std::string Hex2(std::size_t value)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    return {Digits[(value >> 4) & 0x0F], Digits[value & 0x0F]};
}

} // namespace

bool IsGpCommand(const std::vector<std::string>& args)
{
    return args.size() > 1 && args[1] == "gp";
}

bool ParseGp(const std::vector<std::string>& args, TGpRequest& request, std::string& error)
{
    std::optional<std::string> install;
    std::optional<std::string> remove;
    bool list = false;
    std::string isd(DefaultIsd);
    int verbs = 0;
    request.RunnerArgs = {args.empty() ? std::string("quillon-cli") : args[0]};
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--name VALUE" or "--name=VALUE"
        const auto value = [&](std::string_view name, std::optional<std::string>& to) {
            if (arg == name) {
                if (i + 1 >= args.size()) {
                    error = "gp " + std::string(name) + " needs a value";
                    return true;
                }
                to = args[++i];
                return true;
            }
            if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
                to = arg.substr(name.size() + 1);
                return true;
            }
            return false;
        };
        std::optional<std::string> isdValue;
        if (arg == "--list") {
            list = true;
            ++verbs;
        } else if (value("--install", install) || value("--delete", remove)) {
            ++verbs;
        } else if (value("--isd", isdValue)) {
            // A bad --isd fails the parse; otherwise the last valid --isd wins over the default.
            const std::optional<std::string> aid = isdValue ? AidArgument(*isdValue) : std::nullopt;
            if (isdValue && !aid)
                error = "gp --isd needs an AID of 5 to 16 bytes of hex, got '" + *isdValue + "'";
            else if (aid)
                isd = *aid;
        } else if (arg == "-h" || arg == "--help") {
            request.Help = true;
        } else {
            request.RunnerArgs.push_back(arg);
        }
        // Checked after each argument, so the first problem found is the one reported.
        if (!error.empty())
            return false;
    }
    // Help returns after the loop but before the verb count, so an argument error still fails
    // while a missing verb does not.
    if (request.Help)
        return true;
    if (verbs != 1) {
        error = "gp needs one of --list, --install FILE.cap or --delete AID";
        return false;
    }

    // The SELECT length byte is isd.size()/2, because isd holds two hex digits per byte: the
    // default gives "00A4040008A000000151000000 (9000)".
    std::vector<std::string>& lines = request.Script.Lines;
    // A T=0 card answers the SELECT with 61xx: the engine fetches such answers itself.
    lines = {".power_on", ".define %AUTO_GET_RESPONSE 1", "00A40400" + Hex2(isd.size() / 2) + isd + " (9000)",
             ".call open_secure_channel.cmd"};
    if (install) {
        // Read now, so that a file that is not a CAP file stops the command before the card is touched.
        content::TCapFile cap;
        std::string reason;
        if (!content::ReadCapFile(std::filesystem::path(*install), cap, reason)) {
            error = "cannot install " + *install + ": " + reason;
            return false;
        }
        std::error_code ec;
        const std::string path = std::filesystem::absolute(*install, ec).lexically_normal().string();
        // A blank, tab or ";" would split the .define line, so a path with any of them is refused.
        if (path.find_first_of(" \t;") != std::string::npos) {
            error = "cannot install " + path + ": a script line cannot name a path with blanks or \";\"";
            return false;
        }
        lines.insert(lines.end(), {".define %CAP_FILE " + path, ".call load_cap_file.cmd"});
        // A library package has nothing to install.
        if (!cap.AppletAids.empty())
            lines.push_back(".call install_applet.cmd");
        // Script.File names the run by the argument as given, for example "gp --install app.cap".
        request.Script.File = "gp --install " + *install;
    } else if (remove) {
        const std::optional<std::string> aid = AidArgument(*remove);
        if (!aid) {
            error = "gp --delete needs an AID of 5 to 16 bytes of hex, got '" + *remove + "'";
            return false;
        }
        // The AID goes into the line in HexText form, not as the user typed it.
        lines.insert(lines.end(), {".define %DELETE_AID " + *aid, ".call delete_content.cmd"});
        request.Script.File = "gp --delete " + *aid;
    } else if (list) {
        lines.push_back(".call list_card_content.cmd");
        request.Script.File = "gp --list";
    }
    return true;
}

// The gp part of the help text; it starts with an empty line.
std::string GpUsageText()
{
    return "\n"
           "Usage: quillon-cli gp [OPTION]... --list | --install FILE.cap | --delete AID\n"
           "Lists, installs or deletes the card's applications inside a secure channel, by the procedures a\n"
           "script calls; the lines it runs are printed first. The reader, keys (--defines), %SEC_LEVEL,\n"
           "%SCP03_LEVEL, %KVN and %KEY_DIVERSIFICATION come as for a script run.\n"
           "      --list               list the security domain, applications and load files\n"
           "      --install FILE.cap   load the CAP file and install its first applet (%INSTANCE_AID,\n"
           "                           %PRIVILEGES, %INSTALL_PARAMS apply)\n"
           "      --delete AID         delete an instance or a package (-D DELETE_RELATED=1: with its\n"
           "                           instances)\n"
           "      --isd AID            the issuer security domain to select (default A000000151000000)\n";
}

} // namespace quillon::cli
