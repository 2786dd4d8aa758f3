// Command line, settings file, systemd unit and the foreground run of the daemon.
#include "Main.h"

#include "DunmereUnit.h"
#include "IniFile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

namespace quillon {
namespace {

// Printed by Run for --version; the text comes from the build through QUILLON_VERSION.
constexpr const char* VERSION = QUILLON_VERSION;

// Printed verbatim by Run for -h or --help. The switch spellings here must match what
// ParseCommandLine compares after Upper, for example "-INSTALL" or "/install".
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

Without TlsCertificate and TlsClientCA in the settings anyone who reaches the port can use the
readers: give them, or listen on loopback only.
)";

// Only ASCII a to z change case, so "/Silent" becomes "SILENT" while any non-ASCII byte is copied
// as is and never matches a switch.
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
    // An empty word starts out as not plain, so it comes out as "" instead of disappearing from
    // the ExecStart line.
    bool plain = !word.empty();
    for (const char c : word) {
        // '%' is doubled whether or not the word ends up quoted, and it does not by itself make
        // the word need quotes: "50%" becomes 50%% bare.
        if (c == '%') {
            escaped += "%%";
            continue;
        }
        // A quote or backslash is escaped with a backslash and forces quotes. For example, a b"c
        // becomes "a b\"c".
        if (c == '"' || c == '\\') {
            escaped += '\\';
            plain = false;
        }
        // These characters force quotes but are copied unchanged.
        if (c == ' ' || c == '\t' || c == '\'' || c == ';' || c == '$')
            plain = false;
        escaped += c;
    }
    return plain ? escaped : "\"" + escaped + "\"";
}

// Runs systemctl with `arguments` through PATH and waits for it. True only when it exited with
// status 0; otherwise `error` names the command that failed.
bool RunSystemctl(const std::vector<std::string>& arguments, std::string& error)
{
    // execvp takes non-const char pointers. The program name and the copied arguments live in this
    // frame, so the pointers are still valid in the forked child.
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
    // In the child, a failed execvp leaves with 127 through _exit. This keeps the child from
    // running the parent's exit handlers or flushing its stdio buffers a second time.
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // waitpid is retried after EINTR, so a signal that arrives during the wait does not lose the
    // child's status.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("waiting for systemctl: ") + std::strerror(errno);
            return false;
        }
    }
    // Death by a signal and any non-zero exit both count as failure. Status 127 is the child's own
    // exit after execvp failed, so it is reported as systemctl not being found.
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

// With the defaults this gives /etc/systemd/system/dunmere.service.
std::string UnitPath(const TUnitInstall& install)
{
    return (std::filesystem::path(install.UnitDir) / std::string(dunmere::UNIT_NAME)).string();
}

} // namespace

// Makes a single pass over the arguments. A later --config replaces an earlier one, and repeated
// flags do no harm.
bool ParseCommandLine(const std::vector<std::string>& arguments, TCommandLine& commandLine, std::string& error)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Both "--config PATH" and "--config=PATH" are accepted.
        if (argument == "--config" || argument.starts_with("--config=")) {
            if (argument == "--config") {
                if (i + 1 >= arguments.size()) {
                    error = "--config needs a file path";
                    return false;
                }
                // The next argument is taken whatever it looks like: "--config -v" sets the path
                // to "-v".
                commandLine.ConfigPath = arguments[++i];
            } else {
                // 9 is the length of "--config=".
                commandLine.ConfigPath = argument.substr(9);
            }
            // Rejects "--config=" and an empty following argument alike.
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
            // A bare "-" or "/", or anything without such a prefix, gives an empty word and ends
            // up as unknown. "--install" becomes "-INSTALL" and is unknown too.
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
    // Checked after the loop, so the order in which the two switches were given does not matter.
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
    // from_chars rejects a sign, leading spaces and, through the end check, trailing text. "2007"
    // gives 2007, and 70000 is out of range. "80x" and values too large for unsigned fall through
    // to the name lookup.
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
    // The reentrant lookup uses a local buffer. A miss returns 0 with `found` left null, so both
    // conditions are needed. s_port is in network byte order, hence ntohs.
    if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
        port = ntohs(static_cast<uint16_t>(found->s_port));
        return true;
    }
    error = "port \"" + name + "\" is neither a number nor a known TCP service name";
    return false;
}

namespace {

// The KNOWN_VALUES list in declaration order, comma separated, for error messages.
std::string KnownKeys()
{
    std::string known;
    for (const std::string_view key : dunmere::KNOWN_VALUES)
        known += (known.empty() ? "" : ", ") + std::string(key);
    return known;
}

// Entries of a file's access ACL (the "system.posix_acl_access" attribute): a version word, then tag, permission
// and id per entry, little-endian.
constexpr uint32_t ACL_XATTR_VERSION = 2;
constexpr uint16_t ACL_USER_ENTRY = 0x02;
constexpr uint16_t ACL_GROUP_OBJ_ENTRY = 0x04;
constexpr uint16_t ACL_GROUP_ENTRY = 0x08;
constexpr uint16_t ACL_MASK_ENTRY = 0x10;
constexpr uint16_t ACL_OTHER_ENTRY = 0x20;
// Read and write bits only; execute never makes a file count as open.
constexpr uint16_t ACL_READ_WRITE = 0x06;
constexpr size_t ACL_HEADER_SIZE = 4;
constexpr size_t ACL_ENTRY_SIZE = 8;

// With an ACL the group bits of the mode are only its mask; read the entries instead. systemd hands a unit
// its credentials (LoadCredential=) as root's files with a read entry for the unit's user, which is this
// program: that entry is fine, any other is not. Nullopt when the file has no ACL.
std::optional<bool> AclOpensTo(const std::string& path, std::string& who)
{
    // 1024 bytes hold the 4-byte header plus 127 entries of 8 bytes. Any getxattr failure, a
    // missing ACL included, returns -1 and so gives nullopt.
    unsigned char entries[1024];
    const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", entries, sizeof entries);
    if (size < static_cast<ssize_t>(ACL_HEADER_SIZE))
        return std::nullopt;
    // Both readers assemble little-endian values byte by byte, independent of host byte order.
    const auto word16 = [&entries](size_t at) { return static_cast<uint16_t>(entries[at] | entries[at + 1] << 8); };
    const auto word32 = [&entries](size_t at) {
        return static_cast<uint32_t>(entries[at] | entries[at + 1] << 8 | entries[at + 2] << 16 |
                                     static_cast<uint32_t>(entries[at + 3]) << 24);
    };
    // An unknown version is treated as no ACL, so the caller falls back to the mode bits.
    if (word32(0) != ACL_XATTR_VERSION)
        return std::nullopt;
    // The first pass finds the mask. Without a mask entry, read and write stay allowed, so the
    // masked entries count at face value.
    uint16_t mask = ACL_READ_WRITE;
    for (size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= static_cast<size_t>(size); at += ACL_ENTRY_SIZE) {
        if (word16(at) == ACL_MASK_ENTRY)
            mask = word16(at + 2);
    }
    for (size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= static_cast<size_t>(size); at += ACL_ENTRY_SIZE) {
        const uint16_t tag = word16(at);
        const uint16_t permissions = word16(at + 2);
        const uint32_t id = word32(at + 4);
        // Named users, the owning group and named groups are limited by the mask. The owner and
        // other entries are not.
        const bool masked = tag == ACL_USER_ENTRY || tag == ACL_GROUP_OBJ_ENTRY || tag == ACL_GROUP_ENTRY;
        // For example, a named user's read bit (4) under mask 1 gives 4 & 1 = 0, and the entry is
        // skipped.
        if (((masked ? permissions & mask : permissions) & ACL_READ_WRITE) == 0)
            continue;
        // The owner's entry and the mask entry never reach this branch. A named user passes only
        // when it is this process's effective uid, the LoadCredential case. Any group or other
        // entry with read or write makes the file open.
        if ((tag == ACL_USER_ENTRY && id != ::geteuid()) || tag == ACL_GROUP_OBJ_ENTRY || tag == ACL_GROUP_ENTRY ||
            tag == ACL_OTHER_ENTRY) {
            who = tag == ACL_USER_ENTRY ? "user " + std::to_string(id) : "a group or everyone";
            return true;
        }
    }
    return false;
}

// The daemon's secret: a key that other accounts can read is as good as published.
bool KeyFileIsPrivate(const std::string& key, std::string& error)
{
    struct stat info
    {
    };
    // stat follows symlinks, so the permissions checked are the target's.
    if (::stat(key.c_str(), &info) != 0) {
        error = std::string(dunmere::TLS_KEY_VALUE) + " " + key + ": " + std::strerror(errno);
        return false;
    }
    std::string who;
    const std::optional<bool> acl = AclOpensTo(key, who);
    // With an ACL its entries decide. Otherwise any group or other bit rejects the file: 0640
    // fails, while 0600 and 0400 pass.
    if (acl ? *acl : (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // Four octal digits such as "0640", well within the 8-byte buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = std::string(dunmere::TLS_KEY_VALUE) + " " + key + " is open to other users than its owner (mode " +
                mode + (acl ? ", an ACL entry for " + who : std::string()) + "); make it private with: chmod 600 " +
                key + (acl ? " && setfacl -b " + key : std::string());
        return false;
    }
    return true;
}

bool ReadTlsSettings(const TIniFile& ini, TDMTlsSettings& tls, std::string& error)
{
    const auto read = [&ini](std::string_view key) {
        return ini.ReadString(dunmere::SETTINGS_SECTION, key).value_or("");
    };
    tls.Certificate = read(dunmere::TLS_CERTIFICATE_VALUE);
    tls.Key = read(dunmere::TLS_KEY_VALUE);
    tls.ClientCA = read(dunmere::TLS_CLIENT_CA_VALUE);
    // A certificate without a key, or a key without a certificate, is rejected. A missing key
    // reads as empty.
    if (tls.Certificate.empty() != tls.Key.empty()) {
        error = std::string(dunmere::TLS_CERTIFICATE_VALUE) + " and " + std::string(dunmere::TLS_KEY_VALUE) +
                " go together: set both or neither";
        return false;
    }
    // A certificate and key without a client CA are accepted; ExposureWarning then warns at start.
    if (!tls.ClientCA.empty() && tls.Certificate.empty()) {
        error = std::string(dunmere::TLS_CLIENT_CA_VALUE) + " needs TLS: set " +
                std::string(dunmere::TLS_CERTIFICATE_VALUE) + " and " + std::string(dunmere::TLS_KEY_VALUE) + " too";
        return false;
    }
    // Only the key's permissions are checked, and only when a key is set.
    return tls.Key.empty() || KeyFileIsPrivate(tls.Key, error);
}

// A host with more readers than the default number of connections serves them all at once only with more workers.
bool ReadWorkers(const TIniFile& ini, const std::string& path, TDMSettings& settings, std::string& error)
{
    const std::string text = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::WORKERS_VALUE).value_or("");
    // An empty or missing value leaves settings.MaxWorkers as it was.
    if (text.empty())
        return true;
    int workers = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), workers);
    // "+4", " 4" and "4 " fail to parse; 0 and 1025 are out of range.
    if (ec != std::errc{} || end != text.data() + text.size() || workers < 1 ||
        workers > dunmere::MAX_WORKERS_SETTING) {
        error = path + ": " + std::string(dunmere::WORKERS_VALUE) + " \"" + text + "\" is not a number from 1 to " +
                std::to_string(dunmere::MAX_WORKERS_SETTING);
        return false;
    }
    settings.MaxWorkers = workers;
    return true;
}

// Seconds, as an administrator thinks of them; fractions for tests and for labs that want cards back at once.
bool ReadGracePeriod(const TIniFile& ini, const std::string& path, TDMSettings& settings, std::string& error)
{
    const std::string text = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::GRACE_PERIOD_VALUE).value_or("");
    if (text.empty())
        return true;
    double seconds = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Starting at -1 and testing !(seconds >= 0) also rejects a parsed "nan". "inf" fails the
    // upper bound.
    if (ec != std::errc{} || end != text.data() + text.size() || !(seconds >= 0) ||
        seconds > dunmere::MAX_GRACE_SECONDS) {
        error = path + ": " + std::string(dunmere::GRACE_PERIOD_VALUE) + " \"" + text +
                "\" is not a number of seconds from 0 to " +
                std::to_string(static_cast<int>(dunmere::MAX_GRACE_SECONDS));
        return false;
    }
    // Rounds to the nearest millisecond: "1.5" gives 1500, and "0.0004" gives 0.4 + 0.5, which
    // truncates to 0. The maximum of 3600 gives 3600000, which fits in an int.
    settings.GraceMs = static_cast<int>(seconds * 1000 + 0.5);
    return true;
}

} // namespace

// Steps run in order: load, check the section and keys, port, listen address, allowed clients,
// TLS, workers, grace period. The first failure returns, and `settings` may then be partly filled.
bool ReadSettings(const std::string& path, TDMSettings& settings, std::vector<std::string>& warnings,
                  std::string& error)
{
    TIniFile ini;
    // A missing file is not an error here. Existed stays false, so the key checks are skipped and
    // the defaults apply.
    if (!ini.Load(path, error))
        return false;

    // A file that is there but says nothing the daemon reads would otherwise start it with the defaults on
    // every interface, whatever the administrator meant to write.
    if (ini.Existed) {
        bool sectionFound = false;
        const std::vector<std::string> entries = ini.Entries(dunmere::SETTINGS_SECTION, sectionFound);
        if (!sectionFound) {
            error = path + ": no section [" + std::string(dunmere::SETTINGS_SECTION) +
                    "]; the daemon's settings go there (keys: " + KnownKeys() + ")";
            return false;
        }
        // Keys are compared with ASCII case folded, so "portnumber" is accepted as PortNumber.
        for (const std::string& entry : entries) {
            const bool known = std::any_of(
                std::begin(dunmere::KNOWN_VALUES), std::end(dunmere::KNOWN_VALUES), [&entry](std::string_view key) {
                    return entry.size() == key.size() &&
                           std::equal(entry.begin(), entry.end(), key.begin(), [](char a, char b) {
                               return std::tolower(static_cast<unsigned char>(a)) ==
                                      std::tolower(static_cast<unsigned char>(b));
                           });
                });
            if (!known) {
                error = path + ": unknown key \"" + entry + "\" in [" + std::string(dunmere::SETTINGS_SECTION) +
                        "]; known keys: " + KnownKeys();
                return false;
            }
        }
    }

    std::string port = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::PORT_VALUE).value_or("");
    // A missing key and an empty value are handled alike.
    if (port.empty()) {
        // The first start stores the default, so that the administrator finds the setting to change.
        port = dunmere::DEFAULT_PORT;
        ini.WriteString(dunmere::SETTINGS_SECTION, dunmere::PORT_VALUE, port);
        std::string saveError;
        // A failed save only adds a warning; the default port is still used for this run.
        if (!ini.Save(path, saveError))
            warnings.push_back(saveError + "; using port " + port);
    }
    // ResolvePort's message does not carry the path, so it is prefixed here.
    if (!ResolvePort(port, settings.Port, error)) {
        error = path + ": " + error;
        return false;
    }

    settings.ListenAddress = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::LISTEN_ADDRESS_VALUE).value_or("");
    if (!settings.ListenAddress.empty()) {
        in_addr v4{};
        in6_addr v6{};
        if (inet_pton(AF_INET, settings.ListenAddress.c_str(), &v4) != 1 &&
            inet_pton(AF_INET6, settings.ListenAddress.c_str(), &v6) != 1) {
            error = path + ": " + std::string(dunmere::LISTEN_ADDRESS_VALUE) + " \"" + settings.ListenAddress +
                    "\" is not an IPv4 or IPv6 address";
            return false;
        }
    }
    const std::string allowed = ini.ReadString(dunmere::SETTINGS_SECTION, dunmere::ALLOWED_CLIENTS_VALUE).value_or("");
    // Parse receives the empty string when the key is missing.
    if (!settings.AllowedClients.Parse(allowed, error)) {
        error = path + ": " + std::string(dunmere::ALLOWED_CLIENTS_VALUE) + ": " + error;
        return false;
    }
    if (!ReadTlsSettings(ini, settings.Tls, error)) {
        error = path + ": " + error;
        return false;
    }
    // The grace period is not read when the workers value fails.
    return ReadWorkers(ini, path, settings, error) && ReadGracePeriod(ini, path, settings, error);
}

std::string ExposureWarning(const TDMSettings& settings, uint16_t port)
{
    // Loopback only, or client certificates required, means no warning. Otherwise the message
    // depends on whether TLS is on. `port` is the one actually bound, because Serve passes
    // LocalPort.
    if (IsLoopbackAddress(settings.ListenAddress) || !settings.Tls.ClientCA.empty())
        return {};
    const std::string where = ListenText(settings.ListenAddress, port);
    if (settings.Tls.Enabled())
        return "serving readers to any TLS client, without client certificates, on " + where + " (set " +
               std::string(dunmere::TLS_CLIENT_CA_VALUE) + ")";
    return "serving readers without authentication on " + where + " (set " +
           std::string(dunmere::TLS_CERTIFICATE_VALUE) + ", " + std::string(dunmere::TLS_KEY_VALUE) + " and " +
           std::string(dunmere::TLS_CLIENT_CA_VALUE) + ", or listen on 127.0.0.1)";
}

std::string UnitText(const TUnitInstall& install)
{
    // For example, Executable /usr/local/sbin/dunmere with ConfigPath /etc/d.ini gives
    // "/usr/local/sbin/dunmere --config /etc/d.ini".
    std::string execStart = UnitWord(install.Executable);
    if (!install.ConfigPath.empty())
        execStart += " --config " + UnitWord(install.ConfigPath);
    // The build checked that the shipped unit has exactly one ExecStart line.
    std::string text(dunmere::SHIPPED_UNIT);
    // The leading newline makes the key match only at the start of a line.
    const std::string key = "\nExecStart=";
    const size_t start = text.find(key) + key.size();
    const size_t end = text.find('\n', start);
    // Everything after "ExecStart=" up to the line's end is replaced; the rest of the shipped unit
    // is kept byte for byte.
    return text.replace(start, end - start, execStart);
}

bool InstallUnit(const TUnitInstall& install, std::string& error)
{
    std::error_code ec;
    // If the existence check fails, ec is set and the package unit is treated as absent.
    if (!install.PackagedUnit.empty() && std::filesystem::exists(install.PackagedUnit, ec)) {
        // A unit in /etc would hide the package's and outlive its removal.
        error = "the package's unit " + install.PackagedUnit + " is installed; nothing changed. Use it: systemctl " +
                "enable --now " + std::string(dunmere::UNIT_NAME);
        return false;
    }
    const std::string path = UnitPath(install);
    std::optional<std::string> replaced;
    // The old file is read before it is overwritten, so a failure can restore it.
    if (std::filesystem::exists(path, ec)) {
        std::ifstream old(path, std::ios::binary);
        replaced = std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>());
    }
    // Success is judged after close, so an error while flushing also counts as a failed write.
    const auto write = [&path](const std::string& text) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        return static_cast<bool>(file);
    };
    if (!write(UnitText(install))) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        if (!replaced)
            std::filesystem::remove(path, ec);
        else
            write(*replaced);
        return false;
    }
    // When RunSystemctl is off, writing the file is the whole job.
    if (!install.RunSystemctl)
        return true;
    // The reload comes first so that systemd knows the new file before enabling it. Enabling does
    // not start the unit; Run's message tells the user to start it.
    if (RunSystemctl({"daemon-reload"}, error) && RunSystemctl({"enable", std::string(dunmere::UNIT_NAME)}, error))
        return true;
    // Leave systemd as it was: the unit gone (or the old one back) and that state loaded.
    if (!replaced)
        std::filesystem::remove(path, ec);
    else
        write(*replaced);
    // A second reload makes the state systemd has loaded match the restored files. Its error is
    // dropped so that the first failure is the one reported.
    std::string ignored;
    RunSystemctl({"daemon-reload"}, ignored);
    error += "; the unit was taken back";
    return false;
}

bool UninstallUnit(const TUnitInstall& install, std::string& error)
{
    // Only the unit in UnitDir is handled; a packaged unit elsewhere is left alone.
    const std::string path = UnitPath(install);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        error = std::string(dunmere::UNIT_NAME) + " is not installed in " + install.UnitDir;
        return false;
    }
    // "disable --now" also stops a running daemon. If it fails, the file stays where it was.
    if (install.RunSystemctl && !RunSystemctl({"disable", "--now", std::string(dunmere::UNIT_NAME)}, error))
        return false;
    if (!std::filesystem::remove(path, ec)) {
        error = "cannot remove " + path + ": " + ec.message();
        return false;
    }
    // The final reload makes systemd forget the removed unit.
    return !install.RunSystemctl || RunSystemctl({"daemon-reload"}, error);
}

void TStderrLog::Write(const std::string& line)
{
    // The lock makes each print-and-flush pair atomic, so lines from worker threads do not
    // interleave.
    std::lock_guard lock(Mutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Only a reference is kept; `pcsc` must outlive this object.
TsvNetworkReader::TsvNetworkReader(TPcscApi& pcsc) : Pcsc(pcsc) {}

// Exit status 2 means a bad command line, and 1 means a failed install or uninstall. Help takes
// precedence over version, and both over the switches. Anything else goes on to Serve.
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
        // The running binary's resolved path goes into ExecStart. If it cannot be read,
        // DEFAULT_EXECUTABLE stays.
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
            // Both formats take two string arguments; for uninstall the second is the empty
            // string. The temporary string lives until the end of the statement, so c_str stays
            // valid.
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
    // A settings error exits with 1 before any signal is blocked or thread is started.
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
    // With SIGPIPE ignored, writing to a connection the client closed returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    TDM dm(Pcsc, settings);
    if (commandLine.Verbose)
        dm.OnLog = [this](const std::string& line) { StderrLog.Write(line); };
    // What is freed for clients that vanished, and what went wrong inside, is said without -v: it is what an
    // administrator looks for when a reader was held or a client was turned away.
    dm.OnNotice = [this](const std::string& line) { StderrLog.Write(line); };
    // A failed Activate, such as a failure to listen, exits with 1.
    if (!dm.Activate(error)) {
        std::fprintf(stderr, "dunmere: %s\n", error.c_str());
        return 1;
    }
    // Said at every start, not only under -v: an open door should not go unnoticed.
    if (const std::string exposed = ExposureWarning(settings, dm.LocalPort()); !exposed.empty())
        std::fprintf(stderr, "dunmere: warning: %s\n", exposed.c_str());
    if (commandLine.Verbose) {
        StderrLog.Write(
            "dunmere: listening on " + ListenText(settings.ListenAddress, dm.LocalPort()) +
            (settings.Tls.Enabled() ? (settings.Tls.ClientCA.empty() ? " (TLS)" : " (TLS, client certificates)") : ""));
    }
    int signal = 0;
    // sigwait returns non-zero only on an error, and then it is simply called again. Because only
    // SIGTERM and SIGINT are in the set, `signal` is one of the two afterwards.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // Deactivate runs on this thread once a stop signal has arrived, before the process returns.
    dm.Deactivate();
    if (commandLine.Verbose)
        StderrLog.Write(std::string("dunmere: stopped by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    return 0;
}

} // namespace quillon
