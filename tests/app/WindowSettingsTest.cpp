// The window's settings file and the script texts between bytes and the editor.
#include "WindowSettings.h"
#include "ScriptEditor.h"
#include "ScriptFileText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Per-test scratch folder under the system temp directory. It is named by process id and test
// name, so two test processes or two tests never share one. It is emptied on construction and
// removed on destruction.
struct TScratch
{
    TScratch()
    {
        Path = fs::temp_directory_path() / ("quillon-settings-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run with the same process id and test name, so every
        // test starts from an empty folder.
        fs::remove_all(Path);
        fs::create_directories(Path);
    }
    ~TScratch() { fs::remove_all(Path); }
    fs::path Path;
};

// Reads the whole file in binary mode, so line breaks are compared byte for byte with no newline
// translation.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One parse case: the setting text and the value it must give. std::nullopt means the text must be
// rejected.
struct TIntegerCase
{
    const char* Text;
    std::optional<int32_t> Value;
};

TEST(WindowSettings, IntegersAreDecimalOrZeroXHexAndNothingElse)
{
    // Accepted forms are decimal with an optional sign, and a 0x or 0X prefix followed by hex
    // digits in either letter case. 0xFFFFFFFF reads as -1 because it fills all 32 bits. Rejected
    // are the empty text, trailing junk, a bare prefix, hex without the prefix, and a decimal too
    // large for 32 bits.
    const TIntegerCase cases[] = {
        {"31", 31},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-2", -2},
        {"+7", 7},
        {"0xFFFFFFFF", -1},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"0x", std::nullopt},
        {"1F", std::nullopt},
        {"99999999999", std::nullopt},
    };
    // Each failure message names the text that failed.
    for (const auto& c : cases)
        EXPECT_EQ(ParseSettingInteger(c.Text), c.Value) << c.Text;
}

// With the 600 by 500 default size, 1920 gives (1920-600)/2 = 660 and 1080 gives (1080-500)/2 =
// 290. A 500-pixel screen gives -100/2 = -50, so a left edge may be negative.
TEST(WindowSettings, DefaultPositionCentresAndHalvesTowardZero)
{
    EXPECT_EQ(DefaultWindowLeft(1920), 660);
    EXPECT_EQ(DefaultWindowTop(1080), 290);
    EXPECT_EQ(DefaultWindowLeft(500), -50);
    EXPECT_EQ(DefaultWindowLeft(599), 0); // -1 / 2 truncates toward zero
    // The local computer name must fit in ComputerNameLength.
    EXPECT_LE(LocalComputerName().size(), ComputerNameLength);
}

// A missing file is not an error: the read succeeds and every value takes its default, with the
// position centred on the given screen size.
TEST(WindowSettings, MissingFileGivesDefaultsAndBadValuesFallBack)
{
    TScratch dir;
    const auto ini = dir.Path / "quillon.ini";
    TWindowSettingsValues values;
    std::string error;
    // "PC" is the computer name that prefixes the [Position] keys.
    ASSERT_TRUE(ReadWindowSettings(ini.string(), "PC", 1920, 1080, values, error));
    EXPECT_EQ(values.Left, 660);
    EXPECT_EQ(values.Top, 290);
    EXPECT_EQ(values.Width, 600);
    EXPECT_EQ(values.PanelTop, 300);
    // A fresh window reaches a fresh reader daemon.
    EXPECT_EQ(values.RemotePort, "2007");
    EXPECT_TRUE(values.SriptSet);
    EXPECT_TRUE(values.ExplainAnswers); // the window explains answers until the user says otherwise

    // The same values object is read into again. Every key the file lacks or cannot parse gets its
    // default, not the value from the first read.
    std::ofstream(ini) << "[Settings]\nReaderIdx=0x1F\nRemoteReader=2\nSriptSet=no\nRemotePort=1234\nExplainAnswers=0\n"
                          "[Position]\nPC.Width=wide\n";
    ASSERT_TRUE(ReadWindowSettings(ini.string(), "PC", 1920, 1080, values, error));
    EXPECT_EQ(values.ReaderIdx, 31);
    // RemoteReader=2 reads as true, so a number other than 1 still switches the remote reader on.
    EXPECT_TRUE(values.RemoteReader);
    EXPECT_TRUE(values.SriptSet); // not a number: the default
    EXPECT_EQ(values.Width, 600);
    EXPECT_EQ(values.RemotePort, "1234"); // a stored port keeps its value
    EXPECT_FALSE(values.ExplainAnswers);
}

// Writing edits the file in place. Comments, blank lines, other computers' keys and unknown keys
// such as Colour stay where they were. Existing keys are rewritten in place, and missing keys are
// added at the end of their section in a fixed order.
TEST(WindowSettings, WritingKeepsEveryOtherLineAndAddsKeysInOrder)
{
    TScratch dir;
    // The file sits in a nested folder so the write goes to the given path, not to the current
    // folder.
    const auto ini = dir.Path / "sub" / "quillon.ini";
    fs::create_directories(ini.parent_path());
    std::ofstream(ini)
        << "; kept as written\n[Position]\nOTHER.Left=5\n\n[Settings]\nRemoteIP = 10.0.0.9\nColour=blue\n";
    TWindowSettingsValues values;
    values.Left = -50;
    values.ReaderIdx = -1;
    values.RemoteIP = "192.168.1.20";
    values.RemotePort = "1234";
    values.SriptFileName = "/home/me/a.cmd";
    std::string error;
    ASSERT_TRUE(WriteWindowSettings(ini.string(), "LAB-7", values, error)) << error;
    EXPECT_EQ(ReadText(ini), "; kept as written\n"
                             "[Position]\n"
                             "OTHER.Left=5\n"
                             "LAB-7.Left=-50\n"
                             "LAB-7.Top=0\n"
                             "LAB-7.Width=600\n"
                             "LAB-7.Height=500\n"
                             "LAB-7.PanelLeft=200\n"
                             "LAB-7.PanelTop=300\n"
                             "\n"
                             "[Settings]\n"
                             "RemoteIP=192.168.1.20\n"
                             "Colour=blue\n"
                             "ReaderIdx=-1\n"
                             "RemoteReader=0\n"
                             "RemotePort=1234\n"
                             "SriptFile=0\n"
                             "SriptSet=1\n"
                             "SriptFileName=/home/me/a.cmd\n"
                             "ExplainAnswers=1\n");

    // A second computer on the same file gets its own geometry; the reader choices are shared.
    TWindowSettingsValues other;
    other.Left = 77;
    other.RemoteIP = "10.1.1.1";
    ASSERT_TRUE(WriteWindowSettings(ini.string(), "LAB-8", other, error)) << error;
    TWindowSettingsValues read;
    ASSERT_TRUE(ReadWindowSettings(ini.string(), "LAB-7", 1920, 1080, read, error));
    EXPECT_EQ(read.Left, -50);
    EXPECT_EQ(read.RemoteIP, "10.1.1.1");
    ASSERT_TRUE(ReadWindowSettings(ini.string(), "LAB-8", 1920, 1080, read, error));
    EXPECT_EQ(read.Left, 77);
}

// TLS choices live in a [RemoteTLS] section. Once that section exists, writing values with TLS off
// keeps it and writes Enabled=0 with empty file paths.
TEST(WindowSettings, TlsChoiceComesBackFromItsOwnSectionAndStaysOnceUsed)
{
    TScratch dir;
    const auto ini = dir.Path / "quillon.ini";
    TWindowSettingsValues values;
    values.Tls = true;
    values.TlsCaFile = "/etc/quillon/ca.pem";
    values.TlsCertFile = "/home/me/bench.pem";
    values.TlsKeyFile = "/home/me/bench.key";
    std::string error;
    ASSERT_TRUE(WriteWindowSettings(ini.string(), "LAB-7", values, error)) << error;
    TWindowSettingsValues read;
    ASSERT_TRUE(ReadWindowSettings(ini.string(), "LAB-7", 1920, 1080, read, error));
    EXPECT_TRUE(read.Tls);
    EXPECT_EQ(read.TlsCaFile, "/etc/quillon/ca.pem");
    EXPECT_EQ(read.TlsCertFile, "/home/me/bench.pem");
    EXPECT_EQ(read.TlsKeyFile, "/home/me/bench.key");

    // Switched off later, the section says so rather than keeping the old choice.
    ASSERT_TRUE(WriteWindowSettings(ini.string(), "LAB-7", TWindowSettingsValues{}, error)) << error;
    // Default values read back with TLS off and an empty CA path, not the paths written before.
    ASSERT_TRUE(ReadWindowSettings(ini.string(), "LAB-7", 1920, 1080, read, error));
    EXPECT_FALSE(read.Tls);
    EXPECT_EQ(read.TlsCaFile, "");
    // The section keeps its header, with Enabled=0 directly after it.
    EXPECT_NE(ReadText(ini).find("[RemoteTLS]\nEnabled=0\n"), std::string::npos);
}

TEST(WindowSettings, UnreadableFileIsNotReplaced)
{
    TScratch dir;
    // A folder where the file should be: it can be neither read nor replaced by a file of our keys alone.
    const auto ini = dir.Path / "quillon.ini";
    // A directory stands at the settings path, so the write must fail and leave the directory as
    // it was.
    fs::create_directories(ini);
    std::string error;
    // {} passes default-constructed values.
    EXPECT_FALSE(WriteWindowSettings(ini.string(), "PC", {}, error));
    EXPECT_TRUE(fs::is_directory(ini));
}

// One file case: its bytes, the encoding and line break that must be detected, and the editor
// text, in which every break is '\n'.
struct TFileCase
{
    const char* Name;
    QByteArray Bytes;
    ui::TScriptFileFormat::TEncoding Encoding;
    ui::TScriptFileFormat::TLineBreak Break;
    QString Text;
};

TEST(ScriptFileText, FilesRoundTripByteForByte)
{
    using E = ui::TScriptFileFormat::TEncoding;
    using B = ui::TScriptFileFormat::TLineBreak;
    // Byte-order marks EF BB BF, FF FE and FE FF select UTF-8, UTF-16LE and UTF-16BE. Unmarked
    // files are told apart by their bytes. The two UTF-16 literals pass an explicit length (10 and
    // 8) because their embedded zero bytes would otherwise end the literal.
    const TFileCase cases[] = {
        {"utf8-mark-crlf",
         QByteArray("\xEF\xBB\xBF"
                    "00A4 ; \xC3\xA9t\xC3\xA9\r\n.power_on\r\n"),
         E::Utf8Bom, B::CrLf, QString::fromUtf8("00A4 ; \xC3\xA9t\xC3\xA9\n.power_on\n")},
        {"utf16le-lf",
         QByteArray("\xFF\xFE"
                    "0\0"
                    "0\0"
                    "\n\0"
                    "\xE9\0",
                    10),
         E::Utf16LE, B::Lf, QString::fromUtf8("00\n\xC3\xA9")},
        {"utf16be-cr",
         QByteArray("\xFE\xFF"
                    "\0"
                    "A"
                    "\0\r"
                    "\0B",
                    8),
         E::Utf16BE, B::Cr, QStringLiteral("A\nB")},
        {"latin1-no-mark", QByteArray("; caf\xE9\r\n00B0\r\n"), E::Latin1, B::CrLf,
         QString::fromLatin1("; caf\xE9\n00B0\n")},
        {"utf8-no-mark-lf", QByteArray("; \xE2\x82\xAC\n00B0"), E::Utf8, B::Lf,
         QString::fromUtf8("; \xE2\x82\xAC\n00B0")},
        {"no-break", QByteArray("00A4"), E::Utf8, B::CrLf, QStringLiteral("00A4")},
    };
    // A file with no break at all reports UTF-8 and CRLF.
    for (const auto& c : cases) {
        ui::TScriptFileFormat format;
        // The text comes back with every CRLF or CR turned into '\n'.
        const QString text = ui::DecodeScriptFile(c.Bytes, format);
        EXPECT_EQ(format.Encoding, c.Encoding) << c.Name;
        EXPECT_EQ(format.LineBreak, c.Break) << c.Name;
        EXPECT_EQ(text, c.Text) << c.Name;
        // Encoding the decoded text with the detected format must rebuild the exact original
        // bytes, mark included.
        EXPECT_EQ(ui::EncodeScriptFile(text, format), c.Bytes) << c.Name;
    }
}

TEST(ScriptFileText, RunsReadEightBitLinesAndRecordTextsKeepTheirBytes)
{
    // Run bytes drop a UTF-8 mark but keep CRLF. A UTF-16 file is narrowed to one byte per
    // character, so "0\0" "1\0" becomes "01".
    EXPECT_EQ(ui::ScriptBytesForRun(QByteArray("\xEF\xBB\xBF"
                                               "00A4\r\n")),
              "00A4\r\n");
    EXPECT_EQ(ui::ScriptBytesForRun(QByteArray("\xFF\xFE"
                                               "0\0"
                                               "1\0",
                                               6)),
              "01");
    const std::string latin1 = "caf\xE9";
    EXPECT_TRUE(ui::IsLatin1Text(latin1));
    // The bool chooses Latin-1 output, so a Latin-1 record text comes back as the same single byte
    // E9.
    EXPECT_EQ(ui::EncodeRecordText(ui::DecodeRecordText(latin1), true), latin1);
    const std::string utf8 = "caf\xC3\xA9";
    EXPECT_FALSE(ui::IsLatin1Text(utf8));
    // With false, the UTF-8 text keeps its two-byte C3 A9.
    EXPECT_EQ(ui::EncodeRecordText(ui::DecodeRecordText(utf8), false), utf8);
    // A Latin-1 text that gains a character Latin-1 cannot hold is written as UTF-8 rather than lost.
    EXPECT_EQ(ui::EncodeRecordText(QString::fromUtf8("\xE2\x82\xAC"), true), "\xE2\x82\xAC");
}

TEST(ScriptEditorGutter, DigitsFollowTheLineCountBetweenTwoAndTwelve)
{
    // The width is the digit count of the line count, but never below two. 0 to 99 give 2, 100
    // gives 3, and the largest int gives 10.
    const std::pair<int, int> cases[] = {{0, 2}, {5, 2}, {99, 2}, {100, 3}, {999, 3}, {1000, 4}, {2147483647, 10}};
    for (const auto& [lines, digits] : cases)
        EXPECT_EQ(ui::GutterDigits(lines), digits) << lines;
}

} // namespace
} // namespace quillon
