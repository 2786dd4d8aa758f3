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
    uint32_t Establish()
    {
        TEstablishContextReply reply;
        EXPECT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})), reply));
        EXPECT_EQ(reply.Result, pcsc::S_SUCCESS);
        return reply.Context;
    }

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
    TDunmeres Dunmeres{Pcsc};
};

TEST_F(DispatcherTest, ContextListAndReleaseRoundTrip)
{
    const uint32_t context = Establish();

    TListReadersReply list;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TListReadersRequest{context})), list));
    EXPECT_EQ(list.Result, pcsc::S_SUCCESS);
    EXPECT_EQ(list.Names, std::string("Fake Reader 0\0Fake Reader 1\0\0", 29));

    TReleaseContextReply released;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TReleaseContextRequest{context})), released));
    EXPECT_EQ(released.Result, pcsc::S_SUCCESS);
    // The second release is the card layer's to refuse, and its code goes back unchanged.
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TReleaseContextRequest{context})), released));
    EXPECT_EQ(released.Result, pcsc::E_INVALID_HANDLE);
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
}

TEST_F(DispatcherTest, ListingWithoutReadersRepliesCodeAndEmptyList)
{
    Pcsc.Readers.clear();
    const std::string reply = Dunmeres.HandleRequest(Encode(TListReadersRequest{Establish()}));
    EXPECT_EQ(reply, EncodeField(U32ToBytes(static_cast<uint32_t>(pcsc::E_NO_READERS_AVAILABLE))) + EncodeField(""));
}

TEST_F(DispatcherTest, ConnectStateTransmitDisconnect)
{
    const uint32_t card = ConnectCard();
    EXPECT_EQ(Pcsc.LastReader, "Fake Reader 1");

    Pcsc.Atr.assign(19, 0x3B);
    TStateReply state;
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(TStateRequest{card})), state));
    EXPECT_EQ(state.Result, pcsc::S_SUCCESS);
    EXPECT_EQ(state.State, 6u);
    EXPECT_EQ(state.Protocol, pcsc::PROTOCOL_T1);
    EXPECT_EQ(state.Atr, std::string(19, '\x3B'));

    Pcsc.ResponseData = {0x6F, 0x00};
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

TEST_F(DispatcherTest, ReaderNameEndsAtFirstNul)
{
    TConnectReply reply;
    const TConnectRequest request{Establish(), std::string("Fake Reader 0\0trailing", 22), pcsc::SHARE_EXCLUSIVE, 3};
    ASSERT_TRUE(Decode(Dunmeres.HandleRequest(Encode(request)), reply));
    EXPECT_EQ(reply.Result, pcsc::S_SUCCESS);
    EXPECT_EQ(Pcsc.LastReader, "Fake Reader 0");
}

TEST_F(DispatcherTest, FailedExchangeRepliesCodeAndTwoEmptyFields)
{
    const uint32_t card = ConnectCard();
    Pcsc.CardRemoved = true;
    const std::string reply = Dunmeres.HandleRequest(
        Encode(TTransmitRequest{card, pcsc::PROTOCOL_T1, 8, std::string("\x00\xB0\x00\x00", 4)}));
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
    EXPECT_EQ(reply, EncodeField(U32ToBytes(0x80100069u)) + EncodeU32Field(0) + EncodeU32Field(0) + EncodeField(""));
}

TEST_F(DispatcherTest, RequestCutShortIsCalledWithEmptyFields)
{
    // Only the name: the card handle is missing, so the layer is asked about handle 0 and refuses it.
    const int callsBefore = Pcsc.Calls.load();
    const std::string reply = Dunmeres.HandleRequest(EncodeField("SCardTransmit"));
    EXPECT_EQ(Pcsc.Calls.load(), callsBefore + 1);
    EXPECT_EQ(reply, EncodeField(U32ToBytes(static_cast<uint32_t>(pcsc::E_INVALID_HANDLE))) + EncodeField("") +
                         EncodeField(""));
}

struct TUnknownCase
{
    const char* Name;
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
    EXPECT_EQ(reply, EncodeResultOnly(pcsc::E_INVALID_PARAMETER));
    EXPECT_EQ(pcsc.Calls.load(), 0);
}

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
    int32_t EstablishContext(uint32_t, uint32_t& context) override
    {
        context = 1;
        return pcsc::S_SUCCESS;
    }
    int32_t ReleaseContext(uint32_t) override { return pcsc::S_SUCCESS; }
    int32_t ListReaders(uint32_t, char* names, uint32_t& length) override
    {
        RefreshTable();
        names[0] = 'A';
        names[1] = names[2] = '\0';
        length = 3;
        return pcsc::S_SUCCESS;
    }
    int32_t Connect(uint32_t, const char*, uint32_t, uint32_t, uint32_t&, uint32_t&) override
    {
        return pcsc::E_INVALID_HANDLE;
    }
    int32_t State(uint32_t, uint32_t& state, uint32_t& protocol, uint8_t*, uint32_t& atrLength) override
    {
        RefreshTable();
        state = 6;
        protocol = pcsc::PROTOCOL_T1;
        atrLength = 0;
        return pcsc::S_SUCCESS;
    }
    int32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t&) override
    {
        return pcsc::E_INVALID_HANDLE;
    }
    int32_t Disconnect(uint32_t, uint32_t) override { return pcsc::E_INVALID_HANDLE; }

    std::atomic<int> MostAtOnce{0};

private:
    void RefreshTable()
    {
        const int inside = ++Inside;
        int most = MostAtOnce.load();
        while (inside > most && !MostAtOnce.compare_exchange_weak(most, inside)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --Inside;
    }
    std::atomic<int> Inside{0};
};

TEST(DispatcherConcurrency, ListingsAndStateQueriesOfAllConnectionsNeverOverlap)
{
    TSharedTablePcsc pcsc;
    std::vector<std::thread> connections;
    for (int i = 0; i < 6; ++i) {
        connections.emplace_back([&pcsc, i] {
            TDunmeres dunmeres(pcsc);
            for (int request = 0; request < 20; ++request) {
                if ((request + i) % 2 == 0)
                    dunmeres.HandleRequest(Encode(TListReadersRequest{1}));
                else
                    dunmeres.HandleRequest(Encode(TStateRequest{0x10000}));
            }
        });
    }
    for (std::thread& connection : connections)
        connection.join();
    EXPECT_EQ(pcsc.MostAtOnce.load(), 1);
}

} // namespace
} // namespace quillon
