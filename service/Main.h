// The daemon as a Linux program: command line, settings file, systemd unit installation and the
// foreground run that serves until SIGTERM or SIGINT.
#pragma once

#include "DMUnit.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

namespace dunmere {
inline constexpr const char* DEFAULT_CONFIG_PATH = "/etc/dunmere.ini";
/// Section of the settings file that holds the port, named after the key the setting always lived under.
inline constexpr std::string_view SETTINGS_SECTION = "\\SOFTWARE\\Veltrane\\NetworkReader";
inline constexpr std::string_view PORT_VALUE = "PortNumber";
/// Optional: the IPv4 or IPv6 address to listen on (all IPv4 interfaces when missing or empty).
inline constexpr std::string_view LISTEN_ADDRESS_VALUE = "ListenAddress";
/// Optional: addresses and networks allowed to connect (everyone when missing or empty).
inline constexpr std::string_view ALLOWED_CLIENTS_VALUE = "AllowedClients";
/// Optional, together: PEM certificate and key that put the listener under TLS.
inline constexpr std::string_view TLS_CERTIFICATE_VALUE = "TlsCertificate";
inline constexpr std::string_view TLS_KEY_VALUE = "TlsKey";
/// Optional, with TLS: PEM bundle of the CA whose client certificates alone are admitted.
inline constexpr std::string_view TLS_CLIENT_CA_VALUE = "TlsClientCA";
/// Optional: connections served at once (DEFAULT_MAX_WORKERS when missing or empty), one worker thread each.
inline constexpr std::string_view WORKERS_VALUE = "Workers";
/// Optional: seconds (fractions allowed) that what a vanished client held waits for it before it is freed
/// (DEFAULT_GRACE_MS when missing or empty); 0 frees it as soon as the connection ends.
inline constexpr std::string_view GRACE_PERIOD_VALUE = "GracePeriod";
/// Every key the section may hold; anything else stops the start, so a misspelt one is not silently dropped.
inline constexpr std::string_view KNOWN_VALUES[] = {
    PORT_VALUE,    LISTEN_ADDRESS_VALUE, ALLOWED_CLIENTS_VALUE, TLS_CERTIFICATE_VALUE,
    TLS_KEY_VALUE, TLS_CLIENT_CA_VALUE,  WORKERS_VALUE,         GRACE_PERIOD_VALUE};
/// A card held for a client that is gone is a card nobody else can use: an hour is more than any client needs.
inline constexpr double MAX_GRACE_SECONDS = 3600;
/// A worker is a thread and a pcscd client: a bound well above any lab's readers, far below a thread limit.
inline constexpr int MAX_WORKERS_SETTING = 1024;

inline constexpr std::string_view SERVICE_NAME = "svNetworkReader";
inline constexpr std::string_view DISPLAY_NAME = "Network SmartCard Reader";
inline constexpr std::string_view UNIT_NAME = "dunmere.service";
inline constexpr const char* DEFAULT_UNIT_DIR = "/etc/systemd/system";
/// Where the Debian package puts its unit; /INSTALL leaves a packaged daemon to it.
inline constexpr const char* PACKAGED_UNIT = "/lib/systemd/system/dunmere.service";
inline constexpr const char* DEFAULT_EXECUTABLE = "/usr/local/sbin/dunmere";
} // namespace dunmere

/// What the command line asks for.
struct TCommandLine
{
    bool Install = false;
    bool Uninstall = false;
    bool Silent = false;
    bool Verbose = false;
    bool Help = false;
    bool Version = false;
    /// Whether --config was given; the installed unit then passes it on.
    bool ConfigGiven = false;
    std::string ConfigPath = dunmere::DEFAULT_CONFIG_PATH;
};

/// Parses the arguments after the program name. INSTALL, UNINSTALL and SILENT are written with a
/// leading '/' or '-' in any letter case. False with `error` set for anything unknown.
bool ParseCommandLine(const std::vector<std::string>& arguments, TCommandLine& commandLine, std::string& error);

/// A port given as a decimal number (1 to 65535) or a service name from the services database.
bool ResolvePort(std::string_view text, uint16_t& port, std::string& error);

/// Reads the settings file into `settings`. A missing or empty PortNumber becomes "2007" and is
/// written back, creating the file when needed; a failed write-back is only a warning. False with
/// `error` set when the file cannot be read, lacks the daemon's section, holds a key the daemon does not
/// know, a value is unusable or the TLS key can be read by other users.
bool ReadSettings(const std::string& path, TDMSettings& settings, std::vector<std::string>& warnings,
                  std::string& error);

/// What the daemon says at every start when anyone who reaches the port can use the readers; empty when
/// it listens on loopback only or admits only holders of client certificates.
std::string ExposureWarning(const TDMSettings& settings, uint16_t port);

/// Where and how the systemd unit is installed.
struct TUnitInstall
{
    std::string UnitDir = dunmere::DEFAULT_UNIT_DIR;
    std::string Executable = dunmere::DEFAULT_EXECUTABLE;
    /// Passed to the daemon with --config when not empty.
    std::string ConfigPath;
    /// Reload systemd and enable (or disable and stop) the unit after writing (or removing) it.
    bool RunSystemctl = true;
    /// A unit here (the package's) makes /INSTALL change nothing.
    std::string PackagedUnit = dunmere::PACKAGED_UNIT;
};

/// The unit's text: the shipped unit (service/dunmere.service, compiled in) with its ExecStart pointed at the
/// program and the settings file of `install`.
std::string UnitText(const TUnitInstall& install);
/// Writes the unit, reloads systemd and enables it. When a step fails, what was written is taken back (the
/// unit file removed, or the one it replaced restored). Refuses, changing nothing, when the package's unit
/// is installed.
bool InstallUnit(const TUnitInstall& install, std::string& error);
bool UninstallUnit(const TUnitInstall& install, std::string& error);

/// Writes whole lines to standard error; callable from any thread.
class TStderrLog
{
public:
    void Write(const std::string& line);

private:
    std::mutex Mutex;
};

/// The program: runs what the command line asks for and returns the exit status.
class TsvNetworkReader
{
public:
    /// `pcsc` is the card layer the served requests run on.
    explicit TsvNetworkReader(TPcscApi& pcsc);
    /// `arguments` are those after the program name.
    int Run(const std::vector<std::string>& arguments);

private:
    int Serve(const TCommandLine& commandLine);
    TPcscApi& Pcsc;
    TStderrLog StderrLog;
};

} // namespace quillon
