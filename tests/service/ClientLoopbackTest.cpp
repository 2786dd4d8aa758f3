// The remote reader client against the daemon over loopback, with the fake card layer behind the daemon:
// the same calls a script run makes, the keep-alive that holds the connection, and contexts given back.
#include "DMUnit.h"
#include "FakePcsc.h"
#include "lib_RemoteReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Checks the predicate every 5 ms and gives up once the limit has passed. It returns false when
// time ran out, true as soon as the predicate held.
template <typename Predicate> bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 3s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ClientLoopbackTest : public ::testing::Test
{
protected:
    // Port 0 has the OS choose a free port, read back later through LocalPort. Log lines are
    // gathered under a mutex, since the daemon's workers may write them while the test reads.
    void Start(int idleLimitMs = dunmere::DEFAULT_IDLE_LIMIT_MS, size_t maxRequestFrame = wire::MAX_LONG_REQUEST_FRAME)
    {
        TDMSettings settings;
        settings.ListenAddress = "127.0.0.1";
        settings.Port = 0;
        settings.IdleLimitMs = idleLimitMs;
        settings.MaxRequestFrame = maxRequestFrame;
        Server = std::make_unique<TDM>(Pcsc, settings);
        Server->OnLog = [this](const std::string& line) {
            std::lock_guard lock(LogMutex);
            Log.push_back(line);
        };
        std::string error;
        ASSERT_TRUE(Server->Activate(error)) << error;
    }

    std::unique_ptr<TRemoteReaders> Client()
    {
        TRemoteReaderOptions options;
        // The client reads its clock from Tick, so a test moves keep-alive time by adding to it
        // instead of waiting.
        options.Tick = [this] { return Tick.load(); };
        return std::make_unique<TRemoteReaders>("127.0.0.1", std::to_string(Server->LocalPort()), options);
    }

    // Counts the lines where the daemon logged a connection. Each line counts once, and a
    // reconnect shows as a second line.
    size_t ConnectLines()
    {
        std::lock_guard lock(LogMutex);
        size_t count = 0;
        for (const std::string& line : Log)
            count += line.find(" Connect: ") != std::string::npos;
        return count;
    }

    test::TFakePcsc Pcsc;
    std::mutex LogMutex;
    std::vector<std::string> Log;
    std::unique_ptr<TDM> Server;
    // Starts at 1000. The keep-alive test adds to it on each round.
    std::atomic<uint32_t> Tick{1000};
};

TEST_F(ClientLoopbackTest, ScriptRunCallsTravelThroughTheDaemon)
{
    Start();
    // The fake card answers with this data. The checks below show 90 00 appended to it.
    Pcsc.ResponseData = {0x6F, 0x10};
    Pcsc.Atr.assign(19, 0x3B);
    {
        auto client = Client();
        uint32_t context = 0;
        ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS);

        char names[1024];
        uint32_t namesLength = sizeof names;
        ASSERT_EQ(client->ListReaders(context, names, namesLength), pcsc::S_SUCCESS);
        // Two names, each 13 characters plus a NUL, and a final NUL: 14 + 14 + 1 = 29 bytes.
        EXPECT_EQ(std::string(names, namesLength), std::string("Fake Reader 0\0Fake Reader 1\0\0", 29));

        uint32_t card = 0;
        uint32_t protocol = 0;
        ASSERT_EQ(client->Connect(context, "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3, card, protocol), 0);
        EXPECT_EQ(protocol, pcsc::PROTOCOL_T1);

        uint8_t atr[33];
        uint32_t atrLength = sizeof atr;
        uint32_t state = 0;
        ASSERT_EQ(client->State(card, state, protocol, atr, atrLength), pcsc::S_SUCCESS);
        EXPECT_EQ(atrLength, 19u);

        // The longest command the daemon's buffer takes.
        const std::vector<uint8_t> command(975, 0x5A);
        uint8_t response[258];
        uint32_t responseLength = sizeof response;
        ASSERT_EQ(client->Transmit(card, protocol, command.data(), 975, response, responseLength), 0);
        EXPECT_EQ(std::vector<uint8_t>(response, response + responseLength),
                  (std::vector<uint8_t>{0x6F, 0x10, 0x90, 0x00}));
        EXPECT_EQ(Pcsc.LastCommand.size(), 975u);

        // After removal the transmit reports W_REMOVED_CARD. Disconnect still succeeds, and the
        // context stays open until the client goes.
        Pcsc.CardRemoved = true;
        responseLength = sizeof response;
        EXPECT_EQ(client->Transmit(card, protocol, command.data(), 5, response, responseLength), pcsc::W_REMOVED_CARD);
        EXPECT_EQ(client->Disconnect(card, pcsc::UNPOWER_CARD), pcsc::S_SUCCESS);
        EXPECT_EQ(Pcsc.OpenContexts(), 1u);
    }
    // The client gives its context back when it goes, so the daemon's card layer keeps none for it.
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
    // The whole run, the failed transmit included, used a single connection.
    EXPECT_EQ(ConnectLines(), 1u);
}

// Commands and answers of every size through the daemon, and an older daemon's refusal of a long request frame.
struct LongFrameCase
{
    const char* name;
    size_t maxRequestFrame; // the daemon's limit: 1,024 is an older one's
    size_t command;         // bytes of the command, extended beyond 261
    size_t answerData;      // data bytes of the card's answer, before 90 00
    int32_t result;
    const char* note; // the client's note on the exchange
};

// OneByteOver and longer pass a daemon with the long limit, while the same 976 bytes are refused
// by one at the older limit, with a note naming 975.
const LongFrameCase LongFrameCases[] = {
    {"ShortCommand", wire::MAX_LONG_REQUEST_FRAME, 5, 256, 0, ""},
    {"LongestOldFrame", wire::MAX_LONG_REQUEST_FRAME, 975, 0, 0, ""},
    {"OneByteOver", wire::MAX_LONG_REQUEST_FRAME, 976, 0, 0, ""},
    {"FourKilobytes", wire::MAX_LONG_REQUEST_FRAME, 4096, 4096, 0, ""},
    {"LargestThroughPcscd", wire::MAX_LONG_REQUEST_FRAME, 65535, 65533, 0, ""},
    {"LongestApduAndAnswer", wire::MAX_LONG_REQUEST_FRAME, wire::MAX_EXTENDED_COMMAND, 65536, 0, ""},
    {"OlderServiceTakesItsLongest", wire::MAX_REQUEST_FRAME, 975, 0, 0, ""},
    {"OlderServiceRefusesLonger", wire::MAX_REQUEST_FRAME, 976, 0, pcsc::E_INSUFFICIENT_BUFFER,
     "the reader service takes commands of at most 975 bytes"},
    {"OlderServiceRefusesTheLongest", wire::MAX_REQUEST_FRAME, wire::MAX_EXTENDED_COMMAND, 0,
     pcsc::E_INSUFFICIENT_BUFFER, "the reader service takes commands of at most 975 bytes"},
};

class LongFrameTest : public ClientLoopbackTest, public ::testing::WithParamInterface<LongFrameCase>
{
};

TEST_P(LongFrameTest, CommandAndAnswerTravelWholeOrTheRefusalIsNoted)
{
    const LongFrameCase& c = GetParam();
    Start(dunmere::DEFAULT_IDLE_LIMIT_MS, c.maxRequestFrame);
    Pcsc.ResponseData.assign(c.answerData, 0xA5);
    auto client = Client();
    uint32_t context = 0, card = 0, protocol = 0;
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS);
    ASSERT_EQ(client->Connect(context, "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3, card, protocol), 0);

    // Extended when longer than a short command: header, 00 and Lc, then data.
    std::vector<uint8_t> command(c.command, 0x5A);
    // Past 261 bytes the command is made extended: byte 4 is 00, bytes 5 and 6 a two-byte Lc of
    // the length less 7. For 4096 that is 4089 = 0F F9.
    if (c.command > 261) {
        const size_t lc = c.command - 7;
        command[4] = 0x00;
        command[5] = static_cast<uint8_t>(lc >> 8);
        command[6] = static_cast<uint8_t>(lc);
    }
    std::vector<uint8_t> response(wire::MAX_EXTENDED_ANSWER);
    // A second round on the same connection shows a success repeats, and that a refusal comes back
    // with its note again.
    for (int round = 0; round < 2; ++round) {
        uint32_t responseLength = static_cast<uint32_t>(response.size());
        ASSERT_EQ(client->Transmit(card, protocol, command.data(), static_cast<uint32_t>(command.size()),
                                   response.data(), responseLength),
                  c.result)
            << "round " << round;
        EXPECT_EQ(client->TakeNote(), c.note) << "round " << round;
        if (c.result != 0) {
            // Learnt on the first refusal: the same connection is not asked again, and short commands still go.
            EXPECT_EQ(responseLength, 0u);
            // On refusal nothing reached the fake card and the answer length is 0, so the client
            // refused before sending.
            EXPECT_EQ(Pcsc.LastCommand.size(), 0u);
            continue;
        }
        EXPECT_EQ(Pcsc.LastCommand, command);
        // The answer is the fake's data plus the two status bytes, the first of them 90.
        ASSERT_EQ(responseLength, c.answerData + 2);
        EXPECT_EQ(std::vector<uint8_t>(response.begin(), response.begin() + static_cast<ptrdiff_t>(c.answerData)),
                  Pcsc.ResponseData);
        EXPECT_EQ(response[c.answerData], 0x90);
    }
    Pcsc.ResponseData.clear();
    uint32_t responseLength = static_cast<uint32_t>(response.size());
    // A short command with an empty answer still goes through afterwards, on the one connection
    // counted below.
    EXPECT_EQ(client->Transmit(card, protocol, command.data(), 5, response.data(), responseLength), 0);
    EXPECT_EQ(ConnectLines(), 1u) << "a long frame or its refusal ended the connection";
}

INSTANTIATE_TEST_SUITE_P(Frames, LongFrameTest, ::testing::ValuesIn(LongFrameCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ClientLoopbackTest, KeepAliveHoldsTheConnectionPastTheIdleLimit)
{
    // Idle limit 400 ms. Twelve rounds of 100 ms run three times past it, and each round moves
    // Tick past the keep-alive interval before Poll.
    Start(400);
    auto client = Client();
    uint32_t context = 0;
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS);
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        Tick += TRemoteReaders::KEEP_ALIVE_INTERVAL_MS + 1;
        client->Poll();
    }
    ASSERT_EQ(client->ReleaseContext(context), pcsc::S_SUCCESS);
    EXPECT_EQ(ConnectLines(), 1u) << "the daemon dropped the connection and the client had to reconnect";
}

TEST_F(ClientLoopbackTest, ManySequentialClientsLeaveNoContextBehind)
{
    Start();
    // Counts the entries of /proc/self/fd. Client and daemon share this process, so sockets on
    // both ends are counted.
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto descriptorsBefore = openDescriptors();
    // Each client is destroyed at the end of its iteration, so every session must give its context
    // back when it ends.
    for (int session = 0; session < 1000; ++session) {
        auto client = Client();
        uint32_t context = 0;
        ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS) << "session " << session;
    }
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
    // The daemon's worker closes its socket just after the session ends.
    EXPECT_TRUE(WaitUntil([&] { return openDescriptors() == descriptorsBefore; }))
        << openDescriptors() - descriptorsBefore << " client or daemon sockets of finished sessions are still open";
}

TEST_F(ClientLoopbackTest, ContextIsGivenBackEvenAfterTheDaemonDroppedTheIdleConnection)
{
    // A client left idle without keep-alives (a program that stopped pumping events) finds its
    // connection closed when it goes; its context must still be released on a new one.
    Start(200);
    auto client = Client();
    uint32_t context = 0;
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS);
    // With a 200 ms idle limit and no keep-alive, this waits until the daemon has closed the
    // client's connection.
    ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));
    client.reset();
    // Checked at once after reset, with no wait, so the release over a new connection has finished
    // by the time the client is destroyed.
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
}

} // namespace
} // namespace quillon
