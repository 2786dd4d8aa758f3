// The reader set-up's interrupts: SIGINT, while caught, reaches the engine of every set-up, and the catch says
// whether a second SIGINT does the same or ends the program.
#include "ReaderSetUp.h"

#include "MemoryCard.h"
#include "TerminalSink.h"
#include "libApduEngine.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <string>

namespace quillon::cli {
namespace {

std::atomic<int> OwnHandlerCalls{0};

void OwnHandler(int)
{
    ++OwnHandlerCalls;
}

// The test's own SIGINT handler, put back by the catch when it ends.
class OwnSigint
{
public:
    OwnSigint()
    {
        struct sigaction action
        {
        };
        action.sa_handler = OwnHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~OwnSigint() { sigaction(SIGINT, &previous_, nullptr); }
    OwnSigint(const OwnSigint&) = delete;
    OwnSigint& operator=(const OwnSigint&) = delete;

private:
    struct sigaction previous_
    {
    };
};

void (*CurrentSigint())(int)
{
    struct sigaction now
    {
    };
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

TApduEngine& MakeEngine(TReaderSetUp& setUp)
{
    std::string error;
    EXPECT_TRUE(setUp.OpenSink(nullptr, false, false, std::nullopt, error)) << error;
    setUp.TakeCardPath(std::make_unique<test::TMemoryCard>());
    return setUp.MakeEngine(std::nullopt);
}

class InterruptCatch : public ::testing::TestWithParam<TInterrupts::TAgain>
{
protected:
    void SetUp() override { TInterrupts::Forget(); }
    void TearDown() override { TInterrupts::Forget(); }

    OwnSigint own_;
    TCliEnvironment environment_;
};

TEST_P(InterruptCatch, SigintStopsEveryEngineMadeAndTheOwnHandlerIsBackAfterwards)
{
    TReaderSetUp first(environment_);
    TReaderSetUp second(environment_);
    const int ownCalls = OwnHandlerCalls.load();
    TApduEngine& a = MakeEngine(first);
    TApduEngine& b = MakeEngine(second);
    {
        const TInterrupts::TCatch interrupts(true, GetParam());
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(a.StopRequested());
        EXPECT_TRUE(b.StopRequested());
        // A reader whose engine is made after the request (its thread was slow to start) stops too.
        TReaderSetUp late(environment_);
        EXPECT_TRUE(MakeEngine(late).StopRequested());
        // Only a session takes a second SIGINT; a run leaves it to end the program.
        if (GetParam() == TInterrupts::TAgain::StopsAgain) {
            a.ClearStopRequest();
            ASSERT_EQ(::raise(SIGINT), 0);
            EXPECT_TRUE(a.StopRequested());
        } else {
            EXPECT_EQ(CurrentSigint(), SIG_DFL);
        }
    }
    EXPECT_EQ(CurrentSigint(), &OwnHandler);
    EXPECT_EQ(OwnHandlerCalls.load(), ownCalls);
    // Forgotten before the next run: a new engine starts unstopped.
    TInterrupts::Forget();
    TReaderSetUp next(environment_);
    EXPECT_FALSE(MakeEngine(next).StopRequested());
}

INSTANTIATE_TEST_SUITE_P(ReaderSetUp, InterruptCatch,
                         ::testing::Values(TInterrupts::TAgain::EndsProgram, TInterrupts::TAgain::StopsAgain),
                         [](const auto& i) {
                             return std::string(i.param == TInterrupts::TAgain::EndsProgram ? "Run" : "Session");
                         });

TEST(InterruptCatchOff, LeavesSigintToItsOwner)
{
    const OwnSigint own;
    const int before = OwnHandlerCalls.load();
    {
        const TInterrupts::TCatch interrupts(false, TInterrupts::TAgain::EndsProgram);
        EXPECT_EQ(CurrentSigint(), &OwnHandler);
        ASSERT_EQ(::raise(SIGINT), 0);
    }
    EXPECT_EQ(OwnHandlerCalls.load(), before + 1);
}

} // namespace
} // namespace quillon::cli
