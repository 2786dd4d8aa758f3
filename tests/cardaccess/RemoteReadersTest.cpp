// The remote reader client against a stand-in daemon on loopback: the fields of each operation, network
// failures, copy bounds, and the reconnect and keep-alive rules driven by a fake tick counter.
#include "lib_RemoteReader.h"

#include "TestWireServer.h"
#include "WireMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quillon {
namespace {

using test::TTestWireServer;

constexpr uint32_t CONTEXT = 0x0A0B0C0D;
constexpr uint32_t CARD = 0x00010000;
// The length is given explicitly because the list holds NUL bytes: two 17-character names, each
// ending in a NUL, plus a final NUL, make 37.
const std::string READERS("Virtual PCD 00 00\0Virtual PCD 00 01\0\0", 37);
// As with READERS, explicit lengths keep bytes a C string would cut off, such as the zero bytes of
// SELECT.
const std::string ATR("\x3B\x02\x14\x50", 4);
const std::string SELECT("\x00\xA4\x04\x00\x00", 5);
const std::string OK_SW("\x90\x00", 2);
constexpr int32_t REMOVED = pcsc::W_REMOVED_CARD;

std::string Reply(const std::string& payload)
{
    // Wraps a reply payload in a length-prefixed field, which is the whole frame the server sends
    // back.
    return EncodeField(payload);
}

// A well-behaved daemon with one reader and one card.
std::optional<std::string> FakeDaemon(const std::string& payload)
{
    switch (RequestOperation(payload)) {
    case TWireOperation::EstablishContext:
        return Reply(Encode(TEstablishContextReply{0, CONTEXT}));
    case TWireOperation::ListReaders:
        return Reply(Encode(TListReadersReply{0, READERS}));
    case TWireOperation::ReleaseContext:
        return Reply(Encode(TReleaseContextReply{0}));
    case TWireOperation::Connect:
        return Reply(Encode(TConnectReply{0, CARD, pcsc::PROTOCOL_T1}));
    case TWireOperation::Disconnect:
        return Reply(Encode(TDisconnectReply{0}));
    case TWireOperation::State:
        return Reply(Encode(TStateReply{0, 6, pcsc::PROTOCOL_T1, ATR}));
    case TWireOperation::Transmit:
        return Reply(Encode(TTransmitReply{0, OK_SW}));
    case TWireOperation::Unknown:
        break;
    }
    // An unknown operation with an empty payload, such as the keep-alive frame, gets an empty
    // frame back; any other unknown payload gets an invalid-parameter result.
    return Reply(payload.empty() ? std::string() : EncodeResultOnly(pcsc::E_INVALID_PARAMETER));
}

class RemoteReadersTest : public ::testing::Test
{
protected:
    std::unique_ptr<TRemoteReaders> Client(const std::string& port, TRemoteReaderOptions options = {})
    {
        // The client reads time only through this lambda, so a test moves time forward by
        // assigning to Tick.
        options.Tick = [this] { return Tick; };
        return std::make_unique<TRemoteReaders>("127.0.0.1", port, std::move(options));
    }

    // Connects to the card through `client`; true when every output arrived.
    static bool PowerOn(TRemoteReaders& client)
    {
        uint32_t context = 0, card = 0, protocol = 0;
        // Asks for preferred protocols 3 and ignores the context, card and protocol values; only
        // the two result codes decide the answer.
        return client.EstablishContext(pcsc::SCOPE_USER, context) == 0 &&
               client.Connect(context, "Virtual PCD 00 00", pcsc::SHARE_EXCLUSIVE, 3, card, protocol) == 0;
    }

    uint32_t Tick = 50000;
};

TEST_F(RemoteReadersTest, EveryOperationCarriesItsFieldsOnOneConnection)
{
    TTestWireServer server(FakeDaemon);
    auto client = Client(server.PortText());

    uint32_t context = 0;
    EXPECT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), 0);
    EXPECT_EQ(context, CONTEXT);

    // Room for 64 bytes, more than the 37 the list needs, so the whole list comes back.
    char names[64] = {};
    uint32_t namesLength = sizeof names;
    EXPECT_EQ(client->ListReaders(context, names, namesLength), 0);
    EXPECT_EQ(std::string(names, namesLength), READERS);

    uint32_t card = 0, active = 0;
    EXPECT_EQ(client->Connect(context, "Virtual PCD 00 00", pcsc::SHARE_EXCLUSIVE, 3, card, active), 0);
    EXPECT_EQ(card, CARD);
    EXPECT_EQ(active, pcsc::PROTOCOL_T1);

    uint32_t state = 0, protocol = 0;
    uint8_t atr[33] = {};
    uint32_t atrLength = sizeof atr;
    EXPECT_EQ(client->State(card, state, protocol, atr, atrLength), 0);
    EXPECT_EQ(state, 6u);
    EXPECT_EQ(protocol, pcsc::PROTOCOL_T1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(atr), atrLength), ATR);

    uint8_t response[258] = {};
    uint32_t responseLength = sizeof response;
    EXPECT_EQ(client->Transmit(card, active, reinterpret_cast<const uint8_t*>(SELECT.data()),
                               static_cast<uint32_t>(SELECT.size()), response, responseLength),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response), responseLength), OK_SW);

    EXPECT_EQ(client->Disconnect(card, pcsc::UNPOWER_CARD), 0);
    EXPECT_EQ(client->ReleaseContext(context), 0);
    // Destroying the client closes its connection before the frames are checked.
    client.reset();

    // All seven operations travelled over a single accepted connection.
    EXPECT_EQ(server.Accepted(), 1);
    const std::vector<std::string> frames = server.Frames();
    ASSERT_EQ(frames.size(), 7u);
    // Each frame starts with a length prefix of wire::LENGTH_SIZE bytes; the rest is the request
    // payload.
    auto payload = [&](size_t i) { return frames[i].substr(wire::LENGTH_SIZE); };

    // Starts from a scope of 99, so a decode that never sets the field cannot pass the check.
    TEstablishContextRequest establish{99};
    EXPECT_TRUE(Decode(payload(0), establish));
    EXPECT_EQ(establish.Scope, pcsc::SCOPE_USER);
    TListReadersRequest list;
    EXPECT_TRUE(Decode(payload(1), list));
    EXPECT_EQ(list.Context, CONTEXT);
    TConnectRequest connect;
    EXPECT_TRUE(Decode(payload(2), connect));
    EXPECT_EQ(connect.Context, CONTEXT);
    EXPECT_EQ(connect.Reader, "Virtual PCD 00 00");
    EXPECT_EQ(connect.ShareMode, pcsc::SHARE_EXCLUSIVE);
    EXPECT_EQ(connect.PreferredProtocols, 3u);
    // The state query of the protocol's example, byte for byte.
    EXPECT_EQ(frames[3], EncodeField(Encode(TStateRequest{CARD})));
    // The transmit request is checked as a whole frame against a fixed byte string of 50 bytes.
    EXPECT_EQ(frames[4], EncodeField(std::string("\x0D\0\0\0SCardTransmit\x04\0\0\0\0\0\x01\0"
                                                 "\x08\0\0\0\x02\0\0\0\x08\0\0\0\x05\0\0\0\x00\xA4\x04\0\0\0\0\0\0",
                                                 50)));
    TDisconnectRequest disconnect;
    EXPECT_TRUE(Decode(payload(5), disconnect));
    EXPECT_EQ(disconnect.Card, CARD);
    EXPECT_EQ(disconnect.Disposition, pcsc::UNPOWER_CARD);
    TReleaseContextRequest release;
    EXPECT_TRUE(Decode(payload(6), release));
    EXPECT_EQ(release.Context, CONTEXT);
}

TEST_F(RemoteReadersTest, DaemonFailureCodesPassThrough)
{
    TTestWireServer server([](const std::string& payload) -> std::optional<std::string> {
        switch (RequestOperation(payload)) {
        case TWireOperation::State:
            // Only State, Transmit and ListReaders fail here; every other operation gets
            // FakeDaemon's normal answer.
            return Reply(Encode(TStateReply{REMOVED, 0, 0, ""}));
        case TWireOperation::Transmit:
            return Reply(Encode(TTransmitReply{REMOVED, ""}));
        case TWireOperation::ListReaders:
            return Reply(Encode(TListReadersReply{pcsc::E_NO_READERS_AVAILABLE, ""}));
        default:
            return FakeDaemon(payload);
        }
    });
    auto client = Client(server.PortText());

    // A failed state query leaves every output as it was.
    uint32_t state = 7, protocol = 7;
    uint8_t atr[33] = {0xEE};
    uint32_t atrLength = sizeof atr;
    EXPECT_EQ(client->State(CARD, state, protocol, atr, atrLength), REMOVED);
    EXPECT_EQ(state, 7u);
    EXPECT_EQ(protocol, 7u);
    EXPECT_EQ(atr[0], 0xEE);
    EXPECT_EQ(atrLength, sizeof atr);

    // A failed exchange reports no response bytes.
    uint8_t response[258] = {};
    uint32_t responseLength = sizeof response;
    EXPECT_EQ(client->Transmit(CARD, 2, reinterpret_cast<const uint8_t*>(SELECT.data()), 5, response, responseLength),
              REMOVED);
    EXPECT_EQ(responseLength, 0u);

    char names[16];
    uint32_t namesLength = sizeof names;
    EXPECT_EQ(client->ListReaders(CONTEXT, names, namesLength), pcsc::E_NO_READERS_AVAILABLE);
    // A failed list also reports zero bytes, as a failed Transmit does.
    EXPECT_EQ(namesLength, 0u);
}

// Replies that are not replies: each must give -1 with the outputs untouched, and must neither hang
// nor break the next operation, which gets a fresh connection where the stream could be out of step.
struct TBadReply
{
    const char* Name;
    std::optional<std::string> Bytes;
};

// Each case replaces the answer to the test's first Connect only.
const TBadReply BAD_REPLIES[] = {
    {"ConnectionClosed", std::nullopt},
    {"EmptyPayload", EncodeField("")},
    {"ShortResultField", EncodeField(EncodeField(std::string("\0\0", 2)))},
    {"SuccessWithoutOutputs", EncodeField(EncodeResultOnly(0))},
    {"HeaderCutShort", std::string("\x10\0", 2)},
    {"PayloadCutShort", std::string("\x10\0\0\0\x04\0\0\0", 8)},
    {"NegativeLength", std::string("\xFF\xFF\xFF\xFF\x04\0\0\0\0\0\0\0", 12)},
    {"LongerThanReplyBuffer", std::string("\xFD\x13\0\0", 4) + std::string(5117, '\0')},
    {"NoReplyAtAll", std::string()},
    {"BytesAfterTheReply", EncodeField(Encode(TConnectReply{0, 1, 2})) + std::string(1, '\0')},
};

class BadReplyTest : public RemoteReadersTest, public ::testing::WithParamInterface<TBadReply>
{
};

TEST_P(BadReplyTest, GivesMinusOneAndLeavesOutputs)
{
    bool misbehave = true;
    // The flag makes only the first Connect misbehave; the second one gets FakeDaemon's normal
    // reply.
    TTestWireServer server([&](const std::string& payload) -> std::optional<std::string> {
        if (RequestOperation(payload) == TWireOperation::Connect && misbehave) {
            misbehave = false;
            return GetParam().Bytes;
        }
        return FakeDaemon(payload);
    });
    TRemoteReaderOptions options;
    // A short reply timeout keeps the cases that never answer from slowing the suite.
    options.ReplyTimeoutMs = 300;
    auto client = Client(server.PortText(), std::move(options));

    // Sentinel values that the failed Connect must leave untouched.
    uint32_t card = 0x11111111, active = 0x22222222;
    EXPECT_EQ(client->Connect(CONTEXT, "Virtual PCD 00 00", 1, 3, card, active), pcsc::REMOTE_NO_REPLY);
    EXPECT_EQ(card, 0x11111111u);
    EXPECT_EQ(active, 0x22222222u);
    // Requires an error text only in the case where the server closed the connection; for the
    // other cases the text is not checked.
    EXPECT_FALSE(client->LastError().empty() && !GetParam().Bytes);

    // No connection failure was recorded, so the next operation may reconnect at once.
    EXPECT_EQ(client->Connect(CONTEXT, "Virtual PCD 00 00", 1, 3, card, active), 0);
    EXPECT_EQ(card, CARD);
}

INSTANTIATE_TEST_SUITE_P(Replies, BadReplyTest, ::testing::ValuesIn(BAD_REPLIES),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

TEST_F(RemoteReadersTest, CopiesStayWithinTheCallersCapacity)
{
    // One byte longer than the 33-byte ATR buffer and than the 258-byte response buffer given
    // below.
    const std::string longAtr(34, '\x3B');
    const std::string longResponse(259, '\x61');
    TTestWireServer server([&](const std::string& payload) -> std::optional<std::string> {
        switch (RequestOperation(payload)) {
        case TWireOperation::State:
            return Reply(Encode(TStateReply{0, 6, 2, longAtr}));
        case TWireOperation::Transmit:
            return Reply(Encode(TTransmitReply{0, longResponse}));
        default:
            return FakeDaemon(payload);
        }
    });
    auto client = Client(server.PortText());

    char names[10];
    std::memset(names, '#', sizeof names);
    // The buffer holds 10 bytes but the stated capacity is 5, so the sixth byte must keep its fill
    // character.
    uint32_t namesLength = 5;
    EXPECT_EQ(client->ListReaders(CONTEXT, names, namesLength), 0);
    EXPECT_EQ(namesLength, 5u);
    // The list is cut at five bytes and still succeeds with length 5, while the longer ATR and
    // response below fail with insufficient buffer.
    EXPECT_EQ(std::string(names, 6), "Virtu#");

    uint8_t atr[34];
    std::memset(atr, 0xEE, sizeof atr);
    uint32_t atrLength = 33, state = 0, protocol = 0;
    EXPECT_EQ(client->State(CARD, state, protocol, atr, atrLength), pcsc::E_INSUFFICIENT_BUFFER);
    // The ATR that does not fit is refused outright: no byte is written and the length and state
    // stay as given.
    EXPECT_EQ(atrLength, 33u);
    EXPECT_EQ(atr[0], 0xEE);
    EXPECT_EQ(state, 0u);

    uint8_t response[260];
    std::memset(response, 0xEE, sizeof response);
    uint32_t responseLength = 258;
    EXPECT_EQ(client->Transmit(CARD, 2, reinterpret_cast<const uint8_t*>(SELECT.data()), 5, response, responseLength),
              pcsc::E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(responseLength, 0u);
    // Index 258 is the first byte past the stated capacity; it keeps its fill value.
    EXPECT_EQ(response[258], 0xEE);
}

TEST_F(RemoteReadersTest, ReplyFillingTheWholeReplyBufferIsReadWhole)
{
    // 5120 bytes: length, result field, list field header, 5104 bytes of names.
    const std::string list(5104, 'R');
    TTestWireServer server([&](const std::string&) -> std::optional<std::string> {
        return Reply(Encode(TListReadersReply{0, list}));
    });
    // Checks that the reply frame is exactly MAX_REPLY_FRAME bytes, the largest the client should
    // accept.
    ASSERT_EQ(Reply(Encode(TListReadersReply{0, list})).size(), wire::MAX_REPLY_FRAME);
    auto client = Client(server.PortText());
    // A buffer larger than the list, so only the reply's frame size is under test.
    std::string names(6000, '\0');
    uint32_t namesLength = static_cast<uint32_t>(names.size());
    EXPECT_EQ(client->ListReaders(CONTEXT, names.data(), namesLength), 0);
    EXPECT_EQ(namesLength, list.size());
}

TEST_F(RemoteReadersTest, OnlyACommandThatNeedsItMakesALongerFrameAndNothingBeyondTheLongestApduIsSent)
{
    TTestWireServer server(FakeDaemon);
    auto client = Client(server.PortText());
    // One byte more than the longest allowed command, so every length tried fits in the buffer.
    const std::vector<uint8_t> command(wire::MAX_EXTENDED_COMMAND + 1, 0x80);
    uint8_t response[258];
    uint32_t responseLength = sizeof response;

    // A 975-byte command fills a standard request frame exactly; 976 bytes makes the frame one
    // byte longer; the longest command fills the long request frame.
    for (const uint32_t length : {975u, 976u, static_cast<uint32_t>(wire::MAX_EXTENDED_COMMAND)}) {
        responseLength = sizeof response;
        EXPECT_EQ(client->Transmit(CARD, 2, command.data(), length, response, responseLength), 0) << length;
    }
    const uint32_t tooLong = static_cast<uint32_t>(wire::MAX_EXTENDED_COMMAND + 1);
    // The too-long command and the largest 32-bit length are both refused before anything is sent.
    EXPECT_EQ(client->Transmit(CARD, 2, command.data(), tooLong, response, responseLength), pcsc::E_INVALID_PARAMETER);
    EXPECT_EQ(client->Transmit(CARD, 2, command.data(), 0xFFFFFFFF, response, responseLength),
              pcsc::E_INVALID_PARAMETER);

    // Reader names keep the limit of every service.
    const std::string longName(976, 'N');
    uint32_t card = 0, active = 0;
    // A reader name of 976 characters is refused even though a command of that length may be sent.
    EXPECT_EQ(client->Connect(CONTEXT, longName.c_str(), 1, 3, card, active), pcsc::E_INVALID_PARAMETER);

    const std::vector<std::string> frames = server.Frames();
    // Only the three accepted commands reached the server; the refused commands and the refused
    // Connect never did.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), wire::MAX_REQUEST_FRAME);
    EXPECT_EQ(frames[1].size(), wire::MAX_REQUEST_FRAME + 1);
    EXPECT_EQ(frames[2].size(), wire::MAX_LONG_REQUEST_FRAME);
}

TEST_F(RemoteReadersTest, LongAnswerIsReadWholeAndOneBeyondTheLongestFrameIsRefused)
{
    // 65536 data bytes plus the two-byte status word, sized so the reply frame is exactly
    // MAX_LONG_REPLY_FRAME.
    const std::string answer = std::string(65536, '\xA5') + OK_SW;
    std::string replyData = answer;
    // Captures replyData by reference, so changing it later changes what the server sends.
    TTestWireServer server([&](const std::string& payload) -> std::optional<std::string> {
        if (RequestOperation(payload) == TWireOperation::Transmit)
            return Reply(Encode(TTransmitReply{0, replyData}));
        return FakeDaemon(payload);
    });
    ASSERT_EQ(Reply(Encode(TTransmitReply{0, answer})).size(), wire::MAX_LONG_REPLY_FRAME);
    auto client = Client(server.PortText());
    std::vector<uint8_t> response(wire::MAX_EXTENDED_ANSWER);
    uint32_t responseLength = static_cast<uint32_t>(response.size());
    const uint8_t readAll[] = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(client->Transmit(CARD, 2, readAll, sizeof readAll, response.data(), responseLength), 0)
        << client->LastError();
    EXPECT_EQ(std::string(response.begin(), response.begin() + responseLength), answer);

    // One more byte makes the reply frame one byte longer than the longest allowed, and the client
    // refuses it.
    replyData.push_back('\x00');
    responseLength = static_cast<uint32_t>(response.size());
    EXPECT_EQ(client->Transmit(CARD, 2, readAll, sizeof readAll, response.data(), responseLength),
              pcsc::REMOTE_NO_REPLY);
    EXPECT_EQ(client->LastError(), "reply longer than " + std::to_string(wire::MAX_LONG_REPLY_FRAME) + " bytes");
}

// An older service reads request frames of 1,024 bytes at most: it refuses a longer one with a code, or the oldest
// end the connection; either way the client's note says what the service takes.
TEST_F(RemoteReadersTest, OlderServicesRefusalOfALongFrameIsNotedAndNotAskedAgain)
{
    const std::vector<uint8_t> command(4096, 0x80);
    uint8_t response[258];
    const std::string reason = "the reader service takes commands of at most 975 bytes";
    {
        // A server whose largest request frame is MAX_REQUEST_FRAME, so a 976-byte command is too
        // long for it.
        TTestWireServer older(FakeDaemon, 0, wire::MAX_REQUEST_FRAME);
        auto client = Client(older.PortText());
        for (int round = 0; round < 2; ++round) {
            uint32_t responseLength = sizeof response;
            EXPECT_EQ(client->Transmit(CARD, 2, command.data(), 976, response, responseLength),
                      pcsc::E_INSUFFICIENT_BUFFER);
            // Each round gives the same note, but only the first round sends the command; the
            // second is refused from the limit the client has kept.
            EXPECT_EQ(client->TakeNote(), reason);
            EXPECT_EQ(client->TakeNote(), "") << "a note is handed out once";
        }
        uint32_t responseLength = sizeof response;
        // A 975-byte command still fits the older service's frame and goes through.
        EXPECT_EQ(client->Transmit(CARD, 2, command.data(), 975, response, responseLength), 0);
        EXPECT_EQ(client->TakeNote(), "");
        // The second long command stayed here.
        EXPECT_EQ(older.Frames().size(), 2u);
    }
    TTestWireServer oldest([](const std::string& payload) -> std::optional<std::string> {
        // The extra 4 bytes stand for the length prefix; any frame over the limit gets no reply
        // and its connection is ended.
        if (payload.size() + 4 > wire::MAX_REQUEST_FRAME)
            return std::nullopt;
        return FakeDaemon(payload);
    });
    auto client = Client(oldest.PortText());
    uint32_t responseLength = sizeof response;
    EXPECT_EQ(client->Transmit(CARD, 2, command.data(), 4096, response, responseLength), pcsc::REMOTE_NO_REPLY);
    // The note gives the command length, why the connection ended, and the size an older service
    // takes.
    EXPECT_EQ(client->TakeNote(), "the reader service ended the connection on a command of 4096 bytes (connection "
                                  "closed by the service); an older service takes commands of at most 975 bytes");
}

TEST_F(RemoteReadersTest, StoppedServiceFailsAtOnceAndIsRetriedOnlyAfterTenSeconds)
{
    uint16_t port = 0;
    {
        // Binds a server only to get a free port, then closes it so nothing listens there.
        TTestWireServer probe(FakeDaemon);
        port = probe.Port();
    }
    auto client = Client(std::to_string(port));
    uint32_t context = 0xCCCCCCCC;

    const uint32_t failedAt = Tick;
    EXPECT_EQ(client->EstablishContext(0, context), pcsc::REMOTE_NO_REPLY);
    // The failed attempt leaves the sentinel context untouched and sets an error text.
    EXPECT_EQ(context, 0xCCCCCCCCu);
    EXPECT_FALSE(client->LastError().empty());

    TTestWireServer server(FakeDaemon, port);
    // Up to and including 10000 ms after the failure, the client fails without connecting, even
    // though a server now listens.
    for (uint32_t later : {0u, 1u, 5000u, 10000u}) {
        Tick = failedAt + later;
        EXPECT_EQ(client->EstablishContext(0, context), pcsc::REMOTE_NO_REPLY) << later;
    }
    // No attempt during the wait reached the new server.
    EXPECT_EQ(server.Accepted(), 0);

    Tick = failedAt + 10001;
    // At 10001 ms the client connects again, and a success clears the error text.
    EXPECT_EQ(client->EstablishContext(0, context), 0);
    EXPECT_EQ(context, CONTEXT);
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_TRUE(client->LastError().empty());
}

TEST_F(RemoteReadersTest, ReconnectRuleSurvivesTheTickCounterWrapping)
{
    uint16_t port = 0;
    {
        TTestWireServer probe(FakeDaemon);
        port = probe.Port();
    }
    auto client = Client(std::to_string(port));
    uint32_t context = 0;
    Tick = 0xFFFFF000;
    EXPECT_EQ(client->EstablishContext(0, context), pcsc::REMOTE_NO_REPLY);
    TTestWireServer server(FakeDaemon, port);
    // 0xFFFFF000 plus 10000 wraps past zero to 0x1710; the elapsed time, taken modulo 2^32, is
    // still 10000, so this is still inside the wait.
    Tick = 0xFFFFF000u + 10000u; // wrapped past zero
    EXPECT_EQ(client->EstablishContext(0, context), pcsc::REMOTE_NO_REPLY);
    Tick = 0xFFFFF000u + 10001u;
    EXPECT_EQ(client->EstablishContext(0, context), 0);
}

TEST_F(RemoteReadersTest, ServiceRestartedWhileIdleIsFoundByKeepAliveThenReconnected)
{
    auto server = std::make_unique<TTestWireServer>(FakeDaemon);
    const uint16_t port = server->Port();
    auto client = Client(server->PortText());
    ASSERT_TRUE(PowerOn(*client));

    server.reset();
    server = std::make_unique<TTestWireServer>(FakeDaemon, port);
    // One keep-alive interval after the last exchange, Poll sends a keep-alive on the old
    // connection and finds it gone.
    Tick += TRemoteReaders::KEEP_ALIVE_INTERVAL_MS;
    client->Poll();
    EXPECT_FALSE(client->Connected());

    uint32_t context = 0;
    // The operation reconnects at the same tick, so losing a working connection does not start the
    // ten-second wait.
    EXPECT_EQ(client->EstablishContext(0, context), 0);
    EXPECT_EQ(server->Accepted(), 1);
}

TEST_F(RemoteReadersTest, KeepAliveIsTheEmptyFrameAfterThreeIdleSeconds)
{
    TTestWireServer server(FakeDaemon);
    auto client = Client(server.PortText());

    // No exchange has happened yet, so neither Poll sends anything, however long the idle time.
    client->Poll();
    Tick += 10 * TRemoteReaders::KEEP_ALIVE_INTERVAL_MS;
    client->Poll();
    EXPECT_TRUE(server.Frames().empty()) << "no keep-alive before the first exchange";

    uint32_t context = 0;
    ASSERT_EQ(client->EstablishContext(0, context), 0);
    Tick += TRemoteReaders::KEEP_ALIVE_INTERVAL_MS - 1;
    client->Poll();
    // One millisecond short of the interval only the EstablishContext frame has been sent.
    EXPECT_EQ(server.Frames().size(), 1u);

    Tick += 1;
    client->Poll();
    // The second Poll at the same tick sends nothing more, because the keep-alive restarted the
    // idle time.
    client->Poll();
    std::vector<std::string> frames = server.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], std::string(4, '\0'));

    Tick += TRemoteReaders::KEEP_ALIVE_INTERVAL_MS;
    client->Poll();
    frames = server.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], std::string(4, '\0'));
    // All keep-alives went over the one connection, which is still open.
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_TRUE(client->Connected());
}

TEST_F(RemoteReadersTest, ContextsLeftOpenAreReleasedWhenTheClientGoes)
{
    uint32_t next = 100;
    TTestWireServer server([&](const std::string& payload) -> std::optional<std::string> {
        if (RequestOperation(payload) == TWireOperation::EstablishContext)
            return Reply(Encode(TEstablishContextReply{0, next++}));
        return FakeDaemon(payload);
    });
    auto client = Client(server.PortText());
    uint32_t first = 0, second = 0;
    ASSERT_EQ(client->EstablishContext(0, first), 0);
    ASSERT_EQ(client->EstablishContext(0, second), 0);
    ASSERT_EQ(client->ReleaseContext(first), 0);
    // The second context is still open when the client is destroyed.
    client.reset();

    std::vector<uint32_t> released;
    // Every frame is tried as a release request; the ones that decode give the released contexts
    // in the order they were sent.
    for (const std::string& frame : server.Frames()) {
        TReleaseContextRequest release;
        if (Decode(frame.substr(wire::LENGTH_SIZE), release))
            released.push_back(release.Context);
    }
    // The explicit release comes first and the release made when the client went comes second; no
    // context is released twice.
    EXPECT_EQ(released, (std::vector<uint32_t>{first, second}));
}

// The local side of an empty host: records what reaches it.
class TRecordingLocal final : public TPcscApi
{
public:
    int32_t EstablishContext(uint32_t, uint32_t& context) override
    {
        // A fixed context, so the test can tell that the value came from the local side.
        context = 0x77;
        Calls.push_back("EstablishContext");
        return 0;
    }
    int32_t ReleaseContext(uint32_t) override
    {
        Calls.push_back("ReleaseContext");
        return 0;
    }
    int32_t ListReaders(uint32_t, char*, uint32_t&) override { return Unexpected(); }
    int32_t Connect(uint32_t, const char*, uint32_t, uint32_t, uint32_t&, uint32_t&) override { return Unexpected(); }
    int32_t State(uint32_t, uint32_t&, uint32_t&, uint8_t*, uint32_t&) override { return Unexpected(); }
    int32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t&) override
    {
        return Unexpected();
    }
    int32_t Disconnect(uint32_t, uint32_t) override
    {
        Calls.push_back("Disconnect");
        // A failure code the client must pass back unchanged.
        return pcsc::E_INVALID_HANDLE;
    }
    std::vector<std::string> Calls;

private:
    // Returns success but records the call, so any call that should not have reached the local
    // side shows up in Calls.
    int32_t Unexpected()
    {
        Calls.push_back("unexpected");
        return 0;
    }
};

TEST_F(RemoteReadersTest, EmptyHostKeepsContextAndDisconnectLocalAndFailsTheRest)
{
    auto local = std::make_shared<TRecordingLocal>();
    TRemoteReaderOptions options;
    options.Local = local;
    {
        // An empty host name with a local layer: opening contexts and Disconnect are served
        // locally.
        TRemoteReaders client("", "2007", options);
        uint32_t context = 0;
        EXPECT_EQ(client.EstablishContext(0, context), 0);
        EXPECT_EQ(context, 0x77u);
        char names[8];
        uint32_t length = sizeof names;
        // Listing readers fails without reaching the local layer and leaves the length as given.
        EXPECT_EQ(client.ListReaders(context, names, length), pcsc::REMOTE_NO_REPLY);
        EXPECT_EQ(length, sizeof names);
        EXPECT_EQ(client.Disconnect(1, pcsc::UNPOWER_CARD), pcsc::E_INVALID_HANDLE);
    }
    // The context still open when the client went was given back to the local layer.
    EXPECT_EQ(local->Calls, (std::vector<std::string>{"EstablishContext", "Disconnect", "ReleaseContext"}));
}

TEST_F(RemoteReadersTest, UnknownPortNameIsAFailedAttemptNotAnException)
{
    auto client = Client("no-such-service-name");
    uint32_t context = 5;
    EXPECT_EQ(client->EstablishContext(0, context), pcsc::REMOTE_NO_REPLY);
    EXPECT_EQ(context, 5u);
    // rfind from position 0 works as a starts-with check on the error text.
    EXPECT_EQ(client->LastError().rfind("cannot resolve the address: ", 0), 0u) << client->LastError();
}

} // namespace
} // namespace quillon
