// The daemon's TCP server on loopback with a fake card layer: exact reply bytes, time limits, the
// worker pool, long runs of sessions, malformed frames and the connection log.
#include "DMUnit.h"
#include "FakePcsc.h"
#include "TestClient.h"
#include "WireCodec.h"
#include "WireMessages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using test::TFakePcsc;
using test::TTestClient;
using namespace std::chrono_literals;

// Turns text of hex digit pairs into bytes, skipping spaces and '|' between pairs: "0A 00" gives
// two bytes. Each pair must be written without a gap, a lone trailing digit is dropped, and
// std::stoi throws on a pair with no hex digit.
std::string Hex(std::string_view hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '|') {
            ++i;
            continue;
        }
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return bytes;
}

// A whole frame: the outer length field around a state request for the fake's first card number.
const std::string STATE_FRAME_FOR_SLOW_SENDER = EncodeField(EncodeField("SCardState") + EncodeU32Field(0x00010000));

// Counts the entries of /proc/self/fd, so it works only on Linux; the counts are only compared
// with one another.
size_t OpenDescriptors()
{
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Polls every 5 ms until the predicate holds, returning false once the deadline has passed; used
// for server state that changes on worker threads after a client's own call has returned.
template <typename Predicate> bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 3s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ServerTest : public ::testing::Test
{
protected:
    // Port 0 lets the system choose a free port, read back through LocalPort. OnLog is set before
    // Activate so the first connection's lines are caught; workers log from their own threads,
    // hence LogMutex. An ASSERT failure here returns only from Start, and the test goes on with
    // Port 0.
    void Start(TDMSettings settings = {})
    {
        settings.ListenAddress = "127.0.0.1";
        settings.Port = 0;
        Server = std::make_unique<TDM>(Pcsc, std::move(settings));
        Server->OnLog = [this](const std::string& line) {
            std::lock_guard lock(LogMutex);
            Log.push_back(line);
        };
        std::string error;
        ASSERT_TRUE(Server->Activate(error)) << error;
        Port = Server->LocalPort();
    }

    /// One well-behaved request on `client`; true when it was answered with success.
    bool Served(TTestClient& client, int timeoutMs = 3000)
    {
        // True only when a reply came within the timeout, decoded and reports success; each call
        // is one card layer call.
        const auto reply = client.Call(Encode(TEstablishContextRequest{pcsc::SCOPE_USER}), timeoutMs);
        TEstablishContextReply decoded;
        return reply && Decode(*reply, decoded) && decoded.Result == pcsc::S_SUCCESS;
    }

    std::vector<std::string> LogLines()
    {
        std::lock_guard lock(LogMutex);
        return Log;
    }

    // Declared before the server, which logs until its destructor has joined the workers.
    TFakePcsc Pcsc;
    std::mutex LogMutex;
    std::vector<std::string> Log;
    std::unique_ptr<TDM> Server;
    uint16_t Port = 0;
};

TEST_F(ServerTest, WorkedExamplesGetTheirExactReplyBytes)
{
    Start();
    TTestClient client(Port);
    ASSERT_TRUE(Served(client));
    TConnectReply connected;
    // A fresh fake hands out FIRST_CONTEXT to the first establish, and this connect gets the first
    // card number, which the hand-written frames below name.
    ASSERT_TRUE(
        Decode(*client.Call(Encode(TConnectRequest{TFakePcsc::FIRST_CONTEXT, "Fake Reader 0", 1, 3})), connected));
    ASSERT_EQ(connected.Card, 0x00010000u);

    ASSERT_TRUE(client.Send(Hex("16 00 00 00 | 0A 00 00 00 53 43 61 72 64 53 74 61 74 65 | 04 00 00 00 00 00 01 00")));
    // The expected fields are the fake's defaults for CardState, CardProtocol and Atr.
    EXPECT_EQ(client.ReadFrame(),
              Hex("04 00 00 00 00 00 00 00 | 04 00 00 00 06 00 00 00 | 04 00 00 00 02 00 00 00 | 04 00 00 00 3B 02 14 "
                  "50"));

    ASSERT_TRUE(
        client.Send(Hex("32 00 00 00 | 0D 00 00 00 53 43 61 72 64 54 72 61 6E 73 6D 69 74 | 04 00 00 00 00 00 "
                        "01 00 | 08 00 00 00 02 00 00 00 08 00 00 00 | 05 00 00 00 00 A4 04 00 00 | 00 00 00 00")));
    // ResponseData is empty, so the response field holds only the 90 00 the fake appends.
    EXPECT_EQ(client.ReadFrame(), Hex("04 00 00 00 00 00 00 00 | 00 00 00 00 | 02 00 00 00 90 00"));

    // A frame of length zero is answered with an empty frame, the same answer the keep-alive tests
    // expect.
    ASSERT_TRUE(client.Send(Hex("00 00 00 00")));
    EXPECT_EQ(client.ReadFrame(), "");
}

TEST_F(ServerTest, FramesSentAheadOfTheirRepliesAreAllAnsweredInOrder)
{
    Start();
    TTestClient client(Port);
    const std::string state = EncodeField(Encode(TStateRequest{0x00010000}));
    const std::string establish = EncodeField(Encode(TEstablishContextRequest{pcsc::SCOPE_USER}));
    // Three frames and the first half of a fourth in one send, then the rest of it.
    const std::string ahead = std::string(wire::KEEP_ALIVE_FRAME) + state + std::string(wire::KEEP_ALIVE_FRAME) +
                              establish.substr(0, establish.size() / 2);
    ASSERT_TRUE(client.Send(ahead));
    EXPECT_EQ(client.ReadFrame(), "");
    // No card was connected, so the state query fails with zeros and an empty ATR.
    EXPECT_EQ(client.ReadFrame(), Encode(TStateReply{pcsc::E_INVALID_HANDLE, 0, 0, ""}));
    EXPECT_EQ(client.ReadFrame(), "");
    ASSERT_TRUE(client.Send(establish.substr(establish.size() / 2)));
    TEstablishContextReply established;
    ASSERT_TRUE(Decode(client.ReadFrame().value_or(""), established));
    EXPECT_EQ(established.Result, pcsc::S_SUCCESS);
}

TEST_F(ServerTest, FrameOfExactly1024BytesIsExecuted)
{
    Start();
    TTestClient client(Port);
    ASSERT_TRUE(Served(client));
    TConnectReply connected;
    ASSERT_TRUE(
        Decode(*client.Call(Encode(TConnectRequest{TFakePcsc::FIRST_CONTEXT, "Fake Reader 0", 1, 3})), connected));
    const std::string frame = EncodeField(Encode(TTransmitRequest{connected.Card, 2, 8, std::string(975, '\x5A')}));
    // Guards the arithmetic: a 975-byte command makes the whole frame exactly 1024 bytes, the size
    // the test name is about.
    ASSERT_EQ(frame.size(), 1024u);
    ASSERT_TRUE(client.Send(frame));
    TTransmitReply reply;
    ASSERT_TRUE(Decode(client.ReadFrame().value_or(""), reply));
    EXPECT_EQ(reply.Result, pcsc::S_SUCCESS);
    // All 975 command bytes reached the card layer.
    EXPECT_EQ(Pcsc.LastCommand.size(), 975u);
}

TEST_F(ServerTest, IdleClientIsDisconnectedAfterTheLimit)
{
    TDMSettings settings;
    settings.IdleLimitMs = 300;
    Start(settings);
    TTestClient client(Port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ClosedWithin(3000));
    // 250 ms rather than 300 allows for timer slack between the two sides.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // The server lowers its count on its own worker thread, so it is polled rather than read once.
    EXPECT_TRUE(WaitFor([&] { return Server->ConnectionCount() == 0; }));
}

TEST_F(ServerTest, DefaultIdleLimitIsTenSeconds)
{
    Start();
    TTestClient client(Port);
    // Brackets the default: still open after 9.5 s, closed within the next 2.5 s. The test takes
    // about ten seconds.
    EXPECT_FALSE(client.ClosedWithin(9500));
    EXPECT_TRUE(client.ClosedWithin(2500));
}

TEST_F(ServerTest, KeepAliveIsAnsweredAndKeepsTheConnectionOpen)
{
    TDMSettings settings;
    settings.IdleLimitMs = 300;
    Start(settings);
    TTestClient client(Port);
    // Well past the idle limit in all, but never idle for as long as the limit.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.Send(std::string(wire::KEEP_ALIVE_FRAME)));
        ASSERT_EQ(client.ReadFrame(), "") << "keep-alive " << i;
    }
    EXPECT_TRUE(Served(client));
    // Only the final Served request reached the card layer; keep-alives never do.
    EXPECT_EQ(Pcsc.Calls.load(), 1);
}

TEST_F(ServerTest, EleventhClientWaitsUntilOneOfTenLeaves)
{
    Start();
    std::vector<std::unique_ptr<TTestClient>> clients;
    // Ten clients, each served once and then kept connected, so each holds a worker.
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<TTestClient>(Port));
        ASSERT_TRUE(Served(*clients.back())) << "client " << i;
    }
    TTestClient eleventh(Port);
    ASSERT_TRUE(eleventh.Connected);
    ASSERT_TRUE(eleventh.SendFrame(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})));
    // The eleventh connection is accepted, but no worker reads its request, so nothing comes
    // within 500 ms.
    EXPECT_EQ(eleventh.ReadFrame(500), std::nullopt);
    EXPECT_EQ(Server->ConnectionCount(), 10);

    // Closing the first client frees its worker, which takes up the eleventh; the count stays at
    // ten.
    clients.front()->Close();
    const auto reply = eleventh.ReadFrame(3000);
    TEstablishContextReply decoded;
    ASSERT_TRUE(reply && Decode(*reply, decoded));
    EXPECT_EQ(decoded.Result, pcsc::S_SUCCESS);
    EXPECT_EQ(Server->ConnectionCount(), 10);
}

TEST_F(ServerTest, ThousandSequentialSessionsAllSucceedAndLeaveNoContext)
{
    Start();
    const size_t descriptorsBefore = OpenDescriptors();
    int failures = 0;
    for (int session = 0; session < 1000; ++session) {
        TTestClient client(Port);
        TEstablishContextReply context;
        TListReadersReply list;
        TReleaseContextReply released;
        // Scope 0 is accepted by the fake. The chain stops at the first missing or undecodable
        // reply.
        const bool ok = client.Connected &&
                        Decode(client.Call(Encode(TEstablishContextRequest{0})).value_or(""), context) &&
                        Decode(client.Call(Encode(TListReadersRequest{context.Context})).value_or(""), list) &&
                        Decode(client.Call(Encode(TReleaseContextRequest{context.Context})).value_or(""), released) &&
                        context.Result == 0 && list.Result == 0 && released.Result == 0;
        // Only the first four failures are reported one by one; the total is checked below.
        if (!ok && ++failures < 5)
            ADD_FAILURE() << "session " << session << " failed";
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
    EXPECT_TRUE(WaitFor([&] { return Server->ConnectionCount() == 0; }));
    // The worker closes the socket just after the count goes down.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptorsBefore; }))
        << OpenDescriptors() - descriptorsBefore << " sockets of finished sessions are still open";
}

// The same address comes back within the grace period: each new connection takes up what the last one held, once
// the daemon has seen that one end (until then its handles are a live connection's, and no other's).
TEST_F(ServerTest, HandlesWaitForTheSameAddressAfterTheirConnectionEnds)
{
    Start();
    TEstablishContextReply context;
    {
        TTestClient first(Port);
        ASSERT_TRUE(Decode(first.Call(Encode(TEstablishContextRequest{0})).value_or(""), context));
    }
    // The first connection's context waits in a session only after the daemon has seen that
    // connection end.
    ASSERT_TRUE(WaitFor([&] { return Server->WaitingSessions() == 1; }));
    TConnectReply connected;
    {
        TTestClient second(Port);
        ASSERT_TRUE(Decode(second.Call(Encode(TConnectRequest{context.Context, "Fake Reader 1", 1, 3})).value_or(""),
                           connected));
        ASSERT_EQ(connected.Result, pcsc::S_SUCCESS);
    }
    // The second connection took up the waiting context and added a card; its end leaves one
    // waiting session again, now holding both.
    ASSERT_TRUE(WaitFor([&] { return Server->WaitingSessions() == 1; }));
    TTestClient third(Port);
    TDisconnectReply disconnected;
    ASSERT_TRUE(
        Decode(third.Call(Encode(TDisconnectRequest{connected.Card, pcsc::UNPOWER_CARD})).value_or(""), disconnected));
    EXPECT_EQ(disconnected.Result, pcsc::S_SUCCESS);
}

TEST_F(ServerTest, AnotherAddressCannotTakeUpWhatAVanishedClientHeld)
{
    TDMSettings settings;
    settings.GraceMs = 60000;
    Start(settings);
    TEstablishContextReply context;
    {
        TTestClient first(Port);
        ASSERT_TRUE(Decode(first.Call(Encode(TEstablishContextRequest{0})).value_or(""), context));
    }
    ASSERT_TRUE(WaitFor([&] { return Server->WaitingSessions() == 1; }));
    // A client of 127.0.0.2: the same machine, another address.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binds the client side to another loopback address before connecting, so the daemon sees a
    // different peer address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(other, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = EncodeField(Encode(TListReadersRequest{context.Context}));
    ASSERT_EQ(::send(other, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply(64, '\0');
    // A single recv is taken to bring the whole reply; its first 4 bytes are the frame length and
    // are skipped before decoding.
    const ssize_t got = ::recv(other, reply.data(), reply.size(), 0);
    ::close(other);
    ASSERT_GT(got, 4);
    TListReadersReply list;
    ASSERT_TRUE(Decode(reply.substr(4, static_cast<size_t>(got) - 4), list));
    EXPECT_EQ(list.Result, pcsc::E_INVALID_HANDLE);
    // The refused request left the waiting session and its context in place.
    EXPECT_EQ(Server->WaitingSessions(), 1u);
    EXPECT_EQ(Pcsc.OpenContexts(), 1u);
}

TEST_F(ServerTest, StopFreesWhatConnectedAndVanishedClientsHoldAtOnce)
{
    TDMSettings settings;
    settings.GraceMs = 60000;
    Start(settings);
    TTestClient vanished(Port);
    TEstablishContextReply context;
    ASSERT_TRUE(Decode(vanished.Call(Encode(TEstablishContextRequest{0})).value_or(""), context));
    TConnectReply card;
    ASSERT_TRUE(
        Decode(vanished.Call(Encode(TConnectRequest{context.Context, "Fake Reader 0", 1, 3})).value_or(""), card));
    vanished.Close();
    ASSERT_TRUE(WaitFor([&] { return Server->WaitingSessions() == 1; }));
    TTestClient connected(Port);
    ASSERT_TRUE(Served(connected));

    // Deactivate frees, at once, both the waiting session's handles and those of the connected
    // client.
    Server->Deactivate();
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
    EXPECT_EQ(Pcsc.OpenCards(), 0u);
    // The vanished client's card is the first thing ended, with the same disposition as in the
    // dispatcher tests.
    EXPECT_EQ(Pcsc.EndsMade().front(), "disconnect " + std::to_string(card.Card) + " disposition 1");
}

TEST_F(ServerTest, LogLinesCountTheConnectionsConcerned)
{
    Start();
    auto first = std::make_unique<TTestClient>(Port);
    ASSERT_TRUE(Served(*first));
    auto second = std::make_unique<TTestClient>(Port);
    ASSERT_TRUE(Served(*second));
    second.reset();
    ASSERT_TRUE(WaitFor([&] { return Server->ConnectionCount() == 1; }));
    first.reset();
    // Waits for the fourth line too, since a line may be logged after the count changes.
    ASSERT_TRUE(WaitFor([&] { return Server->ConnectionCount() == 0 && LogLines().size() == 4; }));

    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    using ::testing::MatchesRegex;
    const auto lines = LogLines();
    // The leading number counts connections including the one concerned: 1 and 2 as they connect,
    // 2 when the second leaves, 1 when the first leaves.
    EXPECT_THAT(lines[0], MatchesRegex("1 " + stamp + " Connect: 127\\.0\\.0\\.1"));
    EXPECT_THAT(lines[1], MatchesRegex("2 " + stamp + " Connect: 127\\.0\\.0\\.1"));
    EXPECT_THAT(lines[2], MatchesRegex("2 " + stamp + " Disconnect: 127\\.0\\.0\\.1"));
    EXPECT_THAT(lines[3], MatchesRegex("1 " + stamp + " Disconnect: 127\\.0\\.0\\.1"));
}

TEST_F(ServerTest, ClientsOutsideTheAllowedNetworksAreRefused)
{
    TDMSettings settings;
    std::string error;
    // The list takes networks and single addresses separated by a comma; the loopback client is in
    // neither entry.
    ASSERT_TRUE(settings.AllowedClients.Parse("10.0.0.0/8, 192.0.2.7", error));
    Start(settings);
    TTestClient refused(Port);
    EXPECT_TRUE(refused.ClosedWithin(2000));
    EXPECT_EQ(Pcsc.Calls.load(), 0);
    EXPECT_THAT(LogLines(), ::testing::Contains(::testing::HasSubstr("Refused: 127.0.0.1")));

    Server.reset();
    // The same kind of list separated by a space, now with a loopback network; the server is
    // rebuilt so the new settings apply.
    ASSERT_TRUE(settings.AllowedClients.Parse("192.0.2.7 127.0.0.0/8", error));
    Start(settings);
    TTestClient allowed(Port);
    EXPECT_TRUE(Served(allowed));
}

TEST_F(ServerTest, UnusableAddressIsReportedNotIgnored)
{
    Start();
    TDMSettings taken;
    taken.ListenAddress = "127.0.0.1";
    taken.Port = Port;
    TDM second(Pcsc, taken);
    std::string error;
    EXPECT_FALSE(second.Activate(error));
    // Binding the port the first server holds fails, and the error text carries the system's
    // message.
    EXPECT_THAT(error, ::testing::HasSubstr("Address already in use"));

    TDMSettings badAddress;
    // A host name rather than a numeric address makes Activate fail.
    badAddress.ListenAddress = "localhost";
    TDM third(Pcsc, badAddress);
    EXPECT_FALSE(third.Activate(error));
}

TEST_F(ServerTest, StopEndsIdleAndHalfSentConnectionsPromptly)
{
    Start();
    TTestClient idle(Port);
    ASSERT_TRUE(Served(idle));
    TTestClient halfSent(Port);
    // Two bytes of a four-byte length field, so the worker is left waiting in the middle of a
    // frame.
    ASSERT_TRUE(halfSent.Send(std::string("\x20\x00", 2)));
    ASSERT_TRUE(WaitFor([&] { return Server->ConnectionCount() == 2; }));

    const auto start = std::chrono::steady_clock::now();
    Server->Deactivate();
    // Stopping must not wait for the idle or frame time limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(idle.ClosedWithin(1000));
    EXPECT_TRUE(halfSent.ClosedWithin(1000));
}

TEST_F(ServerTest, StopEndsAWorkerBlockedSendingToAClientThatNeverReads)
{
    // The default limits: a worker blocked in send would otherwise hold the stop for the 10 s send limit.
    Start();
    TTestClient greedy(Port);
    // Keep-alives without reading a reply, until the daemon has stopped taking them for a while: its send
    // blocks once the replies fill both sides' buffers (some megabytes).
    const std::string burst(64 * 1024, '\0');
    const auto start = std::chrono::steady_clock::now();
    auto lastTaken = start;
    // The 64 KiB burst is all zero bytes, that is, a run of zero-length keep-alive frames.
    size_t sent = 0; // into the burst: a partial send goes on where it stopped, so the frames stay whole
    while (std::chrono::steady_clock::now() - lastTaken < 300ms && std::chrono::steady_clock::now() - start < 20s) {
        const ssize_t taken =
            ::send(greedy.Socket, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (taken > 0) {
            // Wrapping the offset at the burst size, a multiple of 4, keeps every frame whole
            // across partial sends.
            sent = (sent + static_cast<size_t>(taken)) % burst.size();
            lastTaken = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "the daemon never stopped taking requests";
    // The worker is now stuck in its send, yet the connection is still counted.
    ASSERT_EQ(Server->ConnectionCount(), 1);

    TTestClient other(Port);
    EXPECT_TRUE(Served(other)) << "other clients are served meanwhile";
    const auto stop = std::chrono::steady_clock::now();
    Server->Deactivate();
    // Stopping must also end the worker blocked in send.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
    EXPECT_EQ(Server->ConnectionCount(), 0);
}

// Sends `bytes` one at a time, each a little sooner than the piece wait, until they are all sent or the
// daemon closes the connection; true when it closed it within `limit`.
bool ClosedWhileDribbling(TTestClient& client, const std::string& bytes, std::chrono::milliseconds limit)
{
    // Each byte is followed by a wait of up to 40 ms for the close; once every byte is sent, the
    // waits go on until the deadline. A failed send counts as closed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        if (i < bytes.size() && !client.Send(bytes.substr(i, 1)))
            return true;
        if (client.ClosedWithin(40))
            return true;
    }
    return false;
}

TEST_F(ServerTest, SlowSenderCannotHoldAWorkerBeyondTheFrameLimit)
{
    TDMSettings settings;
    settings.FrameLimitMs = 600;
    settings.MaxWorkers = 1;
    Start(settings);
    // A length field followed by 4096 bytes of filler, so it is dribbled far past the frame limit
    // long before it completes.
    const std::string large = std::string("\x00\x10\x00\x00", 4) + std::string(4096, 'x');
    for (const std::string& frame : {STATE_FRAME_FOR_SLOW_SENDER, large}) {
        TTestClient slow(Port);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ClosedWhileDribbling(slow, frame, 3s)) << frame.size() << "-byte frame";
        // Well under the 3 s limit: the frame limit of 600 ms, not the idle limit, ends each slow
        // connection.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        TTestClient next(Port);
        EXPECT_TRUE(Served(next)) << "the only worker is free again";
    }
    // The two calls are the two Served requests of the next clients.
    EXPECT_EQ(Pcsc.Calls.load(), 2) << "nothing of the dribbled frames was executed";
}

TEST_F(ServerTest, ClientThatNeverReadsRepliesIsDisconnected)
{
    TDMSettings settings;
    settings.IdleLimitMs = 500;
    settings.MaxWorkers = 1;
    Pcsc.ResponseData.assign(1000, 0x5A);
    Start(settings);
    TTestClient greedy(Port);
    const int small = 4096;
    // A small receive buffer on the client fills quickly with the roughly 1000-byte replies.
    setsockopt(greedy.Socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    TEstablishContextReply context;
    ASSERT_TRUE(Decode(greedy.Call(Encode(TEstablishContextRequest{0})).value_or(""), context));
    TConnectReply connected;
    ASSERT_TRUE(
        Decode(greedy.Call(Encode(TConnectRequest{context.Context, "Fake Reader 0", 1, 3})).value_or(""), connected));
    const std::string request = EncodeField(Encode(TTransmitRequest{connected.Card, 2, 8, "\x00\xB0\x00\x00"}));
    // Requests without ever reading a reply, until the daemon stops taking them and then gives up.
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 10s) {
        // EAGAIN and EWOULDBLOCK only mean the daemon has stopped taking bytes for now; any other
        // error ends the loop.
        if (::send(greedy.Socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK)
            break;
        // Polls for up to 10 ms between sends whether the daemon has dropped the connection.
        closed = WaitFor([&] { return Server->ConnectionCount() == 0; }, 10ms);
    }
    EXPECT_TRUE(closed);
    TTestClient next(Port);
    EXPECT_TRUE(Served(next));
}

// Malformed input: after each case the daemon must go on serving, both during the bad frame and after it.

enum class TOutcome
{
    Reply,         ///< answered with `Reply`, and the same connection goes on serving
    Closed,        ///< the connection is closed without a reply
    ReplyOrClosed, ///< anything but a stall or a crash
};

struct TMalformedCase
{
    const char* Name;
    std::string Bytes;
    // Sent after Bytes, as a shutdown of the client's writing side.
    bool StopSending; ///< half-close after the bytes, as a client that gives up mid-frame
    TOutcome Outcome;
    // The expected reply frame, checked only for TOutcome::Reply.
    std::string Reply;
    // True when the bytes may legitimately reach the card layer, so the call count is not checked.
    bool MayExecute;
};

std::string Length(int32_t value)
{
    // Gives a signed value the four-byte form of U32ToBytes; the cast wraps negatives modulo 2^32,
    // so -22 becomes 0xFFFFFFEA.
    return U32ToBytes(static_cast<uint32_t>(value));
}

std::string Garbage()
{
    // A fixed seed gives the same 300 bytes on every run; each byte keeps the low 8 bits of one
    // generator output.
    std::mt19937 generator(20240607);
    std::string bytes(300, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

const std::string STATE_FRAME = EncodeField(Encode(TStateRequest{0x00010000}));
// The command is one byte longer than wire::MAX_EXTENDED_COMMAND; it is answered with
// E_INSUFFICIENT_BUFFER and never executed.
const std::string OVERSIZED_FRAME =
    EncodeField(Encode(TTransmitRequest{0x00010000, 2, 8, std::string(wire::MAX_EXTENDED_COMMAND + 1, '\x5A')}));

// NegativeLength puts -22 in place of the state frame's own length field. PayloadCutShort and
// ClientStopsMidFrame send the same first 20 bytes; only the second shuts down its writing side,
// and both must be closed without a reply.
const TMalformedCase MALFORMED_CASES[] = {
    {"FrameOneByteOverTheLimit", OVERSIZED_FRAME, false, TOutcome::Reply, EncodeResultOnly(pcsc::E_INSUFFICIENT_BUFFER),
     false},
    {"DeclaredLengthFarOverTheLimit", Length(0x7FFFFFFF) + "SCardState", false, TOutcome::Closed, "", false},
    {"OversizedFrameCutShort", Length(2000) + std::string(500, 'x'), false, TOutcome::Closed, "", false},
    {"NegativeLength", Length(-22) + STATE_FRAME.substr(4), false, TOutcome::Closed, "", false},
    {"LengthCutShort", std::string("\x16\x00", 2), false, TOutcome::Closed, "", false},
    {"PayloadCutShort", STATE_FRAME.substr(0, 20), false, TOutcome::Closed, "", false},
    {"ClientStopsMidFrame", STATE_FRAME.substr(0, 20), true, TOutcome::Closed, "", false},
    {"UnknownOperation", EncodeField(EncodeField("SCardBeginTransaction") + EncodeU32Field(0x10000)), false,
     TOutcome::Reply, EncodeResultOnly(pcsc::E_INVALID_PARAMETER), false},
    {"EmptyOperationName", EncodeField(EncodeField("")), false, TOutcome::Reply,
     EncodeResultOnly(pcsc::E_INVALID_PARAMETER), false},
    // A field cut short by the end of its frame yields the bytes present: a state query of a missing handle.
    {"FieldLengthBeyondPayload", EncodeField(std::string("\x40\x00\x00\x00SCardState", 14)), false, TOutcome::Reply,
     Encode(TStateReply{pcsc::E_INVALID_HANDLE, 0, 0, ""}), true},
    {"GarbageBytes", Garbage(), false, TOutcome::ReplyOrClosed, "", true},
};

class MalformedFrameTest : public ServerTest, public ::testing::WithParamInterface<TMalformedCase>
{
};

TEST_P(MalformedFrameTest, IsAnsweredOrClosedAndTheDaemonServesOn)
{
    const TMalformedCase& malformed = GetParam();
    TDMSettings settings;
    settings.IdleLimitMs = 1000;
    Start(settings);
    int goodCalls = 0;

    // The bad client stays connected while a second client is served, so the bad frame must not
    // hold up others.
    TTestClient bad(Port);
    ASSERT_TRUE(bad.Send(malformed.Bytes));
    if (malformed.StopSending)
        bad.ShutdownWrite();

    TTestClient meanwhile(Port);
    EXPECT_TRUE(Served(meanwhile));
    ++goodCalls;

    switch (malformed.Outcome) {
    case TOutcome::Reply:
        EXPECT_EQ(bad.ReadFrame(), malformed.Reply);
        // A reply alone is not enough: the next request on the same connection must still decode,
        // or framing has drifted.
        EXPECT_TRUE(Served(bad)) << "the stream lost step after the reply";
        ++goodCalls;
        break;
    case TOutcome::Closed:
        EXPECT_TRUE(bad.ClosedWithin(2000));
        break;
    case TOutcome::ReplyOrClosed:
        // A close is awaited in either case; with the 1000 ms idle limit, any connection left open
        // ends in time.
        EXPECT_TRUE(bad.ClosedWithin(3000));
        break;
    }

    TTestClient after(Port);
    EXPECT_TRUE(Served(after));
    ++goodCalls;
    if (!malformed.MayExecute) {
        // Each good request made exactly one call, so any extra call came from the malformed
        // bytes.
        EXPECT_EQ(Pcsc.Calls.load(), goodCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedFrameTest, ::testing::ValuesIn(MALFORMED_CASES),
                         [](const auto& c) { return std::string(c.param.Name); });

} // namespace
} // namespace quillon
