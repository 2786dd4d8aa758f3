// The daemon as a program: settings file, port names, allowed-client lists, command line, the systemd
// unit, and a clean stop of the real binary on SIGTERM and SIGINT.
#include "IniFile.h"
#include "Main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string instead
// of an error, so a comparison against expected text then fails on content.
std::string ReadText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces any existing content in binary mode. The temporary stream flushes and closes at the end
// of the statement, and write failures are not reported.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own freshly named directory under the system temporary directory, and
// deletes the directory with everything in it when the test ends, so tests never see each other's
// files.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp overwrites the trailing six X characters in place, which is why the pattern is
        // kept in a mutable string and passed through data().
        std::string pattern = (fs::temp_directory_path() / "dunmere-test-XXXXXX").string();
        Path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    fs::path Path;
};

// With no file present, reading must succeed with port 2007 and no warnings. It must leave the
// listen address and client list empty, and create the file holding only the section header and
// that port line.
TEST(SettingsFile, FirstStartStoresTheDefaultPort)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
    EXPECT_EQ(settings.Port, 2007);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(ReadText(ini), "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=2007\n");
    EXPECT_TRUE(settings.ListenAddress.empty());
    EXPECT_TRUE(settings.AllowedClients.Empty());
}

// Section and key names match without regard to case, and spaces around keys and values are
// trimmed. The comment line is skipped, and PortNumber=1 under another section does not override
// the daemon's value. A file that already names a port must stay byte for byte as written.
TEST(SettingsFile, StoredPortIsUsedAndTheFileLeftAlone)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    const std::string text =
        "; the network reader\n[\\software\\veltrane\\networkreader]\n  portnumber = 4000 \n"
        "ListenAddress=127.0.0.1\nAllowedClients=10.1.0.0/16, 192.0.2.9\n\n[Other]\nPortNumber=1\n";
    WriteText(ini, text);
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
    EXPECT_EQ(settings.Port, 4000);
    EXPECT_EQ(settings.ListenAddress, "127.0.0.1");
    EXPECT_TRUE(settings.AllowedClients.Allows(0x0A01FFFF));
    EXPECT_FALSE(settings.AllowedClients.Allows(0x0A020001));
    EXPECT_EQ(ReadText(ini), text);
}

// An empty PortNumber is filled with the default in place. The comment, the other empty key, the
// blank line and the other section keep their text and order, so only that one line differs.
TEST(SettingsFile, EmptyPortIsFilledInAndOtherLinesKept)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    WriteText(ini, "# keep me\n[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=\nListenAddress=\n\n[Other]\nx=1\n");
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
    EXPECT_EQ(settings.Port, 2007);
    EXPECT_EQ(ReadText(ini),
              "# keep me\n[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=2007\nListenAddress=\n\n[Other]\nx=1\n");
}

// The settings path is a relative symbolic link. Filling in the default must write through to the
// target rather than replace the link with a regular file, and must leave nothing else in the
// target's folder.
TEST(SettingsFile, WriteBackThroughALinkKeepsTheLink)
{
    TempDir dir;
    fs::create_directory(dir.Path / "shared");
    const fs::path target = dir.Path / "shared" / "dunmere.ini";
    const fs::path ini = dir.Path / "dunmere.ini";
    WriteText(target, "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=\n");
    fs::create_symlink(fs::path("shared") / "dunmere.ini", ini);
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(fs::is_symlink(ini));
    EXPECT_EQ(ReadText(target), "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=2007\n");
    // Exactly one entry in the shared folder means no temporary or backup file was left beside the
    // target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path / "shared"), fs::directory_iterator()), 1);
}

// A settings file that can be neither read nor created still lets the start go on with the default
// port, and yields exactly one warning instead of an error.
TEST(SettingsFile, FailedWriteBackOnlyWarns)
{
    TempDir dir;
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    // A folder that does not exist: the file can be neither read nor created, whoever runs the test.
    EXPECT_TRUE(ReadSettings((dir.Path / "missing" / "dunmere.ini").string(), settings, warnings, error)) << error;
    EXPECT_EQ(settings.Port, 2007);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("cannot write"));
}

// A Save that cannot write its whole text must report failure, leave the original content
// untouched and leave no extra file in the directory.
TEST(SettingsFile, FailedSaveKeepsTheOldFileWhole)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    const std::string original = "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=4000\n";
    WriteText(ini, original);
    // A child process whose files may not grow past 16 bytes: the new text cannot be written in full.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process.
        // Ignored, it makes the write fail with an error instead, so Save gets to report the
        // failure.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 16 bytes, already less than the original text, so no
        // version of the new text can fit.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        TIniFile file;
        std::string error;
        file.Load(ini.string(), error);
        file.WriteString("\\SOFTWARE\\Veltrane\\NetworkReader", "ListenAddress", "127.0.0.1");
        // The exit code is inverted so that 0 means Save failed, which is the outcome the parent
        // requires. _exit skips the exit handlers the child inherited from the test process.
        _exit(file.Save(ini.string(), error) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save should have failed";
    EXPECT_EQ(ReadText(ini), original);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path), fs::directory_iterator()), 1) << "a temporary was left";
}

// Two threads each save different content to the same path 50 times. Every save must succeed, and
// the final file must be one whole version: 2000 lines of "first=1" plus a newline give 16000
// bytes, and 3000 lines of "second=2" plus a newline give 27000. Any interleaving would give
// another size.
TEST(SettingsFile, SavesAtTheSameTimeEachLeaveAWholeFile)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    TIniFile first;
    TIniFile second;
    first.Lines.assign(2000, "first=1");
    second.Lines.assign(3000, "second=2");
    std::atomic<int> failures{0};
    // Each call gets its own error string, and the shared counter is atomic because both threads
    // increment it.
    const auto saveMany = [&](const TIniFile& file) {
        for (int i = 0; i < 50; ++i) {
            std::string error;
            if (!file.Save(ini.string(), error))
                ++failures;
        }
    };
    // std::cref hands each thread a reference to its TIniFile instead of a copy.
    std::thread a(saveMany, std::cref(first));
    std::thread b(saveMany, std::cref(second));
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string text = ReadText(ini);
    EXPECT_TRUE(text.size() == 2000 * 8 || text.size() == 3000 * 9) << text.size() << " bytes";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path), fs::directory_iterator()), 1) << "a temporary was left";
}

// The directory itself is passed as the settings path. It exists but cannot be read as a file, so
// reading must fail with "cannot read" instead of falling back to defaults.
TEST(SettingsFile, UnreadableFileIsAnError)
{
    TempDir dir;
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(ReadSettings(dir.Path.string(), settings, warnings, error));
    EXPECT_THAT(error, ::testing::HasSubstr("cannot read"));
}

// One refused-setting case: the suffix for the test name, the line or lines placed under the
// section, and a fragment the error message must contain.
struct TBadSetting
{
    const char* Name;
    const char* Line;
    const char* Message;
};

class BadSettingTest : public ::testing::TestWithParam<TBadSetting>
{
};

// Every case puts its line under the daemon's section. Reading must fail, and the error must name
// both the file's path and the problem, so an administrator can find the bad value.
TEST_P(BadSettingTest, IsRefusedWithTheFileAndValueNamed)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    // Line carries the bad setting; in the MissingKeyFile case it holds two lines joined by an
    // embedded newline.
    WriteText(ini, std::string("[\\SOFTWARE\\Veltrane\\NetworkReader]\n") + GetParam().Line + "\n");
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(ReadSettings(ini.string(), settings, warnings, error));
    EXPECT_THAT(error, ::testing::HasSubstr(ini.string()));
    EXPECT_THAT(error, ::testing::HasSubstr(GetParam().Message));
}

// Expected refusals: ports outside 1 to 65535 or not resolvable, listen addresses that are host
// names, prefixes longer than the address family allows, a key without its certificate, a client
// CA without TLS, and Workers and GracePeriod values outside their ranges or carrying units. A
// line with no '=' is reported as an unknown key whose name is the whole line. The misspelt-key
// case checks the full list of known keys in the message.
const TBadSetting BAD_SETTINGS[] = {
    {"PortZero", "PortNumber=0", "out of range"},
    {"PortTooLarge", "PortNumber=65536", "out of range"},
    {"PortUnknownName", "PortNumber=no-such-service", "neither a number nor a known TCP service name"},
    {"PortWithJunk", "PortNumber=20x7", "neither a number"},
    {"ListenAddressName", "ListenAddress=localhost", "not an IPv4 or IPv6 address"},
    {"AllowedClientsBadPrefix", "AllowedClients=10.0.0.0/33", "bad network prefix"},
    {"AllowedClientsBadAddress", "AllowedClients=10.0.0.1, 10.0.0", "not an IPv4 address or network"},
    {"AllowedClientsBadIpv6Prefix", "AllowedClients=2001:db8::/129", "bad network prefix"},
    {"MisspeltKey", "ListenAdress=127.0.0.1",
     "unknown key \"ListenAdress\" in [\\SOFTWARE\\Veltrane\\NetworkReader]; known keys: PortNumber, "
     "ListenAddress, AllowedClients, TlsCertificate, TlsKey, TlsClientCA, Workers"},
    {"LineWithoutValue", "ListenAddress 127.0.0.1", "unknown key \"ListenAddress 127.0.0.1\""},
    {"CertificateWithoutKey", "TlsCertificate=/etc/dunmere/service.pem", "go together"},
    {"ClientCaWithoutTls", "TlsClientCA=/etc/dunmere/ca.pem", "needs TLS"},
    {"MissingKeyFile", "TlsCertificate=/nonexistent/s.pem\nTlsKey=/nonexistent/s.key", "No such file"},
    {"WorkersZero", "Workers=0", "Workers \"0\" is not a number from 1 to 1024"},
    {"WorkersTooMany", "Workers=1025", "not a number from 1 to 1024"},
    {"WorkersNotANumber", "Workers=ten", "not a number from 1 to 1024"},
    {"GraceNegative", "GracePeriod=-1", "GracePeriod \"-1\" is not a number of seconds from 0 to 3600"},
    {"GraceTooLong", "GracePeriod=3601", "not a number of seconds from 0 to 3600"},
    {"GraceWithUnit", "GracePeriod=10s", "not a number of seconds"},
    {"GraceNotANumber", "GracePeriod=nan", "not a number of seconds"},
};

// The lambda turns each case's Name into the test name suffix; gtest requires these suffixes to be
// unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, BadSettingTest, ::testing::ValuesIn(BAD_SETTINGS),
                         [](const auto& c) { return std::string(c.param.Name); });

// A file whose section name only resembles the daemon's is refused instead of having a default
// section added. The error must name the section it looked for, contain the text "PortNumber,
// ListenAddress", and leave the file as written.
TEST(SettingsFile, FileWithoutTheDaemonsSectionStopsTheStart)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    const std::string text = "[NetworkReader]\nPortNumber=2007\nListenAddress=127.0.0.1\n";
    WriteText(ini, text);
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(ReadSettings(ini.string(), settings, warnings, error));
    EXPECT_THAT(error, ::testing::HasSubstr("no section [\\SOFTWARE\\Veltrane\\NetworkReader]"));
    EXPECT_THAT(error, ::testing::HasSubstr("PortNumber, ListenAddress"));
    EXPECT_EQ(ReadText(ini), text) << "a refused file is not written to";
}

// Only the key file exists; the certificate and CA paths point at files that are never created.
// Key modes that give group or others any read access are refused with a chmod 600 hint, and
// owner-only read and write is accepted.
TEST(SettingsFile, TlsKeyOthersCanReadIsRefusedAndAPrivateOneAccepted)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    const fs::path key = dir.Path / "service.key";
    WriteText(key, "not read before the mode is checked");
    WriteText(ini, "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=2007\nTlsCertificate=" +
                       (dir.Path / "service.pem").string() + "\nTlsKey=" + key.string() +
                       "\nTlsClientCA=" + (dir.Path / "ca.pem").string() + "\n");
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    // The first mode lets everybody read and the second lets the group read; both must produce the
    // same refusal.
    for (const fs::perms mode : {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                                 fs::perms::owner_read | fs::perms::group_read}) {
        fs::permissions(key, mode);
        EXPECT_FALSE(ReadSettings(ini.string(), settings, warnings, error));
        EXPECT_THAT(error, ::testing::HasSubstr("is open to other users than its owner"));
        EXPECT_THAT(error, ::testing::HasSubstr("chmod 600 " + key.string()));
    }
    // Mode 0600: only the owner may read or write, so reading must now succeed and keep the key
    // and CA paths as given.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
    EXPECT_EQ(settings.Tls.Key, key.string());
    EXPECT_EQ(settings.Tls.ClientCA, (dir.Path / "ca.pem").string());
}

// The form systemd gives a unit's credentials: mode 0400 plus a read entry for the unit's user, whose mask
// shows as the group bits. An entry for this program's user is fine; one for anybody else is not.
TEST(SettingsFile, TlsKeyAclIsJudgedByItsEntries)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    const fs::path key = dir.Path / "service.key";
    WriteText(key, "key");
    fs::permissions(key, fs::perms::owner_read);
    WriteText(ini, "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=2007\nTlsCertificate=s.pem\nTlsKey=" +
                       key.string() + "\n");
    // Writes an access ACL in its extended-attribute form: a 4-byte header value of 2, then five
    // 8-byte entries, each holding a 2-byte tag, 2-byte permission bits and a 4-byte id. The
    // second entry carries namedUser as its id. The lambda returns false where the filesystem
    // refuses the attribute.
    const auto setAcl = [&key](uint32_t namedUser) {
        std::string acl;
        // Appends the low bytes of value to the buffer, least significant byte first.
        const auto put = [&acl](uint32_t value, int bytes) {
            for (int i = 0; i < bytes; ++i)
                acl += static_cast<char>((value >> (8 * i)) & 0xFF);
        };
        put(2, 4);
        const uint32_t entries[][3] = {{0x01, 4, 0xFFFFFFFF},
                                       {0x02, 4, namedUser},
                                       {0x04, 0, 0xFFFFFFFF},
                                       {0x10, 4, 0xFFFFFFFF},
                                       {0x20, 0, 0xFFFFFFFF}};
        for (const auto& entry : entries) {
            put(entry[0], 2);
            put(entry[1], 2);
            put(entry[2], 4);
        }
        return ::setxattr(key.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    };
    // A named entry for the running effective user must be accepted. If the first ACL cannot be
    // set at all, the filesystem lacks ACL support and the test is skipped.
    if (!setAcl(::geteuid()))
        GTEST_SKIP() << "no ACLs on " << dir.Path;
    TDMSettings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
    // The same ACL naming a different user id, the effective id plus 1, must be refused, and the
    // error must name that id.
    ASSERT_TRUE(setAcl(::geteuid() + 1));
    EXPECT_FALSE(ReadSettings(ini.string(), settings, warnings, error));
    EXPECT_THAT(error, ::testing::HasSubstr("an ACL entry for user " + std::to_string(::geteuid() + 1)));
}

TEST(SettingsFile, OpenDoorIsSaidUnlessLoopbackOrClientCertificates)
{
    struct TCase
    {
        const char* Listen;
        bool Tls;
        bool ClientCa;
        // An empty string here means no warning is expected.
        const char* Warning; // empty: none
    };
    const TCase cases[] = {
        {"", false, false, "serving readers without authentication on 0.0.0.0:2007"},
        {"::", false, false, "serving readers without authentication on [::]:2007"},
        {"192.0.2.4", true, false, "without client certificates, on 192.0.2.4:2007"},
        {"127.0.0.1", false, false, ""},
        {"::1", false, false, ""},
        {"0.0.0.0", true, true, ""},
    };
    for (const TCase& c : cases) {
        TDMSettings settings;
        settings.ListenAddress = c.Listen;
        if (c.Tls) {
            settings.Tls.Certificate = "s.pem";
            settings.Tls.Key = "s.key";
        }
        if (c.ClientCa)
            settings.Tls.ClientCA = "ca.pem";
        const std::string warning = ExposureWarning(settings, 2007);
        // Checking the first character tells the empty expectation apart from a fragment to search
        // for.
        if (*c.Warning == '\0')
            EXPECT_EQ(warning, "") << c.Listen;
        else
            EXPECT_THAT(warning, ::testing::HasSubstr(c.Warning)) << c.Listen;
    }
}

// Workers that is absent or empty falls back to the default, and the key matches in any case, as
// with "workers=64".
TEST(SettingsFile, WorkersSetTheConnectionsServedAtOnce)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    for (const auto& [line, expected] : {std::pair{"PortNumber=2007\n", dunmere::DEFAULT_MAX_WORKERS},
                                         std::pair{"PortNumber=2007\nWorkers=\n", dunmere::DEFAULT_MAX_WORKERS},
                                         std::pair{"PortNumber=2007\nworkers=64\n", 64}}) {
        WriteText(ini, std::string("[\\SOFTWARE\\Veltrane\\NetworkReader]\n") + line);
        TDMSettings settings;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
        EXPECT_EQ(settings.MaxWorkers, expected) << line;
    }
}

TEST(SettingsFile, GracePeriodIsInSecondsWithTheIdleLimitByDefault)
{
    TempDir dir;
    const fs::path ini = dir.Path / "dunmere.ini";
    EXPECT_LE(dunmere::DEFAULT_GRACE_MS, 10000);
    for (const auto& [line, expected] :
         {std::pair{"PortNumber=2007\n", dunmere::DEFAULT_GRACE_MS},
          std::pair{"PortNumber=2007\nGracePeriod=\n", dunmere::DEFAULT_GRACE_MS},
          std::pair{"PortNumber=2007\nGracePeriod=0\n", 0}, std::pair{"PortNumber=2007\ngraceperiod=0.25\n", 250},
          std::pair{"PortNumber=2007\nGracePeriod=300\n", 300000}}) {
        WriteText(ini, std::string("[\\SOFTWARE\\Veltrane\\NetworkReader]\n") + line);
        TDMSettings settings;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(ReadSettings(ini.string(), settings, warnings, error)) << error;
        EXPECT_EQ(settings.GraceMs, expected) << line;
    }
}

// A non-numeric port is looked up by TCP service name, so "http" resolves to 80 through the system
// services database. 65535 is accepted as the highest port.
TEST(PortText, ServiceNamesResolveThroughTheServicesDatabase)
{
    uint16_t port = 0;
    std::string error;
    ASSERT_TRUE(ResolvePort("http", port, error)) << error;
    EXPECT_EQ(port, 80);
    ASSERT_TRUE(ResolvePort("65535", port, error)) << error;
    EXPECT_EQ(port, 65535);
}

TEST(AddressFilter, MatchesAddressesAndNetworks)
{
    TAddressFilter filter;
    std::string error;
    ASSERT_TRUE(filter.Parse(" 192.0.2.7,10.0.0.0/8\t172.16.5.9/12 ", error)) << error;
    // Converts dotted text to the host-order value the IPv4 overload of Allows expects.
    const auto allows = [&](const char* dotted) {
        in_addr address{};
        inet_pton(AF_INET, dotted, &address);
        return filter.Allows(ntohl(address.s_addr));
    };
    EXPECT_TRUE(allows("192.0.2.7"));
    EXPECT_FALSE(allows("192.0.2.8"));
    EXPECT_TRUE(allows("10.255.0.1"));
    EXPECT_TRUE(allows("172.31.255.255"));
    EXPECT_FALSE(allows("172.32.0.0"));
    EXPECT_FALSE(allows("127.0.0.1"));

    ASSERT_TRUE(filter.Parse("0.0.0.0/0", error));
    EXPECT_TRUE(allows("127.0.0.1"));

    // IPv6 networks, and IPv4 entries matching clients that reach a dual-stack listener.
    ASSERT_TRUE(filter.Parse("2001:db8:10::/44, ::1, 192.0.2.0/24", error)) << error;
    // The IPv6 overload takes the address in network byte order, as inet_pton produces it.
    const auto allows6 = [&](const char* text) {
        in6_addr address{};
        inet_pton(AF_INET6, text, &address);
        return filter.Allows(address);
    };
    // A /44 fixes the top 12 bits of the third group, so 2001:db8:10::/44 covers third groups 0x10
    // to 0x1f. 2001:db8:1f:ffff::1 falls inside and 2001:db8:20::1 falls outside.
    EXPECT_TRUE(allows6("2001:db8:1f:ffff::1"));
    EXPECT_FALSE(allows6("2001:db8:20::1"));
    EXPECT_TRUE(allows6("::1"));
    EXPECT_FALSE(allows6("::2"));
    EXPECT_TRUE(allows6("::ffff:192.0.2.200"));
    EXPECT_FALSE(allows6("::ffff:192.0.3.1"));
    EXPECT_FALSE(allows6("::c000:201")) << "an IPv4-compatible address is not the IPv4 client";
    EXPECT_TRUE(allows("192.0.2.9"));
    // An empty prefix length is refused, and the refused text must not replace the list that was
    // accepted before it.
    EXPECT_FALSE(filter.Parse("10.0.0.0/", error));
    EXPECT_TRUE(allows6("2001:db8:1f::1")) << "a failed parse leaves the filter as it was";
}

// One command-line case: the arguments, whether they are accepted, and the expected flags and
// config path.
struct TCommandCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    bool Valid;
    bool Install;
    bool Uninstall;
    bool Silent;
    bool Verbose;
    const char* Config;
};

class CommandLineTest : public ::testing::TestWithParam<TCommandCase>
{
};

TEST_P(CommandLineTest, Parses)
{
    const TCommandCase& c = GetParam();
    TCommandLine commandLine;
    std::string error;
    ASSERT_EQ(ParseCommandLine(c.Arguments, commandLine, error), c.Valid) << error;
    // For refused arguments the flags are left unchecked, since only the refusal is required.
    if (!c.Valid)
        return;
    EXPECT_EQ(commandLine.Install, c.Install);
    EXPECT_EQ(commandLine.Uninstall, c.Uninstall);
    EXPECT_EQ(commandLine.Silent, c.Silent);
    EXPECT_EQ(commandLine.Verbose, c.Verbose);
    EXPECT_EQ(commandLine.ConfigPath, c.Config);
}

// Switches take a '/' or '-' prefix and match in any case. --config takes its path as the next
// argument or after '=', and the config path defaults when --config is absent. A switch with no
// prefix, an unknown switch, --config with no path, and install together with uninstall are all
// refused.
const TCommandCase COMMAND_CASES[] = {
    {"Nothing", {}, true, false, false, false, false, "/etc/dunmere.ini"},
    {"SlashInstallSilent", {"/INSTALL", "/silent"}, true, true, false, true, false, "/etc/dunmere.ini"},
    {"DashUninstallMixedCase", {"-UnInstall", "-SILENT"}, true, false, true, true, false, "/etc/dunmere.ini"},
    {"ConfigAndVerbose", {"--config", "/tmp/d.ini", "-v"}, true, false, false, false, true, "/tmp/d.ini"},
    {"ConfigWithEquals", {"--config=/tmp/e.ini", "--verbose"}, true, false, false, false, true, "/tmp/e.ini"},
    {"ConfigWithoutPath", {"--config"}, false, false, false, false, false, ""},
    {"SwitchWithoutPrefix", {"INSTALL"}, false, false, false, false, false, ""},
    {"UnknownSwitch", {"/START"}, false, false, false, false, false, ""},
    {"InstallAndUninstall", {"/install", "/uninstall"}, false, false, false, false, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& c) { return std::string(c.param.Name); });

// The unit file at the path given by DUNMERE_UNIT_FILE must equal the unit text generated from
// default-constructed install settings, so the two cannot drift apart.
TEST(SystemdUnit, RepositoryFileIsTheInstalledDefault)
{
    EXPECT_EQ(ReadText(DUNMERE_UNIT_FILE), UnitText({}));
}

// RunSystemctl is off so that only the file is written. The executable path containing a space is
// quoted, and the % in the config path is doubled, since systemd treats % as the start of a
// specifier. A second uninstall must fail with "not installed".
TEST(SystemdUnit, InstallWritesAndUninstallRemovesTheUnit)
{
    TempDir dir;
    TUnitInstall install;
    install.UnitDir = dir.Path.string();
    install.Executable = "/opt/card tools/dunmere";
    install.ConfigPath = "/etc/dunmere/100%.ini";
    install.RunSystemctl = false;
    std::string error;
    ASSERT_TRUE(InstallUnit(install, error)) << error;
    const std::string unit = ReadText(dir.Path / "dunmere.service");
    EXPECT_THAT(unit, ::testing::HasSubstr("ExecStart=\"/opt/card tools/dunmere\" --config /etc/dunmere/100%%.ini\n"));
    EXPECT_THAT(unit, ::testing::HasSubstr("Description=Network SmartCard Reader\n"));

    ASSERT_TRUE(UninstallUnit(install, error)) << error;
    EXPECT_FALSE(fs::exists(dir.Path / "dunmere.service"));
    EXPECT_FALSE(UninstallUnit(install, error));
    EXPECT_THAT(error, ::testing::HasSubstr("not installed"));
}

// When the packaged unit file exists, installing must fail and must not write a unit of its own
// into the unit directory.
TEST(SystemdUnit, InstallBesideThePackagedUnitChangesNothing)
{
    TempDir dir;
    const fs::path packaged = dir.Path / "lib" / "dunmere.service";
    fs::create_directory(dir.Path / "lib");
    WriteText(packaged, "[Unit]\n");
    TUnitInstall install;
    install.UnitDir = dir.Path.string();
    install.PackagedUnit = packaged.string();
    install.RunSystemctl = false;
    std::string error;
    EXPECT_FALSE(InstallUnit(install, error));
    EXPECT_THAT(error,
                ::testing::HasSubstr("the package's unit " + packaged.string() + " is installed; nothing changed"));
    EXPECT_FALSE(fs::exists(dir.Path / "dunmere.service"));
}

// A systemctl that fails on "enable": the unit written before is taken back, an older one restored.
TEST(SystemdUnit, FailedEnableTakesTheUnitBack)
{
    // A script named systemctl, placed first on PATH, logs the arguments of each call to a file
    // and fails only on "enable".
    TempDir dir;
    const fs::path bin = dir.Path / "bin";
    fs::create_directory(bin);
    WriteText(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (dir.Path / "calls").string() +
                                     "\"\n[ \"$1\" = enable ] && exit 1\nexit 0\n");
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    // The old PATH is saved here and put back after the installs. getenv is called twice, because
    // a null result cannot be used to build a string.
    const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

    TUnitInstall install;
    install.UnitDir = dir.Path.string();
    // PackagedUnit points at a path that does not exist, so the refusal beside a packaged unit
    // does not apply.
    install.PackagedUnit = (dir.Path / "none").string();
    std::string error;
    EXPECT_FALSE(InstallUnit(install, error));
    EXPECT_THAT(error, ::testing::HasSubstr("the unit was taken back"));
    EXPECT_FALSE(fs::exists(dir.Path / "dunmere.service"));

    // In the second round a unit file already exists; after the failed enable it must hold the
    // administrator's text again, not the generated one.
    WriteText(dir.Path / "dunmere.service", "# the administrator's own\n");
    EXPECT_FALSE(InstallUnit(install, error));
    EXPECT_EQ(ReadText(dir.Path / "dunmere.service"), "# the administrator's own\n");
    ::setenv("PATH", path.c_str(), 1);
    // Each install attempt is expected to call daemon-reload, then enable, then daemon-reload
    // again once the unit is taken back. The two attempts repeat that sequence.
    EXPECT_EQ(ReadText(dir.Path / "calls"), "daemon-reload\nenable dunmere.service\ndaemon-reload\n"
                                            "daemon-reload\nenable dunmere.service\ndaemon-reload\n");
}

// The real program: starts, listens on the configured port, and ends with status 0 on either stop signal.
class ProgramStopTest : public ::testing::TestWithParam<int>
{
};

// Runs the built program as a child, waits until its port accepts connections, sends the stop
// signal, and requires a normal exit with status 0 within 3 seconds.
TEST_P(ProgramStopTest, StopsCleanlyOnSignal)
{
    TempDir dir;
    // Take a free port from the system, then hand it to the daemon.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const fs::path ini = dir.Path / "d.ini";
    WriteText(ini, "[\\SOFTWARE\\Veltrane\\NetworkReader]\nPortNumber=" + std::to_string(ntohs(address.sin_port)) +
                       "\nListenAddress=127.0.0.1\n");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child replaces itself with the program. Exit code 127 marks an exec that failed, which
    // the parent then sees as a nonzero status.
    if (child == 0) {
        ::execl(DUNMERE_PROGRAM, DUNMERE_PROGRAM, "--config", ini.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool listening = false;
    // Tries to connect up to 200 times, 10 ms apart, about 2 seconds in all. A successful connect
    // to the chosen port shows that the daemon has started listening.
    for (int i = 0; i < 200 && !listening; ++i) {
        std::this_thread::sleep_for(10ms);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        listening = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(client);
    }
    EXPECT_TRUE(listening);
    ::kill(child, GetParam());
    int status = 0;
    // Polls with WNOHANG for up to 300 rounds of 10 ms, the 3 seconds named in the failure
    // message.
    for (int i = 0; i < 300 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // A child already reaped in the loop makes this call return -1, not 0, so the status saved in
    // the loop stands. A child still running is killed and reaped before the test fails, so it is
    // not left behind.
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the daemon did not stop within 3 s";
    }
    // The exit must be a normal one with status 0; being ended by the signal itself would fail
    // WIFEXITED.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs the stop test once for each signal and names each instance after its signal.
INSTANTIATE_TEST_SUITE_P(Signals, ProgramStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& c) { return std::string(c.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

} // namespace
} // namespace quillon
