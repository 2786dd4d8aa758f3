// The reader service's hold on handles through pcsc-lite, pcscd and the virtual card: a handle serves only the
// client that obtained it, and what a vanished client held comes free after the grace period.
#include "DMUnit.h"
#include "LocalPcsc.h"
#include "TestClient.h"
#include "WireCodec.h"
#include "WireMessages.h"
#include "lib_RemoteReader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::TTestClient;

constexpr const char* READER = "Virtual PCD 00 00";
// SELECT of the card manager, which the virtual card answers with 90 00.
const std::string SELECT("\x00\xA4\x04\x00\x08\xA0\x00\x00\x01\x51\x00\x00\x00", 13);

// Checks the predicate before each 5 ms sleep and returns true as soon as it holds. It gives up
// only once a check fails after the deadline, so even a zero limit evaluates the predicate once.
template <typename Predicate> bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts the entries of /proc/self/fd. Any descriptor the iteration itself opens is counted alike
// in every call, so the difference between two counts is what the process gained or lost in
// between.
size_t OpenDescriptors()
{
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The daemon's server on this machine's pcsc-lite, in this process so that a test can shorten its limits and make a
// worker fail to start.
struct TDaemon
{
    // Port 0 lets the system pick a free port, which TWire then reads back through LocalPort.
    // StartWorker is replaced only when a factory is given. A failed Activate is reported here and
    // left in Active for each case to assert on.
    explicit TDaemon(TDMSettings settings, std::function<std::thread(std::function<void()>)> startWorker = {})
    {
        settings.ListenAddress = "127.0.0.1";
        settings.Port = 0;
        Server = std::make_unique<TDM>(Pcsc, std::move(settings));
        // Notices arrive through OnNotice while the test thread reads them in Noticed, so both
        // sides take Mutex.
        Server->OnNotice = [this](const std::string& line) {
            std::lock_guard lock(Mutex);
            Notices.push_back(line);
        };
        if (startWorker)
            Server->StartWorker = std::move(startWorker);
        std::string error;
        Active = Server->Activate(error);
        EXPECT_TRUE(Active) << error;
    }

    // Matches a substring against every notice received so far, so a case can look for a notice
    // without knowing its full text or its position.
    bool Noticed(const std::string& part)
    {
        std::lock_guard lock(Mutex);
        for (const std::string& line : Notices) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    TLocalPcsc Pcsc;
    std::mutex Mutex;
    std::vector<std::string> Notices;
    // Declared after Pcsc, Mutex and Notices, so Server is destroyed before them. A notice sent
    // while the server shuts down still finds the mutex and the vector alive, and the server never
    // outlives the PC/SC it was given.
    std::unique_ptr<TDM> Server;
    bool Active = false;
};

// One wire client with the calls the cases need; each returns the PC/SC result (REMOTE_NO_REPLY when none came).
struct TWire
{
    explicit TWire(TDaemon& daemon) : Client(daemon.Server->LocalPort()) {}

    // Result starts as REMOTE_NO_REPLY and is overwritten only when a reply arrives within 5000
    // ms. A closed or reset connection therefore reads as no reply, not as a zero result.
    template <typename TReply> TReply Call(const std::string& request)
    {
        TReply reply;
        reply.Result = pcsc::REMOTE_NO_REPLY;
        if (const auto payload = Client.Call(request, 5000); payload)
            Decode(*payload, reply);
        return reply;
    }
    int32_t Establish()
    {
        const auto reply = Call<TEstablishContextReply>(Encode(TEstablishContextRequest{pcsc::SCOPE_USER}));
        // Kept even when the reply is a failure, so a later Connect or Release sends whatever the
        // reply carried.
        Context = reply.Context;
        return reply.Result;
    }
    int32_t Connect(uint32_t shareMode)
    {
        const auto reply = Call<TConnectReply>(Encode(TConnectRequest{Context, READER, shareMode, 3}));
        // Card and Protocol come from this wire's last Connect; Transmit always sends this
        // Protocol, even with another client's handle.
        Card = reply.Card;
        Protocol = reply.ActiveProtocol;
        return reply.Result;
    }
    int32_t Transmit(uint32_t card)
    {
        return Call<TTransmitReply>(Encode(TTransmitRequest{card, Protocol, 8, SELECT})).Result;
    }
    int32_t State(uint32_t card) { return Call<TStateReply>(Encode(TStateRequest{card})).Result; }
    int32_t Disconnect(uint32_t card)
    {
        return Call<TDisconnectReply>(Encode(TDisconnectRequest{card, pcsc::LEAVE_CARD})).Result;
    }
    int32_t Release(uint32_t context)
    {
        return Call<TReleaseContextReply>(Encode(TReleaseContextRequest{context})).Result;
    }
    /// Ends the connection with a reset, as a killed process or a pulled cable leaves it.
    void Reset()
    {
        // With linger on and a zero timeout, close sends a TCP reset instead of an orderly
        // shutdown, so the daemon sees the connection vanish rather than end.
        const linger abort{1, 0};
        setsockopt(Client.Socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Client.Close();
    }

    TTestClient Client;
    uint32_t Context = 0;
    uint32_t Card = 0;
    // Used by Transmit until a successful Connect replaces it.
    uint32_t Protocol = pcsc::PROTOCOL_T1;
};

void ForeignHandleIsRefused()
{
    // Both wires come from the same loopback address. The daemon must therefore tell them apart by
    // connection, not by peer address.
    TDaemon daemon({});
    ASSERT_TRUE(daemon.Active);
    TWire owner(daemon);
    ASSERT_EQ(owner.Establish(), pcsc::S_SUCCESS);
    ASSERT_EQ(owner.Connect(pcsc::SHARE_EXCLUSIVE), pcsc::S_SUCCESS);
    // Another connection from the same address: a live connection's handles are never another's.
    TWire other(daemon);
    ASSERT_EQ(other.Establish(), pcsc::S_SUCCESS);
    EXPECT_EQ(other.Transmit(owner.Card), pcsc::E_INVALID_HANDLE);
    EXPECT_EQ(other.State(owner.Card), pcsc::E_INVALID_HANDLE);
    EXPECT_EQ(other.Disconnect(owner.Card), pcsc::E_INVALID_HANDLE);
    EXPECT_EQ(other.Release(owner.Context), pcsc::E_INVALID_HANDLE);
    // A value that was never issued gets the same E_INVALID_HANDLE as a foreign one, so the reply
    // gives no hint whether a handle exists on another connection.
    EXPECT_EQ(other.Transmit(0x7A5A5A5A), pcsc::E_INVALID_HANDLE);
    // The owner's card and context are untouched by all that.
    EXPECT_EQ(owner.Transmit(owner.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(owner.State(owner.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(owner.Disconnect(owner.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(owner.Release(owner.Context), pcsc::S_SUCCESS);
    EXPECT_EQ(other.Release(other.Context), pcsc::S_SUCCESS);
}

void ExclusiveHolderResetFreesTheReader()
{
    // The case passes only if the reader is free within GRACE plus one second of the reset, and
    // the notices show what was released.
    constexpr auto GRACE = 1000ms;
    TDMSettings settings;
    settings.GraceMs = static_cast<int>(GRACE.count());
    TDaemon daemon(settings);
    ASSERT_TRUE(daemon.Active);
    TWire holder(daemon);
    ASSERT_EQ(holder.Establish(), pcsc::S_SUCCESS);
    // The exclusive hold is what blocks the next client; shared mode would let the second Connect
    // succeed at once and prove nothing.
    ASSERT_EQ(holder.Connect(pcsc::SHARE_EXCLUSIVE), pcsc::S_SUCCESS);
    holder.Reset();
    // Taken right after the reset, so the polling loop below measures the time from the holder's
    // disappearance.
    const auto reset = std::chrono::steady_clock::now();

    TWire next(daemon);
    ASSERT_EQ(next.Establish(), pcsc::S_SUCCESS);
    int32_t result = pcsc::REMOTE_NO_REPLY;
    // Retries every 50 ms. While the vanished holder's handle is still held, the exclusive Connect
    // fails. Once the grace period has released it, the Connect succeeds and the loop breaks.
    // After GRACE plus 1 s the last failing result is asserted.
    while (std::chrono::steady_clock::now() - reset < GRACE + 1s) {
        result = next.Connect(pcsc::SHARE_EXCLUSIVE);
        if (result == pcsc::S_SUCCESS)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(result, pcsc::S_SUCCESS) << "the reader is still held after the grace period and a second";
    EXPECT_EQ(next.Transmit(next.Card), pcsc::S_SUCCESS);
    // One card handle on READER and one context: exactly what the holder had obtained before its
    // reset.
    EXPECT_TRUE(daemon.Noticed(std::string("Released reader \"") + READER + "\", 1 card handle held"));
    EXPECT_TRUE(daemon.Noticed("Released 1 context held"));
    EXPECT_EQ(next.Disconnect(next.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(next.Release(next.Context), pcsc::S_SUCCESS);
}

void ThousandVanishedClientsLeaveNothing()
{
    TDMSettings settings;
    // Short, so that the test is quick and pcscd's own limit of clients is never near.
    settings.GraceMs = 20;
    TDaemon daemon(settings);
    ASSERT_TRUE(daemon.Active);
    {
        // The first context loads what pcsc-lite keeps for the whole process.
        TWire first(daemon);
        ASSERT_EQ(first.Establish(), pcsc::S_SUCCESS);
        ASSERT_EQ(first.Release(first.Context), pcsc::S_SUCCESS);
    }
    // Waits until the daemon has dropped the first connection, so the idle descriptor count
    // excludes its socket but includes what pcsc-lite keeps open for the process.
    ASSERT_TRUE(WaitFor([&] { return daemon.Server->ConnectionCount() == 0; }));
    const size_t idle = OpenDescriptors();

    int failures = 0;
    // Each client takes a context and resets without releasing it, leaving the daemon to free it
    // after the 20 ms grace. ++failures runs only when Establish fails, so only the first four
    // failures are reported one by one; the total is checked after the loop.
    for (int client = 0; client < 1000; ++client) {
        TWire vanishing(daemon);
        if (vanishing.Establish() != pcsc::S_SUCCESS && ++failures < 5)
            ADD_FAILURE() << "client " << client << " got no context";
        vanishing.Reset();
    }
    EXPECT_EQ(failures, 0);

    TWire served(daemon);
    ASSERT_EQ(served.Establish(), pcsc::S_SUCCESS);
    ASSERT_EQ(served.Connect(pcsc::SHARE_SHARED), pcsc::S_SUCCESS);
    EXPECT_EQ(served.Transmit(served.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(served.Disconnect(served.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(served.Release(served.Context), pcsc::S_SUCCESS);
    // Closing this last client too means the daemon should return to no connections, no sessions
    // waiting out their grace and the idle descriptor count. A leaked pcsc-lite context or socket
    // from any of the thousand clients would keep one of the three above zero.
    served.Client.Close();
    EXPECT_TRUE(WaitFor([&] {
        return daemon.Server->ConnectionCount() == 0 && daemon.Server->WaitingSessions() == 0 &&
               OpenDescriptors() == idle;
    })) << OpenDescriptors() - idle
        << " descriptors above the idle count, " << daemon.Server->WaitingSessions() << " sessions waiting";
}

void PresentClientCarriesOnAfterTheDaemonDropsIt()
{
    TDMSettings settings;
    // With a 300 ms idle limit and no keep-alive from the client, the daemon closes the connection
    // soon after the first transmit.
    settings.IdleLimitMs = 300;
    TDaemon daemon(settings);
    ASSERT_TRUE(daemon.Active);
    TRemoteReaderOptions options;
    options.ReplyTimeoutMs = 5000;
    TRemoteReaders client("127.0.0.1", std::to_string(daemon.Server->LocalPort()), options);
    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(client.EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS);
    ASSERT_EQ(client.Connect(context, READER, pcsc::SHARE_EXCLUSIVE, 3, card, protocol), pcsc::S_SUCCESS);
    // Returns 0 only when the call succeeded and the response ends with a status word whose first
    // byte is 90. Otherwise it returns the call's own result. The length check keeps
    // response[length - 2] inside what was received.
    const auto transmit = [&] {
        uint8_t response[258];
        uint32_t length = sizeof response;
        const int32_t result = client.Transmit(card, protocol, reinterpret_cast<const uint8_t*>(SELECT.data()),
                                               static_cast<uint32_t>(SELECT.size()), response, length);
        return result == pcsc::S_SUCCESS && length >= 2 && response[length - 2] == 0x90 ? 0 : result;
    };
    ASSERT_EQ(transmit(), 0);

    // No keep-alive: the daemon closes the idle connection.
    ASSERT_TRUE(WaitFor([&] { return daemon.Server->ConnectionCount() == 0; }));
    // The first exchange finds the connection dead (no reply); the next one reconnects with the same handles.
    int32_t result = transmit();
    // Exactly one retry: only the first exchange after the drop may find the dead connection.
    if (result == pcsc::REMOTE_NO_REPLY)
        result = transmit();
    EXPECT_EQ(result, 0);
    uint32_t state = 0;
    uint8_t atr[33];
    uint32_t atrLength = sizeof atr;
    EXPECT_EQ(client.State(card, state, protocol, atr, atrLength), pcsc::S_SUCCESS);
    EXPECT_EQ(client.Disconnect(card, pcsc::UNPOWER_CARD), pcsc::S_SUCCESS);
    // No notice containing Released: closing the idle connection did not free the reader or the
    // context, so the reconnected client found its exclusive handle still valid.
    EXPECT_FALSE(daemon.Noticed("Released"));
}

void WorkerThatCannotStartDoesNotEndTheService()
{
    std::atomic<int> starts{0};
    // Every worker the daemon starts goes through this factory. The first call throws the error
    // that thread creation reports when resources run short; every later call starts a real
    // thread.
    TDaemon daemon({}, [&starts](std::function<void()> work) {
        if (starts++ == 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(work));
    });
    ASSERT_TRUE(daemon.Active);
    // The first connection's worker is the one that cannot start. The daemon is expected to close
    // this connection within 3 s and note the failure instead of stopping.
    TTestClient refused(daemon.Server->LocalPort());
    EXPECT_TRUE(refused.ClosedWithin(3000));
    EXPECT_TRUE(WaitFor([&] { return daemon.Noticed("Worker not started"); }));

    // A later connection gets a working thread, which shows that the listener is still accepting
    // and serving after the failure.
    TWire served(daemon);
    ASSERT_EQ(served.Establish(), pcsc::S_SUCCESS);
    ASSERT_EQ(served.Connect(pcsc::SHARE_SHARED), pcsc::S_SUCCESS);
    EXPECT_EQ(served.Transmit(served.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(served.Disconnect(served.Card), pcsc::S_SUCCESS);
    EXPECT_EQ(served.Release(served.Context), pcsc::S_SUCCESS);
}

struct THandleCase
{
    const char* Name;
    void (*Run)();
};

// Each entry is one instance of the parameterized test. Its Name becomes the test name, so it must
// stay unique and contain only letters, digits and underscores.
const THandleCase CASES[] = {
    {"ForeignHandleIsRefusedForTransmitStateDisconnectAndRelease", ForeignHandleIsRefused},
    {"ExclusiveHolderResetFreesTheReaderWithinTheGracePeriodAndASecond", ExclusiveHolderResetFreesTheReader},
    {"ThousandVanishedClientsLeaveTheServiceServingAndNoDescriptorOpen", ThousandVanishedClientsLeaveNothing},
    {"PresentClientKeepsItsSessionAfterTheDaemonDropsItsConnection", PresentClientCarriesOnAfterTheDaemonDropsIt},
    {"WorkerThatCannotStartDoesNotEndTheService", WorkerThatCannotStartDoesNotEndTheService},
};

class ServiceHandlesE2e : public ::testing::TestWithParam<THandleCase>
{
};

TEST_P(ServiceHandlesE2e, Case)
{
    GetParam().Run();
}

// The generator names each instance after its case instead of an index, so a failure reads as
// Daemon/ServiceHandlesE2e.Case/Name.
INSTANTIATE_TEST_SUITE_P(Daemon, ServiceHandlesE2e, ::testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.Name); });

} // namespace
} // namespace quillon
