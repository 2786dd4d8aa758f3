// The service watch on the in-memory card: a PC/SC service that is not running, or that stopped, is named once with
// the way to start it, and the calls made meanwhile are counted as the service's failures.
#include "ServiceWatch.h"
#include "MemoryCard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace quillon {
namespace {

class ServiceWatchGone : public ::testing::TestWithParam<int32_t>
{
};

TEST_P(ServiceWatchGone, NamesTheServiceOnceAndCountsTheFailures)
{
    ::unsetenv("PCSCLITE_CSOCK_NAME");
    auto card = std::make_unique<test::TMemoryCard>();
    card->Fail(test::TPcscCall::EstablishContext, GetParam(), 2);
    TServiceWatch watch(std::move(card), nullptr);
    uint32_t context = 0;
    EXPECT_EQ(watch.EstablishContext(pcsc::SCOPE_USER, context), GetParam());
    EXPECT_EQ(watch.EstablishContext(pcsc::SCOPE_USER, context), GetParam());
    EXPECT_EQ(watch.TakeMessages(),
              std::vector<std::string>{"PC/SC service: not running; start it with 'sudo systemctl start pcscd'"});
    EXPECT_EQ(watch.UnreachableFailures(), 2);
    // Back: the next call that reaches it ends the count.
    EXPECT_EQ(watch.EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS);
    EXPECT_EQ(watch.UnreachableFailures(), 2);
    EXPECT_TRUE(watch.TakeMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, ServiceWatchGone, ::testing::Values(pcsc::E_NO_SERVICE, pcsc::E_SERVICE_STOPPED),
                         [](const auto& i) { return i.param == pcsc::E_NO_SERVICE ? "NotRunning" : "Stopped"; });

} // namespace
} // namespace quillon
