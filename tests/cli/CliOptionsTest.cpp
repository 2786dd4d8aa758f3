// Command-line parsing of quillon-cli: the accepted forms and the messages for what is wrong.
#include "CliOptions.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillon::cli {
namespace {

// Builds an argv-style vector from one line of text: the program name, then each word split at
// whitespace. No word can hold a space, so tests that need such a value insert it by hand (see the
// define test). An empty line yields the program name alone.
std::vector<std::string> Args(const std::string& line)
{
    // The first element takes the place of argv[0], so ParseCommandLine looks for options only
    // after it.
    std::vector<std::string> args{"quillon-cli"};
    std::istringstream in(line);
    // operator>> skips any run of whitespace and never yields an empty word.
    for (std::string word; in >> word;)
        args.push_back(word);
    return args;
}

// Covers each way a value can be given. "-r1" is a short option with its value attached,
// "--reader=Virtual" is a long option with an inline value, and "--report r.json" takes the next
// word. "-lq" bundles two flags. "--" ends option parsing, so "-b.txt" is taken as a script.
TEST(CliOptions, AcceptsShortLongInlineAndBundledForms)
{
    const auto r =
        ParseCommandLine(Args("-r1 --reader=Virtual -lq --log=a.log --report r.json --no-color a.txt -- -b.txt"));
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Options.Readers, (std::vector<std::string>{"1", "Virtual"})); // each -r is a reader of the run
    EXPECT_TRUE(r.Options.ListReaders);
    EXPECT_TRUE(r.Options.Quiet);
    EXPECT_TRUE(r.Options.NoColor);
    EXPECT_EQ(r.Options.LogFile, "a.log");
    EXPECT_EQ(r.Options.ReportFile, "r.json");
    // Scripts keep their command-line order, and a word after "--" counts as a file even when it
    // starts with '-'.
    EXPECT_EQ(r.Options.Scripts, (std::vector<std::string>{"a.txt", "-b.txt"}));
}

// -D and --define store a name in upper case with '%' added when missing, and a value in lower
// case with its spaces removed. For example, "%Data=0A 0B 0c" becomes {"%DATA", "0a0b0c"} and
// "kvn=30" becomes {"%KVN", "30"}. Defines keep their command-line order.
TEST(CliOptions, DefinesAreStoredAsDefineLinesWouldStoreThem)
{
    auto args = Args("-D %key=404142 --define kvn=30 s.txt");
    // These two inserts give ["quillon-cli", "-D", "%key=404142", "-D", "%Data=0A 0B 0c",
    // "--define", "kvn=30", "s.txt"]. That puts a value with spaces in one argument, which Args
    // cannot build.
    args.insert(args.begin() + 3, "-D");
    args.insert(args.begin() + 4, "%Data=0A 0B 0c");
    const auto r = ParseCommandLine(args);
    ASSERT_EQ(r.Error, "");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"%KEY", "404142"}, {"%DATA", "0a0b0c"}, {"%KVN", "30"}};
    EXPECT_EQ(r.Options.Defines, expected);
}

// ParseHostPort falls back to port 2007 when none is given and accepts IPv6 in brackets. A bare
// "::1" with several colons is taken as a host with no port. Port 0, a port above 65535, a port
// with non-digits, an empty host, an empty port and an unclosed bracket all fail.
TEST(CliOptions, RemoteHostAndPort)
{
    struct TCase
    {
        const char* Text;
        const char* Host;
        uint16_t Port;
        bool Ok;
    };
    const TCase cases[] = {
        {"reader-host", "reader-host", 2007, true},
        {"10.0.0.5:1234", "10.0.0.5", 1234, true},
        {"[::1]:2008", "::1", 2008, true},
        {"::1", "::1", 2007, true},
        {"host:0", "", 0, false},
        {"host:70000", "", 0, false},
        {"host:12ab", "", 0, false},
        {":2007", "", 0, false},
        {"host:", "", 0, false},
        {"[::1", "", 0, false},
    };
    for (const auto& c : cases) {
        std::string host;
        uint16_t port = 0;
        std::string error;
        // Streaming c.Text into the failure message shows which table row broke.
        EXPECT_EQ(ParseHostPort(c.Text, host, port, error), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(host, c.Host) << c.Text;
            EXPECT_EQ(port, c.Port) << c.Text;
        } else {
            EXPECT_NE(error, "") << c.Text;
        }
    }
}

TEST(CliOptions, TlsAddressAndFiles)
{
    auto r =
        ParseCommandLine(Args("--remote tls://[::1]:2443 --tls-ca ca.pem --tls-cert me.pem --tls-key me.key a.txt"));
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Options.RemoteHost, "::1");
    EXPECT_EQ(r.Options.RemotePort, 2443);
    EXPECT_TRUE(r.Options.RemoteTls.Enabled);
    EXPECT_EQ(r.Options.RemoteTls.CaFile, "ca.pem");
    EXPECT_EQ(r.Options.RemoteTls.CertFile, "me.pem");
    EXPECT_EQ(r.Options.RemoteTls.KeyFile, "me.key");

    r = ParseCommandLine(Args("--remote tls://lab a.txt"));
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Options.RemoteHost, "lab");
    EXPECT_EQ(r.Options.RemotePort, 2007);
    EXPECT_TRUE(r.Options.RemoteTls.CaFile.empty()) << "no CA file: the system's trust store";

    // Without the prefix, a host:port gives a plain connection.
    r = ParseCommandLine(Args("--remote lab:2007 a.txt"));
    ASSERT_EQ(r.Error, "");
    EXPECT_FALSE(r.Options.RemoteTls.Enabled);
}

TEST(CliOptions, ReaderAddressesNameAServiceAndAReaderWhoseNameMayHoldSlashes)
{
    struct TCase
    {
        const char* Text;
        const char* Host; // null: a reader of the program's own path
        uint16_t Port;
        const char* Selector;
    };
    const TCase cases[] = {
        {"Virtual PCD 00 00", nullptr, 2007, "Virtual PCD 00 00"},
        {"1", nullptr, 2007, "1"},
        {"tcp://lab-2/Virtual PCD 00 00", "lab-2", 2007, "Virtual PCD 00 00"},
        {"tcp://10.0.0.5:2008/ACS ACR/38U 00 00", "10.0.0.5", 2008, "ACS ACR/38U 00 00"},
        {"tcp://[::1]:2009/Net Reader", "::1", 2009, "Net Reader"},
        {"tcp://[fe80::1]/0", "fe80::1", 2007, "0"},
        {"tcp://lab-2/*", "lab-2", 2007, "*"},
    };
    for (const auto& c : cases) {
        TReaderTarget target;
        std::string error;
        ASSERT_TRUE(ParseReaderAddress(c.Text, target, error)) << c.Text << ": " << error;
        // value_or maps an unset Host to "(none)", so a single comparison checks both local and
        // remote rows.
        EXPECT_EQ(target.Host.value_or("(none)"), c.Host != nullptr ? c.Host : "(none)") << c.Text;
        EXPECT_EQ(target.Port, c.Port) << c.Text;
        EXPECT_EQ(target.Selector, c.Selector) << c.Text;
    }
    // The rejected texts are: a missing selector, an empty selector, an empty host, port 0 and an
    // unclosed bracket. Each message must quote the whole input.
    for (const char* bad : {"tcp://lab-2", "tcp://lab-2/", "tcp:///Reader", "tcp://lab-2:0/Reader", "tcp://[::1/R"}) {
        TReaderTarget target;
        std::string error;
        EXPECT_FALSE(ParseReaderAddress(bad, target, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

TEST(CliOptions, CollectionVerbs)
{
    // --export consumes two words, the record number and the target file, so no script remains.
    auto r = ParseCommandLine(Args("--collection c.rss --export 3 out.txt"));
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Options.CollectionAction, TCollectionAction::Export);
    EXPECT_EQ(r.Options.ExportNumber, "3");
    EXPECT_EQ(r.Options.TransferFile, "out.txt");
    EXPECT_TRUE(r.Options.Scripts.empty());

    r = ParseCommandLine(Args("--collection c.rss --run-record 2"));
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.Options.CollectionAction, TCollectionAction::RunRecord);
    EXPECT_EQ(r.Options.RecordSelector, "2");
}

// Each message is matched as a substring, so wording around the quoted part may change.
TEST(CliOptions, ErrorsSayWhatWasWrong)
{
    struct TCase
    {
        const char* Line;
        const char* Expected; // a part of the message
    };
    const TCase cases[] = {
        {"", "no script file given"},
        {"--frobnicate a.txt", "unknown option '--frobnicate'"},
        {"-x a.txt", "unknown option '-x'"},
        {"a.txt -r", "option '-r' needs a value"},
        {"--quiet=yes a.txt", "option '--quiet' takes no value"},
        {"-D KEY a.txt", "--define needs %NAME=VALUE"},
        {"-D %KEY= a.txt", "empty value for %KEY"},
        {"-D %=01 a.txt", "bad variable name"},
        {"--remote host:99999 a.txt", "bad port"},
        {"--list-records", "need --collection"},
        {"--collection c.rss --list-records --import x.txt", "only one of"},
        {"--collection c.rss --run-record 1 a.txt", "cannot be combined"},
        {"--collection c.rss --export 1", "--export N FILE"},
        {"--collection c.rss a.txt", "--collection needs one of"},
        {"-lz", "'-z'"},
        {"--remote lab --tls-ca ca.pem a.txt", "need --remote tls://"},
        {"--remote tls://lab --tls-cert me.pem a.txt", "--tls-cert and --tls-key go together"},
        {"--remote tls:// a.txt", "no host"},
        {"-r tcp://lab-2 a.txt", "names no reader"},
        {"--all-readers -r 0 a.txt", "cannot be combined"},
        {"-i -r 0 -r 1", "--interactive runs on one reader"},
        {"--wait-card=0 a.txt", "--wait-card: bad number of seconds '0'"},
        {"--count 3 a.txt", "--count needs --each-card"},
        {"--each-card --count 0 a.txt", "--count: bad number of cards '0'"},
        {"--each-card -r 0 -r 1 a.txt", "--each-card runs on one reader"},
        {"--wait-card=2s a.txt", "--wait-card: bad number of seconds '2s'"},
    };
    // The actual message is printed on mismatch, which also shows the case where a line wrongly
    // parsed without error.
    for (const auto& c : cases) {
        const auto r = ParseCommandLine(Args(c.Line));
        EXPECT_NE(r.Error.find(c.Expected), std::string::npos) << c.Line << " gave: " << r.Error;
    }
}

// A bare --wait-card takes no value, so "a.txt" that follows stays a script, and WaitCardSeconds 0
// stands for waiting without limit. An explicit "--wait-card=0" is refused instead, as the error
// table shows.
TEST(CliOptions, WaitCardTakesAnOptionalNumberOfSeconds)
{
    const auto forever = ParseCommandLine(Args("--wait-card a.txt"));
    ASSERT_EQ(forever.Error, "");
    EXPECT_TRUE(forever.Options.WaitCard);
    EXPECT_EQ(forever.Options.WaitCardSeconds, 0u);
    EXPECT_EQ(forever.Options.Scripts, std::vector<std::string>{"a.txt"});
    const auto limited = ParseCommandLine(Args("--wait-card=10 a.txt"));
    ASSERT_EQ(limited.Error, "");
    EXPECT_EQ(limited.Options.WaitCardSeconds, 10u);
}

// These options alone pass parsing without the "no script file given" error.
TEST(CliOptions, HelpVersionAndListNeedNoScript)
{
    for (const char* line : {"--help", "-h", "--version", "-l"})
        EXPECT_EQ(ParseCommandLine(Args(line)).Error, "") << line;
}

} // namespace
} // namespace quillon::cli
