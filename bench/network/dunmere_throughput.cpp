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

    // Each client obtains its own context and card over its connection, as the remote client does: a handle is
    // served only on the connection that obtained it.
    std::vector<std::unique_ptr<test::TTestClient>> connections;
    std::vector<std::string> frames;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<test::TTestClient>(server.LocalPort()));
        TEstablishContextReply context;
        TConnectReply card;
        if (!Decode(connections.back()->Call(Encode(TEstablishContextRequest{pcsc::SCOPE_USER})).value_or(""),
                    context) ||
            !Decode(connections.back()
                        ->Call(Encode(TConnectRequest{context.Context, "Fake Reader 0", pcsc::SHARE_SHARED, 3}))
                        .value_or(""),
                    card) ||
            card.Result != pcsc::S_SUCCESS) {
            state.SkipWithError("no card");
            return;
        }
        // SELECT by AID: a typical short command.
        frames.push_back(EncodeField(Encode(TTransmitRequest{
            card.Card, card.ActiveProtocol, 8, std::string("\x00\xA4\x04\x00\x07\xA0\x00\x00\x00\x03\x10\x10", 12)})));
    }

    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t c = 0; c < connections.size(); ++c) {
            threads.emplace_back([&, client = connections[c].get(), &frame = frames[c]] {
                for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
                    TTransmitReply reply;
                    if (!client->Send(frame) || !Decode(client->ReadFrame(5000).value_or(""), reply) ||
                        reply.Result != pcsc::S_SUCCESS)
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
