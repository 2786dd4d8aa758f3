// Reader access: listing with its messages, power on with the ATR, disconnecting, the PC/SC texts.
#include "EngineFixture.h"
#include "PcscErrorText.h"

namespace quillon::test {
namespace {

// Starts holding "old", so the tests can see whether ListReaders touched the box. SelectIndex uses
// at(), so an index outside Items throws.
class FakeBox final : public TReaderBox
{
public:
    void ClearValue() override { Value.clear(); }
    void SetItems(const std::vector<std::string>& items) override { Items = items; }
    void SelectIndex(int index) override { Value = Items.at(static_cast<size_t>(index)); }

    std::vector<std::string> Items{"old"};
    std::string Value = "old";
};

// Some codes in the same 0x8010 range have no text, and neither does 0. All of them map to
// "Unknown Error".
TEST(PcscErrorTextTest, KnownAndUnknownCodes)
{
    const std::pair<int32_t, std::string> cases[] = {
        {static_cast<int32_t>(0x80100001u), "An internal consistency check failed."},
        {pcsc::E_NO_SERVICE, "The Smart card resource manager is not running."},
        {static_cast<int32_t>(0x8010001Eu), "The Smart card resource manager has shut down."},
        {static_cast<int32_t>(0x80100069u),
         "The smart card has been removed, so that further communication is not possible."},
        {static_cast<int32_t>(0x8010001Fu), "Unknown Error"},
        {pcsc::E_NO_READERS_AVAILABLE, "Unknown Error"},
        {pcsc::REMOTE_NO_REPLY, "Unknown Error"},
        {0, "Unknown Error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(PcscErrorText(code), text) << std::hex << code;
}

// A failed call logs its name and its code as eight upper-case hex digits, with -1 shown as
// FFFFFFFF. Only a listing with no readers adds the hint line. The box keeps "old", and LastResult
// keeps the code.
TEST_F(EngineTest, ListReadersFailuresWriteErrorLines)
{
    struct Case
    {
        TPcscCall call;
        int32_t code;
        std::vector<std::string> lines;
    };
    const std::string hint =
        "Make sure card reader connected, driver installed and pcscd running (sudo systemctl start pcscd)";
    const Case cases[] = {
        {TPcscCall::EstablishContext,
         pcsc::E_NO_SERVICE,
         {"SCardEstablishContext : (8010001D) The Smart card resource manager is not running."}},
        {TPcscCall::EstablishContext, -1, {"SCardEstablishContext : (FFFFFFFF) Unknown Error"}},
        {TPcscCall::ListReaders, pcsc::E_NO_READERS_AVAILABLE, {"SCardListReadersA : (8010002E) Unknown Error", hint}},
    };
    for (const auto& c : cases) {
        sink.Clear();
        card->Fail(c.call, c.code);
        FakeBox box;
        EXPECT_FALSE(engine->ListReaders(&box));
        EXPECT_EQ(sink.Texts(), c.lines);
        EXPECT_EQ(sink.Lines.back().Style, logstyle::ERROR);
        EXPECT_EQ(engine->LastResult(), c.code);
        EXPECT_EQ(box.Items, std::vector<std::string>{"old"});
    }
    EXPECT_EQ(sink.Refreshes, 2); // error lines show at once
}

// In remote mode, a service that does not answer is reported with the host it was given and code
// FFFFFFFF. The recorded result is -1.
TEST(RemoteEngineTest, UnreachableServiceNamesTheHost)
{
    TRecordingSink sink;
    auto card = std::make_unique<TMemoryCard>();
    card->Fail(TPcscCall::EstablishContext, pcsc::REMOTE_NO_REPLY);
    TApduEngine engine(&sink, std::move(card), true, "127.0.0.1");
    EXPECT_FALSE(engine.ListReaders());
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{
                                "SCardEstablishContext : Failed to connect to remote service (127.0.0.1) (FFFFFFFF)"});
    EXPECT_EQ(engine.LastResult(), -1);
}

TEST_F(EngineTest, ListReadersFillsListAndBox)
{
    // Names are separated by NUL and the list ends with an empty name. The box gets every name and
    // selects the first.
    card->RawReaderList = std::string("A\0B\0\0", 5);
    FakeBox box;
    EXPECT_TRUE(engine->ListReaders(&box));
    EXPECT_EQ(engine->ReaderList(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(box.Items, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(box.Value, "A");

    // An empty listing succeeds when no box is given but fails when one is, emptying the box.
    // Neither case writes a log line.
    card->RawReaderList = std::string("\0", 1);
    EXPECT_TRUE(engine->ListReaders());
    EXPECT_FALSE(engine->ListReaders(&box));
    EXPECT_TRUE(box.Items.empty());
    EXPECT_EQ(box.Value, "");
    EXPECT_TRUE(sink.Lines.empty());
}

// Two 600-byte names do not fit, so the local call fails with E_INSUFFICIENT_BUFFER and logs two
// lines. When the listing is cut instead, 600 x's and their NUL take 601 of 1023 bytes, leaving
// 422 y's for the second name.
TEST_F(EngineTest, LongReaderListFailsLocallyAndIsCutRemotely)
{
    card->Readers = {std::string(600, 'x'), std::string(600, 'y')};
    EXPECT_FALSE(engine->ListReaders());
    EXPECT_EQ(engine->LastResult(), pcsc::E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sink.Lines.size(), 2u);

    card->TruncateLongListing = true;
    EXPECT_TRUE(engine->ListReaders());
    ASSERT_EQ(engine->ReaderList().size(), 2u);
    EXPECT_EQ(engine->ReaderList()[0], std::string(600, 'x'));
    EXPECT_EQ(engine->ReaderList()[1], std::string(1023 - 601, 'y'));
}

// Each listing opens a new context and releases only the one it replaces.
TEST_F(EngineTest, NewListingReleasesTheContextItReplaces)
{
    ASSERT_TRUE(engine->ListReaders());
    const uint32_t first = engine->ContextHandle();
    ASSERT_TRUE(engine->ListReaders());
    EXPECT_NE(engine->ContextHandle(), first);
    EXPECT_EQ(card->Released, std::vector<uint32_t>{first});
}

// The memory card reports T1 as the active protocol even though T0 and T1 are both offered. The
// response holds the ATR as hex without blanks. The ATR is logged as a hex dump in the HEADING
// style.
TEST_F(EngineTest, PowerOnConnectsExclusiveAndLogsAtr)
{
    ASSERT_TRUE(engine->ListReaders());
    engine->SetReaderName("Memory Reader 0");
    card->AtrBytes = Hex("3B 02 14 50");
    EXPECT_EQ(Run({".power_on"}), 0);
    EXPECT_EQ(response, "3B021450");
    EXPECT_TRUE(engine->CardConnected());
    EXPECT_EQ(card->LastShareMode, pcsc::SHARE_EXCLUSIVE);
    EXPECT_EQ(card->LastPreferredProtocols, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1);
    EXPECT_EQ(engine->ActiveProtocol(), pcsc::PROTOCOL_T1);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{DumpLine("ATR         3B 02 14 50  ", ";..P"), logstyle::HEADING}));

    // A second power-on powers the card down first and logs a fresh ATR.
    EXPECT_EQ(Run({".power_on"}), 0);
    // The second power-on disconnects with UNPOWER_CARD, then connects again. Each power-on logs
    // its own line and an ATR dump, four lines in all.
    EXPECT_EQ(card->Connects, 2);
    EXPECT_EQ(card->Dispositions.back(), pcsc::UNPOWER_CARD);
    EXPECT_EQ(sink.Lines.size(), 4u);
}

// An unknown reader logs the PC/SC text, counts one status error and leaves the response as it
// was.
TEST_F(EngineTest, PowerOnFailures)
{
    ASSERT_TRUE(engine->ListReaders());
    engine->SetReaderName("No Such Reader");
    response = "kept";
    EXPECT_EQ(Run({".power_on"}), -1);
    EXPECT_EQ(sink.Lines.back(), (TLoggedLine{"The specified reader name is not recognized.", logstyle::ERROR}));
    EXPECT_EQ(engine->StatusErrors(), 1);
    EXPECT_EQ(engine->LastResult(), pcsc::E_UNKNOWN_READER);
    EXPECT_EQ(response, "kept");

    // The status error count is cumulative, so it stays at 1 from the first part. The failed state
    // query is logged only as the echoed directive.
    engine->SetReaderName("Memory Reader 0");
    card->Fail(TPcscCall::State, pcsc::W_REMOVED_CARD);
    sink.Clear();
    EXPECT_EQ(Run({".power_on"}), -1);
    EXPECT_FALSE(engine->CardConnected());
    EXPECT_EQ(engine->StatusErrors(), 1); // a failed state query counts nothing
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{".power_on"});
    // The handle the connect opened is given back at once rather than when the context goes.
    EXPECT_FALSE(card->Connected);
    EXPECT_EQ(engine->LastResult(), pcsc::W_REMOVED_CARD);
}

// A PC/SC layer that throws on Connect and Disconnect makes both power directives return -1.
// Neither one adds to the error count.
TEST_F(EngineTest, PowerDirectivesThatThrowFailWithoutCounting)
{
    class ThrowingPcsc final : public TPcscApi
    {
    public:
        // The comma operator stores the context handle, then returns 0 as success.
        int32_t EstablishContext(uint32_t, uint32_t& context) override { return context = 1, 0; }
        int32_t ReleaseContext(uint32_t) override { return 0; }
        int32_t ListReaders(uint32_t, char*, uint32_t&) override { return 0; }
        int32_t Connect(uint32_t, const char*, uint32_t, uint32_t, uint32_t&, uint32_t&) override
        {
            throw std::runtime_error("connection lost");
        }
        int32_t State(uint32_t, uint32_t&, uint32_t&, uint8_t*, uint32_t&) override { return 0; }
        int32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t&) override { return 0; }
        int32_t Disconnect(uint32_t, uint32_t) override { throw std::runtime_error("connection lost"); }
    };
    TApduEngine throwing(&sink, std::make_unique<ThrowingPcsc>());
    EXPECT_EQ(throwing.ExecuteLine(".power_on"), -1);
    EXPECT_EQ(throwing.ExecuteLine(".power_off"), -1);
    EXPECT_EQ(throwing.ErrorCount(), 0);
}

// The engine is destroyed after ListReaders has opened a context. Its release throws, and that
// exception must not escape the destructor.
TEST(EngineLifetimeTest, ContextReleaseThatThrowsDoesNotEndTheProgram)
{
    class ThrowingRelease final : public TPcscApi
    {
    public:
        int32_t EstablishContext(uint32_t, uint32_t& context) override { return context = 7, 0; }
        int32_t ReleaseContext(uint32_t) override { throw std::runtime_error("connection lost"); }
        int32_t ListReaders(uint32_t, char* names, uint32_t& length) override
        {
            // An empty listing (two NULs) still lets ListReaders succeed, because no box is given.
            names[0] = names[1] = '\0';
            length = 2;
            return 0;
        }
        int32_t Connect(uint32_t, const char*, uint32_t, uint32_t, uint32_t&, uint32_t&) override { return 0; }
        int32_t State(uint32_t, uint32_t&, uint32_t&, uint8_t*, uint32_t&) override { return 0; }
        int32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t&) override { return 0; }
        int32_t Disconnect(uint32_t, uint32_t) override { return 0; }
    };
    auto engine = std::make_unique<TApduEngine>(nullptr, std::make_unique<ThrowingRelease>());
    ASSERT_TRUE(engine->ListReaders());
    EXPECT_NO_THROW(engine.reset());
}

// The list is replaced, not appended to. "C" is dropped because an empty name comes first. "ABCD"
// with a length of 3 yields "ABC" even without a terminator.
TEST(MultiStringToListTest, StopsAtFirstEmptyNameAndAtCapacity)
{
    std::vector<std::string> list{"stale"};
    MultiStringToList(list, "A\0B\0\0C\0", 8);
    EXPECT_EQ(list, (std::vector<std::string>{"A", "B"}));
    MultiStringToList(list, "ABCD", 3);
    EXPECT_EQ(list, std::vector<std::string>{"ABC"});
}

} // namespace
} // namespace quillon::test
