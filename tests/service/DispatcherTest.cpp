// The request dispatcher on a fake card layer: each operation's reply, failures passed through,
// requests cut short, and names that match no operation.
#include "DMUnit.h"
#include "FakePcsc.h"
#include "WireCodec.h"
#include "WireMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using test::TFakePcsc;

class DispatcherTest : public ::testing::Test
{
protected:
    // Sends an establish-context request through the dispatcher and returns the context it hands
    // back. The checks are EXPECT rather than ASSERT because gtest's fatal assertions can only be
    // used in functions returning void; a failure is recorded and the test goes on with whatever
    // Context the decoded reply holds.
    uint32_t Establish()
    {
        TEstablishContextReply reply;
        EXPECT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), reply));
        EXPECT_EQ(reply.Result, pcsc::S_SUCCESS);
        return reply.Context;
    }

    // Opens a fresh context and then an exclusive connection to the second fake reader. The
    // preferred protocols 3 include the T1 bit, and the fake chooses T1 whenever that bit is set,
    // which is why T1 is expected. Each call leaves a new context open as well as a card.
    uint32_t ConnectCard()
    {
        TConnectReply reply;
        const TConnectRequest request{Establish(), "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3};
        EXPECT_TRUE(Decode(Dunmeres.HandleRequest(Encode(request)), reply));
        EXPECT_EQ(reply.Result, pcsc::S_SUCCESS);
        EXPECT_EQ(reply.ActiveProtocol, pcsc::PROTOCOL_T1);
        return reply.Card;
    }

    TFakePcsc Pcsc;
    // Built from Pcsc, which is declared above it: members are constructed in declaration order
    // and destroyed in reverse, so the fake card layer exists before the dispatcher and outlives
    // it.
    TDunmeres Dunmeres{Pcsc};
};

TEST_F(DispatcherTest, ContextListAndReleaseRoundTrip)
{
    const uint32_t context = Establish();

    TListReadersReply list;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TListReadersRequest{context})), list));
    EXPECT_EQ(list.Result, pcsc::S_SUCCESS);
    // The length 29 is needed because the literal holds embedded NULs; without it the string would
    // end at the first one. Each reader name ends in a NUL, and one more NUL closes the list.
    EXPECT_EQ(list.Names, std::string("Fake Reader 0\0Fake Reader 1\0\0", 29));

    TReleaseContextReply released;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TReleaseContextRequest{context})), released));
    EXPECT_EQ(released.Result, pcsc::S_SUCCESS);
    // The second release is the card layer's to refuse, and its code goes back unchanged.
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TReleaseContextRequest{context})), released));
    EXPECT_EQ(released.Result, pcsc::E_INVALID_HANDLE);
    // The first release erased the context from the fake's set, so nothing is left open at the
    // card layer.
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
}

TEST_F(DispatcherTest, ListingWithoutReadersRepliesCodeAndEmptyList)
{
    // With no names, the fake answers E_NO_READERS_AVAILABLE before it writes anything to the name
    // buffer.
    Pcsc.Readers.clear();
    const std::string reply = Dunmeres.HandleRequest(Encode(TListReadersRequest{Establish()}));
    // Compared byte for byte: the failed listing still sends its names field, empty, after the
    // result field, so the reply keeps the shape of a successful one.
    EXPECT_EQ(reply, EncodeField(U32ToBytes(static_cast<uint32_t>(pcsc::E_NO_READERS_AVAILABLE))) + EncodeField(""));
}

TEST_F(DispatcherTest, ConnectStateTransmitDisconnect)
{
    const uint32_t card = ConnectCard();
    EXPECT_EQ(Pcsc.LastReader, "Fake Reader 1");

    // The ATR is set after connecting because the fake copies Atr only inside State. The test
    // expects success, so the buffer the dispatcher passes to the fake holds at least these 19
    // bytes; a shorter one would get E_INSUFFICIENT_BUFFER.
    Pcsc.Atr.assign(19, 0x3B);
    TStateReply state;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TStateRequest{card})), state));
    EXPECT_EQ(state.Result, pcsc::S_SUCCESS);
    // 6 and T1 are the fake's defaults for CardState and CardProtocol.
    EXPECT_EQ(state.State, 6u);
    EXPECT_EQ(state.Protocol, pcsc::PROTOCOL_T1);
    EXPECT_EQ(state.Atr, std::string(19, '\x3B'));

    // The fake appends 90 00 to ResponseData, so these two bytes come back as the four bytes 6F 00
    // 90 00 checked below.
    Pcsc.ResponseData = {0x6F, 0x00};
    // The request names T0 although the card was connected with T1.
    TTransmitRequest command{card, pcsc::PROTOCOL_T0, 8, std::string("\x00\xA4\x04\x00\x00", 5)};
    TTransmitReply response;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(command)), response));
    EXPECT_EQ(response.Result, pcsc::S_SUCCESS);
    EXPECT_EQ(response.Response, std::string("\x6F\x00\x90\x00", 4));
    // The client's send PCI chooses the framing.
    EXPECT_EQ(Pcsc.LastProtocol, pcsc::PROTOCOL_T0);
    EXPECT_EQ(Pcsc.LastCommand, (std::vector<uint8_t>{0x00, 0xA4, 0x04, 0x00, 0x00}));

    TDisconnectReply disconnected;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TDisconnectRequest{card, pcsc::UNPOWER_CARD})), disconnected));
    EXPECT_EQ(disconnected.Result, pcsc::S_SUCCESS);
}

// Two contexts are opened so that the single notice checked at the end covers both being replaced.
TEST_F(DispatcherTest, ContextOfARestartedServiceGoesOnWithANewOneToldOnce)
{
    std::vector<std::string> notices;
    Dunmeres.OnNotice = [&](const std::string& text) { notices.push_back(text); };
    const uint32_t context = Establish();
    const uint32_t other = Establish();

    // Restart(true) moves both contexts into the fake's forgotten set and keeps the service down,
    // so the fake also refuses any new context with E_NO_SERVICE.
    Pcsc.Restart(true);
    TListReadersReply list;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TListReadersRequest{context})), list));
    EXPECT_EQ(list.Result, pcsc::E_NO_SERVICE) << "no new context while the service is away";
    EXPECT_TRUE(notices.empty());

    // Once the service is back, both old client handles list readers successfully; the fake would
    // answer E_NO_SERVICE on the forgotten contexts, so the dispatcher must now be passing new
    // ones in their place.
    Pcsc.ComeBack();
    for (const uint32_t used : {context, other}) {
        ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TListReadersRequest{used})), list));
        EXPECT_EQ(list.Result, pcsc::S_SUCCESS);
        EXPECT_EQ(list.Names, std::string("Fake Reader 0\0Fake Reader 1\0\0", 29));
    }
    TConnectReply connected;
    ASSERT_TRUE(
        Decode(Dunmeres.HandleRequest(Encode(TConnectRequest{context, "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3})),
               connected));
    EXPECT_EQ(connected.Result, pcsc::S_SUCCESS);
    // Two contexts were replaced and a card connected through one of them, yet exactly one notice
    // is expected.
    EXPECT_EQ(notices.size(), 1u);

    // The client's handles release the contexts that stand for them, so nothing is left at the service.
    TReleaseContextReply released;
    for (const uint32_t used : {context, other}) {
        ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TReleaseContextRequest{used})), released));
        EXPECT_EQ(released.Result, pcsc::S_SUCCESS);
    }
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
    // The dispatcher's handle table is empty too, so the replaced contexts left no entries behind.
    EXPECT_TRUE(Dunmeres.Handles().Empty());
}

TEST_F(DispatcherTest, ReaderNameEndsAtFirstNul)
{
    TConnectReply reply;
    // The name is 22 bytes with a NUL after the first reader's name. The connect succeeds and the
    // fake records only the part before the NUL, so the trailing bytes never reach the reader
    // lookup.
    const TConnectRequest request{Establish(), std::string("Fake Reader 0\0trailing", 22), pcsc::SHARE_EXCLUSIVE, 3};
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(request)), reply));
    EXPECT_EQ(reply.Result, pcsc::S_SUCCESS);
    EXPECT_EQ(Pcsc.LastReader, "Fake Reader 0");
}

TEST_F(DispatcherTest, FailedExchangeRepliesCodeAndTwoEmptyFields)
{
    const uint32_t card = ConnectCard();
    // The fake still checks the handle first, then answers W_REMOVED_CARD, the code the state test
    // below decodes from the same 0x80100069 bytes.
    Pcsc.CardRemoved = true;
    const std::string reply = Dunmeres.HandleRequest(
        Encode(TTransmitRequest{card, pcsc::PROTOCOL_T1, 8, std::string("\x00\xB0\x00\x00", 4)}));
    // The failed exchange keeps the three fields of a transmit reply: the result, then two empty
    // fields.
    EXPECT_EQ(reply, EncodeField(U32ToBytes(0x80100069u)) + EncodeField("") + EncodeField(""));
}

TEST_F(DispatcherTest, FailedStateRepliesCodeWithEmptyAtr)
{
    const uint32_t card = ConnectCard();
    Pcsc.CardRemoved = true;
    TStateReply state;
    const std::string reply = Dunmeres.HandleRequest(Encode(TStateRequest{card}));
    ASSERT_TRUE(Decode(reply, state));
    EXPECT_EQ(state.Result, pcsc::W_REMOVED_CARD);
    // The raw bytes show that the failed reply still carries state and protocol, as zero u32
    // fields, and an empty ATR field.
    EXPECT_EQ(reply, EncodeField(U32ToBytes(0x80100069u)) + EncodeU32Field(0) + EncodeU32Field(0) + EncodeField(""));
}

TEST_F(DispatcherTest, RequestCutShortIsCalledWithEmptyFields)
{
    // The context and nothing else: the layer is asked with an empty reader name and share mode 0, and refuses.
    const uint32_t context = Establish();
    // Calls counts every fake call, failed ones included, so the +1 below shows the truncated
    // request still reached the layer exactly once.
    const int callsBefore = Pcsc.Calls.load();
    const std::string reply = Dunmeres.HandleRequest(EncodeField("SCardConnectA") + EncodeU32Field(context));
    EXPECT_EQ(Pcsc.Calls.load(), callsBefore + 1);
    // The fake checks the share mode before the reader name, so share mode 0 is refused as
    // E_INVALID_PARAMETER; the reply then carries zero card and protocol fields.
    EXPECT_EQ(reply, EncodeField(U32ToBytes(static_cast<uint32_t>(pcsc::E_INVALID_PARAMETER))) + EncodeU32Field(0) +
                         EncodeU32Field(0));
}

TEST_F(DispatcherTest, RequestCutShortBeforeItsHandleIsRefusedWithoutACall)
{
    // Only the name: the handle reads as 0, which was never handed out.
    const int callsBefore = Pcsc.Calls.load();
    const std::string reply = Dunmeres.HandleRequest(EncodeField("SCardTransmit"));
    // Calls is unchanged: the dispatcher's own handle check refuses the request, and its reply
    // still has the three fields of a transmit reply.
    EXPECT_EQ(Pcsc.Calls.load(), callsBefore);
    EXPECT_EQ(reply, EncodeField(U32ToBytes(static_cast<uint32_t>(pcsc::E_INVALID_HANDLE))) + EncodeField("") +
                         EncodeField(""));
}

// A handle that another connection obtained, or that was never handed out, is refused before the card layer.
struct TForeignCase
{
    // Labels the case; the instantiation's name generator uses it as the test name suffix, so it
    // must be a valid gtest name.
    const char* Name;
    // Builds the request from a context and a card handle; each lambda uses only the handle its
    // operation takes. The lambdas capture nothing, so they convert to this plain function
    // pointer.
    std::string (*Request)(uint32_t context, uint32_t card);
};

// One case for each operation that takes a context or card handle from the client.
const TForeignCase FOREIGN_CASES[] = {
    {"List", [](uint32_t context, uint32_t) { return Encode(TListReadersRequest{context}); }},
    {"Release", [](uint32_t context, uint32_t) { return Encode(TReleaseContextRequest{context}); }},
    {"Connect",
     [](uint32_t context, uint32_t) {
         return Encode(TConnectRequest{context, "Fake Reader 0", pcsc::SHARE_SHARED, 3});
     }},
    {"Disconnect",
     [](uint32_t, uint32_t card) {
         return Encode(TDisconnectRequest{card, pcsc::LEAVE_CARD});
     }},
    {"State", [](uint32_t, uint32_t card) { return Encode(TStateRequest{card}); }},
    {"Transmit",
     [](uint32_t, uint32_t card) {
         return Encode(TTransmitRequest{card, pcsc::PROTOCOL_T1, 8, std::string(4, '\0')});
     }},
};

class ForeignHandleTest : public ::testing::TestWithParam<TForeignCase>
{
};

TEST_P(ForeignHandleTest, IsRefusedWithoutReachingTheCardLayer)
{
    TFakePcsc pcsc;
    // One session store shared by the three dispatchers below; each dispatcher's third argument is
    // the string by which the store tells clients apart.
    TDMSessions sessions(pcsc, 60000, nullptr);
    sessions.Start();
    TDunmeres owner(pcsc, &sessions, "address 192.0.2.1");
    TEstablishContextReply context;
    ASSERT_TRUE(Decode(owner.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), context));
    TConnectReply card;
    ASSERT_TRUE(
        Decode(owner.HandleRequest(Encode(TConnectRequest{context.Context, "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3})),
               card));
    // A vanished client of another address leaves its handles waiting; they are no more this client's than live ones.
    TDunmeres vanished(pcsc, &sessions, "address 192.0.2.3");
    TEstablishContextReply waitingContext;
    ASSERT_TRUE(Decode(vanished.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), waitingContext));
    TConnectReply waitingCard;
    ASSERT_TRUE(Decode(vanished.HandleRequest(
                           Encode(TConnectRequest{waitingContext.Context, "Fake Reader 0", pcsc::SHARE_EXCLUSIVE, 3})),
                       waitingCard));
    // Leave hands the vanished dispatcher's handle table to the store, where it waits; Waiting()
    // counts it as one.
    sessions.Leave(vanished.Client(), "192.0.2.3", std::move(vanished.Handles()));

    TDunmeres other(pcsc, &sessions, "address 192.0.2.2");
    const int callsBefore = pcsc.Calls.load();
    const struct
    {
        // Four pairs: the owner's live handles, the waiting handles of the vanished client, zeros,
        // and values never handed out.
        uint32_t Context, Card;
    } foreign[] = {{context.Context, card.Card}, {waitingContext.Context, waitingCard.Card}, {0, 0}, {0x1234, 0x5678}};
    for (const auto& handles : foreign) {
        const std::string reply = other.HandleRequest(GetParam().Request(handles.Context, handles.Card));
        // Only the first 8 bytes are compared, the encoded result field, because the rest of the
        // reply differs with each operation.
        EXPECT_EQ(reply.substr(0, 8), EncodeField(U32ToBytes(static_cast<uint32_t>(pcsc::E_INVALID_HANDLE))))
            << handles.Context << "/" << handles.Card;
    }
    // No call reached the fake, so every refusal came from the dispatcher; Waiting still at 1
    // shows that none of the attempts took up the waiting handles.
    EXPECT_EQ(pcsc.Calls.load(), callsBefore);
    EXPECT_EQ(sessions.Waiting(), 1u);
    // The owner's handles still work.
    TStateReply state;
    ASSERT_TRUE(Decode(owner.HandleRequest(Encode(TStateRequest{card.Card})), state));
    EXPECT_EQ(state.Result, pcsc::S_SUCCESS);
}

// Names each instance after its case, as in
// "ForeignHandleTest/IsRefusedWithoutReachingTheCardLayer/List".
INSTANTIATE_TEST_SUITE_P(Operations, ForeignHandleTest, ::testing::ValuesIn(FOREIGN_CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(HandleSessions, TheSameClientTakesUpEverythingItsEndedConnectionHeld)
{
    TFakePcsc pcsc;
    TDMSessions sessions(pcsc, 60000, nullptr);
    sessions.Start();
    TDunmeres first(pcsc, &sessions, "certificate ab12");
    TEstablishContextReply context;
    ASSERT_TRUE(Decode(first.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), context));
    TConnectReply card;
    ASSERT_TRUE(
        Decode(first.HandleRequest(Encode(TConnectRequest{context.Context, "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3})),
               card));
    // The same identity string is given to the next dispatcher, which then uses the card handle
    // straight away, with no request that takes the handles up first.
    sessions.Leave(first.Client(), "192.0.2.1", std::move(first.Handles()));

    TDunmeres again(pcsc, &sessions, "certificate ab12");
    TTransmitReply response;
    ASSERT_TRUE(Decode(again.HandleRequest(Encode(
                           TTransmitRequest{card.Card, pcsc::PROTOCOL_T1, 8, std::string("\x00\xB0\x00\x00", 4)})),
                       response));
    EXPECT_EQ(response.Result, pcsc::S_SUCCESS);
    // Its context came along with the card.
    TListReadersReply list;
    ASSERT_TRUE(Decode(again.HandleRequest(Encode(TListReadersRequest{context.Context})), list));
    EXPECT_EQ(list.Result, pcsc::S_SUCCESS);
    // Taking the handles up removed the waiting session from the store.
    EXPECT_EQ(sessions.Waiting(), 0u);
}

TEST(HandleSessions, WhatIsFreedIsResetThenReleasedAndReportedPerReader)
{
    TFakePcsc pcsc;
    std::vector<std::string> lines;
    // With 0 as the second argument, Leave frees the handles at once, as the EndsMade check right
    // after it shows; the callback receives a description of what was freed and the peer.
    TDMSessions sessions(
        pcsc, 0, [&lines](const std::string& what, const std::string& peer) { lines.push_back(what + ": " + peer); });
    sessions.Start();
    TDunmeres dunmeres(pcsc, &sessions, "address 192.0.2.1");
    TEstablishContextReply context;
    ASSERT_TRUE(Decode(dunmeres.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), context));
    TConnectReply card;
    ASSERT_TRUE(Decode(
        dunmeres.HandleRequest(Encode(TConnectRequest{context.Context, "Fake Reader 1", pcsc::SHARE_EXCLUSIVE, 3})),
        card));
    sessions.Leave(dunmeres.Client(), "192.0.2.1", std::move(dunmeres.Handles()));

    // The card is disconnected before its context is released, with the disposition 1 that the
    // test name calls a reset.
    EXPECT_EQ(pcsc.EndsMade(), (std::vector<std::string>{"disconnect " + std::to_string(card.Card) + " disposition 1",
                                                         "release " + std::to_string(context.Context)}));
    EXPECT_EQ(pcsc.OpenContexts(), 0u);
    // One line for each reader with its card handles, then one for the contexts; both were held
    // for almost no time, so 0.0 s.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Released reader \"Fake Reader 1\", 1 card handle held 0.0 s: 192.0.2.1");
    EXPECT_EQ(lines[1], "Released 1 context held 0.0 s: 192.0.2.1");
}

TEST(HandleSessions, AHandlerThatGoesAwayFreesWhatItStillHolds)
{
    TFakePcsc pcsc;
    {
        // Built without a session store; leaving this scope destroys it, and its destruction alone
        // must disconnect the card and release the context.
        TDunmeres dunmeres(pcsc);
        TEstablishContextReply context;
        ASSERT_TRUE(Decode(dunmeres.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), context));
        TConnectReply card;
        ASSERT_TRUE(Decode(
            dunmeres.HandleRequest(Encode(TConnectRequest{context.Context, "Fake Reader 0", pcsc::SHARE_EXCLUSIVE, 3})),
            card));
    }
    EXPECT_EQ(pcsc.OpenCards(), 0u);
    EXPECT_EQ(pcsc.OpenContexts(), 0u);
}

struct TUnknownCase
{
    const char* Name;
    // Passed to HandleRequest as it stands, with no outer frame.
    std::string Payload;
};

class UnknownOperationTest : public ::testing::TestWithParam<TUnknownCase>
{
};

TEST_P(UnknownOperationTest, RunsNothingAndRepliesOneResultField)
{
    TFakePcsc pcsc;
    TDunmeres dunmeres(pcsc);
    const std::string reply = dunmeres.HandleRequest(GetParam().Payload);
    // Every unknown or unreadable name gets the same single result field, and nothing reaches the
    // card layer.
    EXPECT_EQ(reply, EncodeResultOnly(pcsc::E_INVALID_PARAMETER));
    EXPECT_EQ(pcsc.Calls.load(), 0);
}

// Names match exactly: another case, a trailing NUL or a cut-short prefix match nothing, unlike
// reader names, which end at their first NUL. ShortOfALength has only two of the four length
// bytes; NegativeNameLength declares a length with every bit set.
const TUnknownCase UNKNOWN_CASES[] = {
    {"EmptyPayload", ""},
    {"ShortOfALength", std::string("\x05\x00", 2)},
    {"EmptyName", EncodeField("") + EncodeU32Field(0)},
    {"UnknownName", EncodeField("SCardGetAttrib") + EncodeU32Field(1)},
    {"NameInOtherCase", EncodeField("scardestablishcontext") + EncodeU32Field(0)},
    {"NameWithTrailingNul", EncodeField(std::string("SCardState\0", 11)) + EncodeU32Field(0x10000)},
    {"NameCutShort", EncodeField("SCardStat") + EncodeU32Field(0x10000)},
    {"NegativeNameLength", std::string("\xFF\xFF\xFF\xFF", 4) + "SCardState"},
};

INSTANTIATE_TEST_SUITE_P(Names, UnknownOperationTest, ::testing::ValuesIn(UNKNOWN_CASES),
                         [](const auto& c) { return std::string(c.param.Name); });

// A card layer that, like pcsc-lite, refreshes one process-wide table of reader states inside the
// listing and the state query, whatever the context: it records how many such calls overlapped.
class TSharedTablePcsc final : public TPcscApi
{
public:
    // Always hands out context 1, as Connect always hands out card 0x10000, so the threads below
    // can name these handles without reading any reply.
    int32_t EstablishContext(uint32_t, uint32_t& context) override
    {
        context = 1;
        return pcsc::S_SUCCESS;
    }
    int32_t ReleaseContext(uint32_t) override { return pcsc::S_SUCCESS; }
    int32_t ListReaders(uint32_t, char* names, uint32_t& length) override
    {
        // Writes the single name "A" and the closing NUL, 3 bytes in all.
        RefreshTable();
        names[0] = 'A';
        names[1] = names[2] = '\0';
        length = 3;
        return pcsc::S_SUCCESS;
    }
    int32_t Connect(uint32_t, const char*, uint32_t, uint32_t, uint32_t& card, uint32_t& protocol) override
    {
        card = 0x10000;
        protocol = pcsc::PROTOCOL_T1;
        return pcsc::S_SUCCESS;
    }
    int32_t State(uint32_t, uint32_t& state, uint32_t& protocol, uint8_t*, uint32_t& atrLength) override
    {
        RefreshTable();
        state = 6;
        protocol = pcsc::PROTOCOL_T1;
        atrLength = 0;
        return pcsc::S_SUCCESS;
    }
    // Transmit and Disconnect only refuse; the test below never calls them.
    int32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t&) override
    {
        return pcsc::E_INVALID_HANDLE;
    }
    int32_t Disconnect(uint32_t, uint32_t) override { return pcsc::E_INVALID_HANDLE; }

    // Peak number of overlapping RefreshTable calls, read by the test after every thread has
    // joined.
    std::atomic<int> MostAtOnce{0};

private:
    // Counts itself in, raises MostAtOnce to its own count if that is higher, holds for 1 ms so
    // calls from other threads can overlap, then counts itself out. A failed compare_exchange_weak
    // reloads most with the current peak, so the loop ends once the peak is at least inside;
    // spurious failures just retry.
    void RefreshTable()
    {
        const int inside = ++Inside;
        int most = MostAtOnce.load();
        while (inside > most && !MostAtOnce.compare_exchange_weak(most, inside)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --Inside;
    }
    // Number of RefreshTable calls under way at this moment.
    std::atomic<int> Inside{0};
};

// pcsc-lite's shared table is guarded once, in its binding (TLocalPcsc), which every user of the library goes
// through; a second lock in the dispatcher would only nest inside it and make connections wait for each other.
TEST(DispatcherConcurrency, ListingsAndStateQueriesOfConnectionsAreNotSerialisedByTheDispatcher)
{
    TSharedTablePcsc pcsc;
    std::vector<std::thread> connections;
    // Six connections, each with its own dispatcher on the one shared layer.
    for (int i = 0; i < 6; ++i) {
        connections.emplace_back([&pcsc, i] {
            TDunmeres dunmeres(pcsc);
            dunmeres.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER}));
            // Uses the fixed handles TSharedTablePcsc hands out; replies are ignored.
            dunmeres.HandleRequest(Encode(TConnectRequest{1, "A", pcsc::SHARE_SHARED, 3}));
            for (int request = 0; request < 20; ++request) {
                // The thread index shifts the parity, so at each step half the threads list
                // readers and half query state, and both kinds of call overlap.
                if ((request + i) % 2 == 0)
                    dunmeres.HandleRequest(Encode(TListReadersRequest{1}));
                else
                    dunmeres.HandleRequest(Encode(TStateRequest{0x10000}));
            }
        });
    }
    for (std::thread& connection : connections)
        connection.join();
    // Above 1 means at least two RefreshTable calls ran at once, which a lock around these calls
    // in the dispatcher would rule out; it relies on threads meeting within the 1 ms hold.
    EXPECT_GT(pcsc.MostAtOnce.load(), 1);
}

} // namespace
} // namespace quillon
