// Requests per second that one daemon serves over loopback when 1 or 10 clients send transmit
// requests at once (each waits for its reply before the next, as the remote client does).
#include "DMUnit.h"
#include "FakePcsc.h"
#include "TestClient.h"
#include "WireMessages.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace quillon;

constexpr int REQUESTS_PER_CLIENT = 500;

void BM_DaemonTransmitThroughput(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    test::TFakePcsc pcsc;
    pcsc.ResponseData.assign(32, 0xA5);
    TDMSettings settings;
    settings.ListenAddress = "127.0.0.1";
    settings.Port = 0;
    TDM server(pcsc, settings);
    std::string error;
    if (!server.Activate(error)) {
        state.SkipWithError(error.c_str());
        return;
    }

    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    pcsc.EstablishContext(pcsc::SCOPE_USER, context);
    pcsc.Connect(context, "Fake Reader 0", pcsc::SHARE_SHARED, 3, card, protocol);
    // SELECT by AID: a typical short command.
    const std::string frame = EncodeField(Encode(
        TTransmitRequest{card, protocol, 8, std::string("\x00\xA4\x04\x00\x07\xA0\x00\x00\x00\x03\x10\x10", 12)}));

    std::vector<std::unique_ptr<test::TTestClient>> connections;
    for (int i = 0; i < clients; ++i)
        connections.push_back(std::make_unique<test::TTestClient>(server.LocalPort()));

    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (auto& connection : connections) {
            threads.emplace_back([&, client = connection.get()] {
                for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
                    if (!client->Send(frame) || !client->ReadFrame(5000))
                        ++failures;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    if (failures.load() != 0)
        state.SkipWithError("requests failed");
    const double elapsedUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    const double requests = static_cast<double>(state.iterations()) * clients * REQUESTS_PER_CLIENT;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    // Wall time per request served by the daemon as a whole (not one client's round trip).
    state.counters["us_per_request"] = elapsedUs / requests;
}

BENCHMARK(BM_DaemonTransmitThroughput)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
