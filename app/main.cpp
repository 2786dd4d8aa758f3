// quillon: the desktop window for running APDU scripts against smart cards.
#include "Dialogs.h"
#include "Main_U.h"
#include "SecureChannelProcedures.h"

#include <QApplication>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The help text goes to stdout for -h and --help, and to stderr after the error for a missing file
// name.
constexpr const char* Usage =
    "Usage: quillon [--settings FILE] [--collection FILE] [SCRIPT-FILE]\n"
    "\n"
    "Runs APDU scripts against the card in a chosen reader and shows the log.\n"
    "SCRIPT-FILE, when given, is imported into the collection under its path.\n"
    "\n"
    "  --settings FILE     the settings file (default: $XDG_CONFIG_HOME/quillon/quillon.ini,\n"
    "                      or quillon.ini beside the program when that exists)\n"
    "  --collection FILE   the script collection (default: $XDG_DATA_HOME/quillon/quillon.rss,\n"
    "                      or quillon.rss beside the program in portable use)\n"
    "  --version           print the version and exit\n"
    "  -h, --help          print this help and exit\n";

// A key must be exactly 32 characters, each a hex digit in either case. The cast to unsigned char
// keeps isxdigit defined for bytes above 127.
bool ValidKey(const char* key)
{
    const size_t length = std::strlen(key);
    if (length != 32)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::isxdigit(static_cast<unsigned char>(key[i])) == 0)
            return false;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    std::optional<std::string> settings;
    std::optional<std::string> collection;
    std::optional<std::string> importFile;
    bool optionsEnded = false;
    // After "--", every argument counts as a file name. Only the first file name is kept and later
    // ones are ignored. A lone "-" is a file name, not an option.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "--help" || argument == "-h")) {
            std::fputs(Usage, stdout);
            return 0;
        } else if (!optionsEnded && argument == "--version") {
            std::printf("quillon %s\n", QUILLON_VERSION);
            return 0;
        } else if (!optionsEnded && (argument == "--settings" || argument == "--collection")) {
            // --settings or --collection as the last argument ends the program with status 2.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillon: %s needs a file name\n%s", argument.c_str(), Usage);
                return 2;
            }
            (argument == "--settings" ? settings : collection) = std::string(argv[++i]);
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-' && argument != "-") {
            // Options the toolkit understands (e.g. -platform) are left to it.
            continue;
        } else if (!importFile) {
            // The file is imported under its path exactly as given.
            importFile = argument;
        }
    }

    // Help, version and argument errors return before this point, so they never create the
    // application object. Toolkit options were skipped above and are left for it here.
    QApplication application(argc, argv);
    QApplication::setApplicationName("quillon");
    QApplication::setApplicationDisplayName("Quillon");
    QApplication::setApplicationVersion(QUILLON_VERSION);

    // The default static key is a setting shared with the command-line runner.
    if (const char* key = std::getenv("QUILLON_DEFAULT_STATIC_KEY"); key != nullptr && *key != '\0') {
        // A malformed key only prints a warning; the program carries on with the default static
        // key.
        if (ValidKey(key))
            quillon::SetDefaultStaticKey(key);
        else
            std::fprintf(stderr, "quillon: QUILLON_DEFAULT_STATIC_KEY: expected 32 hex digits; the default applies\n");
    }

    quillon::ui::TStartOptions options;
    // Paths not given on the command line resolve from the program's own location, as the usage
    // text describes.
    options.Paths =
        quillon::ui::ResolveAppPaths(QCoreApplication::applicationFilePath().toStdString(), settings, collection);
    options.VersionText = QStringLiteral(" %1").arg(QUILLON_VERSION);
    quillon::ui::TMainForm form(options);
    // A file that cannot be imported ends the program with status 1 before the window is shown.
    if (importFile && !form.ImportScriptFile(*importFile))
        return 1;
    form.show();
    return QApplication::exec();
}
