// The window's settings file: geometry per computer and the reader and script choices, read at start and
// written at close key by key, so that every other line of the file stays as the user left it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

/// The values the window keeps between runs of the program: the thirteen of the geometry and the reader and
/// script choices, and the reader service's TLS.
struct TWindowSettingsValues
{
    int Left = 0;
    int Top = 0;
    int Width = 600;
    int Height = 500;
    int PanelLeft = 200; ///< width of the script list panel
    int PanelTop = 300;  ///< height of the page control above the log
    int ReaderIdx = 0;
    bool RemoteReader = false;
    std::string RemoteIP = "127.0.0.1";
    std::string RemotePort = "2007"; ///< the reader daemon's own default port
    bool SriptFile = false;          ///< "Single APDU script" selected
    bool SriptSet = true;            ///< "Collection of APDU scripts" selected
    std::string SriptFileName;       ///< the single script file
    bool ExplainAnswers = true;      ///< the log explains answers, ATRs and failures
    // The reader service's TLS, in a section of its own so that the keys above keep their meaning.
    bool Tls = false;        ///< connect to the reader service through TLS
    std::string TlsCaFile;   ///< PEM bundle the service's certificate must chain to; empty: the system's
    std::string TlsCertFile; ///< this client's certificate, for services that admit certificate holders only
    std::string TlsKeyFile;  ///< its key
};

/// Section and key names as the file spells them (the three "Sript" keys lack their c on purpose: files
/// written by earlier versions use them).
namespace settingskey {
inline constexpr std::string_view Position = "Position";
inline constexpr std::string_view Settings = "Settings";
inline constexpr std::string_view Left = ".Left";
inline constexpr std::string_view Top = ".Top";
inline constexpr std::string_view Width = ".Width";
inline constexpr std::string_view Height = ".Height";
inline constexpr std::string_view PanelLeft = ".PanelLeft";
inline constexpr std::string_view PanelTop = ".PanelTop";
inline constexpr std::string_view ReaderIdx = "ReaderIdx";
inline constexpr std::string_view RemoteReader = "RemoteReader";
inline constexpr std::string_view RemoteIP = "RemoteIP";
inline constexpr std::string_view RemotePort = "RemotePort";
inline constexpr std::string_view SriptFile = "SriptFile";
inline constexpr std::string_view SriptSet = "SriptSet";
inline constexpr std::string_view SriptFileName = "SriptFileName";
inline constexpr std::string_view ExplainAnswers = "ExplainAnswers";
inline constexpr std::string_view RemoteTls = "RemoteTLS";
inline constexpr std::string_view TlsEnabled = "Enabled";
inline constexpr std::string_view TlsCaFile = "CAFile";
inline constexpr std::string_view TlsCertFile = "CertificateFile";
inline constexpr std::string_view TlsKeyFile = "KeyFile";
} // namespace settingskey

/// Longest computer name that prefixes the geometry keys.
inline constexpr std::size_t ComputerNameLength = 15;

/// This machine's host name cut to ComputerNameLength characters.
std::string LocalComputerName();

/// An integer setting as the file holds it: decimal with an optional sign, or hexadecimal after "0x" / "0X";
/// anything else, or a value outside 32 bits, gives no value.
std::optional<int32_t> ParseSettingInteger(std::string_view text);

/// Left and top edge of a default window of 600 x 500 on a screen of the given size: signed halving that
/// truncates toward zero, so a screen narrower than the window gives a negative edge.
int DefaultWindowLeft(int screenWidth);
int DefaultWindowTop(int screenHeight);

/// Reads the settings from `path` (defaults for a missing file, section or key, or a value that does not parse);
/// the geometry keys are prefixed with `computerName`. The screen size gives the default position.
/// False, with `error` set and the defaults in `values`, when the file exists but cannot be read.
bool ReadWindowSettings(const std::string& path, const std::string& computerName, int screenWidth, int screenHeight,
                        TWindowSettingsValues& values, std::string& error);

/// Writes every key in order, replacing existing values and adding missing keys or sections; every other line
/// of the file stays unchanged. The TLS section is written once TLS has been used (chosen, a file named, or the
/// section already in the file), so a file of a window that never used it keeps its old shape. The folder is created
/// when missing. False with `error` when it cannot be written.
bool WriteWindowSettings(const std::string& path, const std::string& computerName, const TWindowSettingsValues& values,
                         std::string& error);

} // namespace quillon
