// Command line, settings file, systemd unit and the foreground run of the daemon.
#include "Main.h"

#include "IniFile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace quillon {
namespace {

constexpr const char* VERSION = QUILLON_VERSION;

constexpr const char* USAGE = R"(Usage: dunmere [OPTION]... [SWITCH]...
Serve this machine's PC/SC card readers to remote script runners over TCP.
Runs in the foreground until SIGTERM or SIGINT, as systemd expects.

Options:
  --config PATH  settings file (default /etc/dunmere.ini)
  -v, --verbose  write a line to standard error for every connection
  -h, --help     show this help and exit
      --version  show the version and exit

Switches (a leading '-' or '/', in any letter case: -INSTALL, /install):
  -INSTALL       install and enable the systemd unit dunmere.service
  -UNINSTALL     stop, disable and remove the systemd unit
  -SILENT        with -INSTALL or -UNINSTALL: print no confirmation

The protocol has no authentication: run the daemon on a trusted network or behind a tunnel.
)";

// Everything of the unit's [Service] section after ExecStart.
constexpr const char* UNIT_SERVICE_SETTINGS = R"(Restart=on-failure
RestartSec=5
TimeoutStartSec=5
DynamicUser=yes
NoNewPrivileges=yes
CapabilityBoundingSet=
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
PrivateUsers=yes
PrivateMounts=yes
ProtectHostname=yes
ProtectClock=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectProc=invisible
ProcSubset=pid
RestrictAddressFamilies=AF_UNIX AF_INET
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RemoveIPC=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
DevicePolicy=closed
UMask=0077
)";

std::string Upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// systemd reads ExecStart words much like a shell; quote anything that is not plain, and
// double '%' which would otherwise start a specifier.
std::string UnitWord(const std::string& word)
{
    std::string escaped;
    bool plain = !word.empty();
    for (const char c : word) {
        if (c == '%') {
            escaped += "%%";
            continue;
        }
        if (c == '"' || c == '\\') {
            escaped += '\\';
            plain = false;
        }
        if (c == ' ' || c == '\t' || c == '\'' || c == ';' || c == '$')
            plain = false;
        escaped += c;
    }
    return plain ? escaped : "\"" + escaped + "\"";
}

bool RunSystemctl(const std::vector<std::string>& arguments, std::string& error)
{
    std::vector<char*> argv;
    std::string program = "systemctl";
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("cannot start systemctl: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("waiting for systemctl: ") + std::strerror(errno);
            return false;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command = "systemctl";
        for (const std::string& argument : arguments)
            command += " " + argument;
        error = command + " failed" +
                (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? std::string(" (systemctl not found)") : "");
        return false;
    }
    return true;
}

std::string UnitPath(const TUnitInstall& install)
{
    return (std::filesystem::path(install.UnitDir) / std::string(dunmere::UNIT_NAME)).string();
}

} // namespace

bool ParseCommandLine(const std::vector<std::string>& arguments, TCommandLine& commandLine, std::string& error)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--config" || argument.starts_with("--config=")) {
            if (argument == "--config") {
                if (i + 1 >= arguments.size()) {
                    error = "--config needs a file path";
                    return false;
                }
                commandLine.ConfigPath = arguments[++i];
            } else {
                commandLine.ConfigPath = argument.substr(9);
            }
            if (commandLine.ConfigPath.empty()) {
                error = "--config needs a file path";
                return false;
            }
            commandLine.ConfigGiven = true;
        } else if (argument == "-v" || argument == "--verbose") {
            commandLine.Verbose = true;
        } else if (argument == "-h" || argument == "--help") {
            commandLine.Help = true;
        } else if (argument == "--version") {
            commandLine.Version = true;
        } else {
            const std::string word =
                argument.size() > 1 && (argument[0] == '/' || argument[0] == '-') ? Upper(argument.substr(1)) : "";
            if (word == "INSTALL") {
                commandLine.Install = true;
            } else if (word == "UNINSTALL") {
                commandLine.Uninstall = true;
            } else if (word == "SILENT") {
                commandLine.Silent = true;
            } else {
                error = "unknown argument \"" + argument + "\"";
                return false;
            }
        }
    }
    if (commandLine.Install && commandLine.Uninstall) {
        error = "-INSTALL and -UNINSTALL exclude each other";
        return false;
    }
    return true;
}

bool ResolvePort(std::string_view text, uint16_t& port, std::string& error)
{
    if (text.empty()) {
        error = "the port is empty";
        return false;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (value == 0 || value > 65535) {
            error = "port " + std::string(text) + " is out of range (1 to 65535)";
            return false;
        }
        port = static_cast<uint16_t>(value);
        return true;
    }
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    const std::string name(text);
    if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
        port = ntohs(static_cast<uint16_t>(found->s_port));
        return true;
    }
    error = "port \"" + name + "\" is neither a number nor a known TCP service name";
    return false;
}

namespace {

// A host with more readers than the default number of connections serves them all at once only with more workers.
bool ReadWorkers(const TIniFile& ini, const std::string& path, TDMSettings& settings, std::string& error)
{
    const std::string text = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::WORKERS_VALUE).value_or("");
    if (text.empty())
        return true;
    int workers = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), workers);
    if (ec != std::errc{} || end != text.data() + text.size() || workers < 1 ||
        workers > dunmere::MAX_WORKERS_SETTING) {
        error = path + ": " + std::string(dunmere::WORKERS_VALUE) + " \"" + text + "\" is not a number from 1 to " +
                std::to_string(dunmere::MAX_WORKERS_SETTING);
        return false;
    }
    settings.MaxWorkers = workers;
    return true;
}

} // namespace

bool ReadSettings(const std::string& path, TDMSettings& settings, std::vector<std::string>& warnings,
                  std::string& error)
{
    TIniFile ini;
    if (!ini.Load(path, error))
        return false;

    std::string port = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::PORT_VALUE).value_or("");
    if (port.empty()) {
        // The first start stores the default, so that the administrator finds the setting to change.
        port = dunmere::DEFAULT_PORT;
        ini.WriteString(dunmere::SETTINGS_SECTION, dunmere::PORT_VALUE, port);
        std::string saveError;
        if (!ini.Save(path, saveError))
            warnings.push_back(saveError + "; using port " + port);
    }
    if (!ResolvePort(port, settings.Port, error)) {
        error = path + ": " + error;
        return false;
    }

    settings.ListenAddress = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::LISTEN_ADDRESS_VALUE).value_or("");
    if (!settings.ListenAddress.empty()) {
        in_addr address{};
        if (inet_pton(AF_INET, settings.ListenAddress.c_str(), &address) != 1) {
            error = path + ": " + std::string(dunmere::LISTEN_ADDRESS_VALUE) + " \"" + settings.ListenAddress +
                    "\" is not an IPv4 address";
            return false;
        }
    }
    const std::string allowed = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::ALLOWED_CLIENTS_VALUE).value_or("");
    if (!settings.AllowedClients.Parse(allowed, error)) {
        error = path + ": " + std::string(dunmere::ALLOWED_CLIENTS_VALUE) + ": " + error;
        return false;
    }
    return ReadWorkers(ini, path, settings, error);
}

std::string UnitText(const TUnitInstall& install)
{
    std::string execStart = UnitWord(install.Executable);
    if (!install.ConfigPath.empty())
        execStart += " --config " + UnitWord(install.ConfigPath);
    // The daemon needs only pcscd's socket, its own port and a readable settings file, so it runs as a
    // transient user in a read-only system without capabilities. pcscd lets any local user in. A port
    // below 1024 needs AmbientCapabilities=CAP_NET_BIND_SERVICE (and that capability in the bounding set)
    // in a drop-in; the first start's write-back of the default port cannot reach /etc and is only warned.
    return "# " + std::string(dunmere::DISPLAY_NAME) +
           ": serves this machine's PC/SC readers to remote script runners over TCP.\n"
           "# The protocol has no authentication: keep the port on a trusted network or behind a tunnel.\n"
           "[Unit]\n"
           "Description=" +
           std::string(dunmere::DISPLAY_NAME) +
           "\n"
           "Documentation=man:dunmere(8)\n"
           "After=network.target pcscd.socket\n"
           "Wants=pcscd.socket\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "ExecStart=" +
           execStart + "\n" + UNIT_SERVICE_SETTINGS +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"
           "Alias=" +
           std::string(dunmere::SERVICE_NAME) + ".service\n";
}

bool InstallUnit(const TUnitInstall& install, std::string& error)
{
    const std::string path = UnitPath(install);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        file << UnitText(install);
        file.close();
        if (!file) {
            error = "cannot write " + path;
            return false;
        }
    }
    if (!install.RunSystemctl)
        return true;
    return RunSystemctl({"daemon-reload"}, error) && RunSystemctl({"enable", std::string(dunmere::UNIT_NAME)}, error);
}

bool UninstallUnit(const TUnitInstall& install, std::string& error)
{
    const std::string path = UnitPath(install);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        error = std::string(dunmere::UNIT_NAME) + " is not installed in " + install.UnitDir;
        return false;
    }
    if (install.RunSystemctl && !RunSystemctl({"disable", "--now", std::string(dunmere::UNIT_NAME)}, error))
        return false;
    if (!std::filesystem::remove(path, ec)) {
        error = "cannot remove " + path + ": " + ec.message();
        return false;
    }
    return !install.RunSystemctl || RunSystemctl({"daemon-reload"}, error);
}

void TStderrLog::Write(const std::string& line)
{
    std::lock_guard lock(Mutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

TsvNetworkReader::TsvNetworkReader(TPcscApi& pcsc) : Pcsc(pcsc) {}

int TsvNetworkReader::Run(const std::vector<std::string>& arguments)
{
    TCommandLine commandLine;
    std::string error;
    if (!ParseCommandLine(arguments, commandLine, error)) {
        std::fprintf(stderr, "dunmere: %s\nTry 'dunmere --help'.\n", error.c_str());
        return 2;
    }
    if (commandLine.Help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (commandLine.Version) {
        std::printf("dunmere %s\n", VERSION);
        return 0;
    }
    if (commandLine.Install || commandLine.Uninstall) {
        TUnitInstall install;
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec)
            install.Executable = self.string();
        if (commandLine.ConfigGiven)
            install.ConfigPath = std::filesystem::absolute(commandLine.ConfigPath, ec).string();
        const bool done = commandLine.Install ? InstallUnit(install, error) : UninstallUnit(install, error);
        if (!done) {
            std::fprintf(stderr, "dunmere: %s\n", error.c_str());
            return 1;
        }
        if (!commandLine.Silent) {
            std::printf(commandLine.Install ? "dunmere: installed and enabled %s; start it with: systemctl start %s\n"
                                            : "dunmere: stopped and removed %s%s\n",
                        UnitPath(install).c_str(), commandLine.Install ? std::string(dunmere::UNIT_NAME).c_str() : "");
        }
        return 0;
    }
    return Serve(commandLine);
}

int TsvNetworkReader::Serve(const TCommandLine& commandLine)
{
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    if (!ReadSettings(commandLine.ConfigPath, settings, warnings, error)) {
        std::fprintf(stderr, "dunmere: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& warning : warnings)
        std::fprintf(stderr, "dunmere: warning: %s\n", warning.c_str());

    // Block the stop signals before any thread starts, so that every thread inherits the mask and
    // only the sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TDM dm(Pcsc, settings);
    if (commandLine.Verbose)
        dm.OnLog = [this](const std::string& line) { StderrLog.Write(line); };
    if (!dm.Activate(error)) {
        std::fprintf(stderr, "dunmere: %s\n", error.c_str());
        return 1;
    }
    if (commandLine.Verbose) {
        StderrLog.Write("dunmere: listening on " +
                        (settings.ListenAddress.empty() ? std::string("0.0.0.0") : settings.ListenAddress) + ":" +
                        std::to_string(dm.LocalPort()));
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    dm.Deactivate();
    if (commandLine.Verbose)
        StderrLog.Write(std::string("dunmere: stopped by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    return 0;
}

} // namespace quillon
