// Reading and writing the window's settings through the shared INI layer.
#include "WindowSettings.h"

#include "IniFile.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>

namespace quillon {
namespace {

// Geometry keys are the computer name followed by the suffix, so "desk" and ".Left" give
// "desk.Left" and each machine keeps its own window position in the same file. An empty name gives
// the bare suffix ".Left".
std::string Key(const std::string& computerName, std::string_view suffix)
{
    return computerName + std::string(suffix);
}

// Falls back both when the key is absent and when its text does not parse, so "abc" or
// "99999999999" leave the fallback in place rather than becoming zero.
int ReadInteger(const TIniFile& file, std::string_view section, std::string_view key, int fallback)
{
    const auto text = file.ReadString(section, key);
    if (!text)
        return fallback;
    return ParseSettingInteger(*text).value_or(fallback);
}

// Any nonzero integer reads as true, so "2" and "-1" are both true. Text that is not a number
// keeps the fallback instead of turning into false.
bool ReadBool(const TIniFile& file, std::string_view section, std::string_view key, bool fallback)
{
    return ReadInteger(file, section, key, fallback ? 1 : 0) != 0;
}

// The text is taken as it stands, with no parsing. The fallback is used only when ReadString gives
// no value.
std::string ReadText(const TIniFile& file, std::string_view section, std::string_view key, std::string fallback)
{
    return file.ReadString(section, key).value_or(std::move(fallback));
}

} // namespace

std::string LocalComputerName()
{
    // One byte is held back from gethostname, so the zero-filled buffer still ends in a null even
    // when the name is cut short. A failing call gives an empty name, which leaves the geometry
    // keys unprefixed.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string text(name);
    if (text.size() > ComputerNameLength)
        text.resize(ComputerNameLength);
    return text;
}

std::optional<int32_t> ParseSettingInteger(std::string_view text)
{
    bool negative = false;
    // The sign is removed before the hex prefix is looked for, so "-0x10" parses as 16 in base 16
    // and is then negated to -16.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // "0x" alone is not longer than two characters, so it stays decimal. from_chars then stops
    // after the "0", the end check fails, and no value results.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    // Parsing into 64 bits lets text beyond the 32-bit range still parse, so it can be wrapped or
    // rejected below. Text too large even for 64 bits gives an error code and no value.
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    if (negative)
        value = -value;
    // Hexadecimal text spells a 32-bit pattern, so 0xFFFFFFFF is -1 as the file's writers meant it.
    if (base == 16 && !negative && value > INT32_MAX && value <= static_cast<int64_t>(UINT32_MAX))
        value -= static_cast<int64_t>(UINT32_MAX) + 1;
    // After the hex wrap, "0xFFFFFFFF" is -1 and "0x80000000" is INT32_MIN. "0x100000000",
    // "3000000000" and "-0xFFFFFFFF" (negative hex is never wrapped) fall outside the range and
    // give no value.
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

int DefaultWindowLeft(int screenWidth)
{
    // On a 1366-pixel screen this gives (1366-600)/2 = 383. On a 500-pixel screen it gives -50.
    return (screenWidth - 600) / 2;
}

int DefaultWindowTop(int screenHeight)
{
    return (screenHeight - 500) / 2;
}

bool ReadWindowSettings(const std::string& path, const std::string& computerName, int screenWidth, int screenHeight,
                        TWindowSettingsValues& values, std::string& error)
{
    namespace k = settingskey;
    TIniFile file;
    const bool read = file.Load(path, error);
    // Emptying Lines makes every lookup below miss, so a failed load still fills values with
    // defaults while the function returns false.
    if (!read)
        file.Lines.clear();
    // The default-constructed struct supplies every fallback except Left and Top, which are
    // centred on the given screen instead.
    const TWindowSettingsValues defaults;
    values.Left = ReadInteger(file, k::Position, Key(computerName, k::Left), DefaultWindowLeft(screenWidth));
    values.Top = ReadInteger(file, k::Position, Key(computerName, k::Top), DefaultWindowTop(screenHeight));
    values.Width = ReadInteger(file, k::Position, Key(computerName, k::Width), defaults.Width);
    values.Height = ReadInteger(file, k::Position, Key(computerName, k::Height), defaults.Height);
    values.PanelLeft = ReadInteger(file, k::Position, Key(computerName, k::PanelLeft), defaults.PanelLeft);
    values.PanelTop = ReadInteger(file, k::Position, Key(computerName, k::PanelTop), defaults.PanelTop);
    // The non-geometry keys have no computer-name prefix, so every machine that uses the file
    // shares them.
    values.ReaderIdx = ReadInteger(file, k::Settings, k::ReaderIdx, defaults.ReaderIdx);
    values.RemoteReader = ReadBool(file, k::Settings, k::RemoteReader, defaults.RemoteReader);
    values.RemoteIP = ReadText(file, k::Settings, k::RemoteIP, defaults.RemoteIP);
    values.RemotePort = ReadText(file, k::Settings, k::RemotePort, defaults.RemotePort);
    values.SriptFile = ReadBool(file, k::Settings, k::SriptFile, defaults.SriptFile);
    values.SriptSet = ReadBool(file, k::Settings, k::SriptSet, defaults.SriptSet);
    values.SriptFileName = ReadText(file, k::Settings, k::SriptFileName, defaults.SriptFileName);
    values.ExplainAnswers = ReadBool(file, k::Settings, k::ExplainAnswers, defaults.ExplainAnswers);
    values.Tls = ReadBool(file, k::RemoteTls, k::TlsEnabled, defaults.Tls);
    values.TlsCaFile = ReadText(file, k::RemoteTls, k::TlsCaFile, defaults.TlsCaFile);
    values.TlsCertFile = ReadText(file, k::RemoteTls, k::TlsCertFile, defaults.TlsCertFile);
    values.TlsKeyFile = ReadText(file, k::RemoteTls, k::TlsKeyFile, defaults.TlsKeyFile);
    return read;
}

bool WriteWindowSettings(const std::string& path, const std::string& computerName, const TWindowSettingsValues& values,
                         std::string& error)
{
    namespace k = settingskey;
    TIniFile file;
    // A file that cannot be read must not be replaced by one holding only our keys.
    if (!file.Load(path, error))
        return false;
    // Integers are always written back in decimal, so a value that was read from "0xFFFFFFFF" is
    // saved as "-1".
    const auto integer = [&](std::string_view section, const std::string& key, int value) {
        file.WriteString(section, key, std::to_string(value));
    };
    integer(k::Position, Key(computerName, k::Left), values.Left);
    integer(k::Position, Key(computerName, k::Top), values.Top);
    integer(k::Position, Key(computerName, k::Width), values.Width);
    integer(k::Position, Key(computerName, k::Height), values.Height);
    integer(k::Position, Key(computerName, k::PanelLeft), values.PanelLeft);
    integer(k::Position, Key(computerName, k::PanelTop), values.PanelTop);
    integer(k::Settings, std::string(k::ReaderIdx), values.ReaderIdx);
    file.WriteString(k::Settings, k::RemoteReader, values.RemoteReader ? "1" : "0");
    file.WriteString(k::Settings, k::RemoteIP, values.RemoteIP);
    file.WriteString(k::Settings, k::RemotePort, values.RemotePort);
    file.WriteString(k::Settings, k::SriptFile, values.SriptFile ? "1" : "0");
    file.WriteString(k::Settings, k::SriptSet, values.SriptSet ? "1" : "0");
    file.WriteString(k::Settings, k::SriptFileName, values.SriptFileName);
    file.WriteString(k::Settings, k::ExplainAnswers, values.ExplainAnswers ? "1" : "0");
    bool tlsSection = false;
    // The entries are not used here. The call only reports through tlsSection whether the section
    // is already in the file.
    file.Entries(k::RemoteTls, tlsSection);
    if (tlsSection || values.Tls || !values.TlsCaFile.empty() || !values.TlsCertFile.empty() ||
        !values.TlsKeyFile.empty()) {
        file.WriteString(k::RemoteTls, k::TlsEnabled, values.Tls ? "1" : "0");
        file.WriteString(k::RemoteTls, k::TlsCaFile, values.TlsCaFile);
        file.WriteString(k::RemoteTls, k::TlsCertFile, values.TlsCertFile);
        file.WriteString(k::RemoteTls, k::TlsKeyFile, values.TlsKeyFile);
    }

    // A folder that cannot be created is not reported here. Save then fails and reports the reason
    // through error.
    std::error_code ec;
    const auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, ec);
    return file.Save(path, error);
}

} // namespace quillon
