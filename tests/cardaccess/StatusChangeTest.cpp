// The card-state wait: the in-memory card's own and the polled one built on the ordinary operations (the remote
// path's) must report the same states for the same reader.
#include "MemoryCard.h"
#include "PcscApi.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

using test::TMemoryCard;
using test::TPcscCall;

struct TStateCase
{
    const char* name;
    bool present;
    int32_t connectCode; // what the polled wait meets on connecting (0: the card's own answer)
    uint32_t extraState; // what the in-memory wait reports besides STATE_PRESENT
    const char* reader;
    uint32_t expected;
    bool atr; // whether the polled wait can read the ATR (the in-memory one, like the system's, always can)
};

const TStateCase kStateCases[] = {
    {"Empty", false, 0, 0, "Memory Reader 0", pcsc::STATE_EMPTY, false},
    {"Present", true, 0, 0, "Memory Reader 0", pcsc::STATE_PRESENT, true},
    {"InUseByAnotherProgram", true, pcsc::E_SHARING_VIOLATION, pcsc::STATE_EXCLUSIVE | pcsc::STATE_INUSE,
     "Memory Reader 0", pcsc::STATE_PRESENT | pcsc::STATE_EXCLUSIVE | pcsc::STATE_INUSE, false},
    {"Mute", true, pcsc::W_UNRESPONSIVE_CARD, pcsc::STATE_MUTE, "Memory Reader 0",
     pcsc::STATE_PRESENT | pcsc::STATE_MUTE, false},
    {"UnknownReader", true, 0, 0, "No Such Reader", pcsc::STATE_UNKNOWN, false},
};

class StatusChangeStateTest : public ::testing::TestWithParam<TStateCase>
{
};

TEST_P(StatusChangeStateTest, PolledAndInMemoryWaitsReportTheSameState)
{
    const TStateCase& c = GetParam();
    TMemoryCard card;
    card.CardPresent = c.present;
    card.ExtraCardState = c.extraState;
    TReaderState own{};
    own.Reader = c.reader;
    ASSERT_EQ(card.GetStatusChange(1, 0, &own, 1), pcsc::S_SUCCESS);

    if (c.connectCode != 0)
        card.Fail(TPcscCall::Connect, c.connectCode);
    TReaderState polled{};
    polled.Reader = c.reader;
    ASSERT_EQ(PollStatusChange(card, 1, 0, &polled, 1), pcsc::S_SUCCESS);

    EXPECT_EQ(own.EventState, c.expected | pcsc::STATE_CHANGED);
    EXPECT_EQ(polled.EventState, c.expected | pcsc::STATE_CHANGED);
    EXPECT_EQ(own.AtrLength, (c.expected & pcsc::STATE_PRESENT) ? card.AtrBytes.size() : 0u);
    EXPECT_EQ(polled.AtrLength, c.atr ? card.AtrBytes.size() : 0u);
    // The polled look leaves the card as it found it.
    EXPECT_EQ(card.Connected, false);
    EXPECT_TRUE(card.Dispositions.empty() || card.Dispositions.back() == pcsc::LEAVE_CARD);
}

INSTANTIATE_TEST_SUITE_P(States, StatusChangeStateTest, ::testing::ValuesIn(kStateCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(StatusChangeTest, PolledWaitReturnsWhenTheCardComesAndTimesOutWhenNothingChanges)
{
    TMemoryCard card;
    card.CardPresent = false;
    TReaderState entry{};
    entry.Reader = "Memory Reader 0";
    entry.CurrentState = pcsc::STATE_EMPTY;
    EXPECT_EQ(PollStatusChange(card, 1, 30, &entry, 1, 10), pcsc::E_TIMEOUT);

    card.CardPresent = true;
    ASSERT_EQ(PollStatusChange(card, 1, 30, &entry, 1, 10), pcsc::S_SUCCESS);
    EXPECT_EQ(entry.EventState, pcsc::STATE_PRESENT | pcsc::STATE_CHANGED);
}

TEST(StatusChangeTest, PlugAndPlayEntryCountsReadersInItsUpperBits)
{
    TMemoryCard card;
    TReaderState pnp{};
    pnp.Reader = pcsc::PNP_NOTIFICATION;
    pnp.CurrentState = 1u << 16;
    EXPECT_EQ(PollStatusChange(card, 1, 0, &pnp, 1), pcsc::E_TIMEOUT);
    EXPECT_EQ(card.GetStatusChange(1, 0, &pnp, 1), pcsc::E_TIMEOUT);

    card.Readers.push_back("Memory Reader 1");
    for (int32_t rc : {PollStatusChange(card, 1, 0, &pnp, 1), card.GetStatusChange(1, 0, &pnp, 1)}) {
        EXPECT_EQ(rc, pcsc::S_SUCCESS);
        EXPECT_EQ(pnp.EventState, (2u << 16) | pcsc::STATE_CHANGED);
    }
}

TEST(StatusChangeTest, PolledWaitPassesOnALostService)
{
    TMemoryCard card;
    card.Fail(TPcscCall::ListReaders, pcsc::E_NO_SERVICE);
    TReaderState entry{};
    entry.Reader = "Memory Reader 0";
    EXPECT_EQ(PollStatusChange(card, 1, 1000, &entry, 1), pcsc::E_NO_SERVICE);
}

} // namespace
} // namespace quillon
