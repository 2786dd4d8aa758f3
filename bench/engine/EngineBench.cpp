// ExecuteLine on a typical APDU line with expected data and status word, against the in-memory card,
// logging into a sink that keeps every line in memory; with and without the explanation lines.
#include "BoundedSink.h"
#include "DecodeExplainer.h"
#include "MemoryCard.h"
#include "ScpComputations.h"
#include "libApduEngine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace quillon;

using MemorySink = TBoundedSink<1 << 16>;

void RunApduLines(benchmark::State& state, TExplainer* explainer)
{
    MemorySink sink;
    auto card = std::make_unique<test::TMemoryCard>();
    card->RecordSent = false;
    card->Answer("00A4040007A0000000031010", "6F 10 84 07 A0000000031010 A5 05 50 03 56 49 53 9000");
    TApduEngine engine(&sink, std::move(card));
    engine.SetExplainer(explainer);
    engine.ListReaders();
    engine.SetReaderName("Memory Reader 0");
    engine.PowerOn();
    engine.SetRefreshLog(false);
    const std::string line = "00A4 0400 07 A0000000031010 [6F XX 84 07] (9000) ; select";
    std::string response;
    for (auto _ : state) {
        if (engine.ExecuteLine(line, response) != 0)
            state.SkipWithError("line failed");
        benchmark::DoNotOptimize(response);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ExecuteApduLine(benchmark::State& state)
{
    RunApduLines(state, nullptr);
}
BENCHMARK(BM_ExecuteApduLine);

// The same line explained: the status word's meaning and the FCI's tree of four nodes after its dumps, what
// --explain adds to every answer. It may cost at most 1.3 times the line above.
void BM_ExecuteApduLineExplained(benchmark::State& state)
{
    TDecodeExplainer explainer;
    std::string error;
    if (!explainer.Load(QUILLON_DECODE_DATA, "", {}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    RunApduLines(state, &explainer);
}
BENCHMARK(BM_ExecuteApduLineExplained);

// A line inside SCP03 secure messaging at $33: its data enciphered and MACed on the way out. The card answers with a
// status that carries no R-MAC, so what is measured is the wrap and the exchange, not a card model.
void BM_ExecuteScp03Line(benchmark::State& state)
{
    MemorySink sink;
    auto card = std::make_unique<test::TMemoryCard>();
    card->RecordSent = false;
    card->Answer("*", "6A88");
    TApduEngine engine(&sink, std::move(card));
    engine.ListReaders();
    engine.SetReaderName("Memory Reader 0");
    engine.PowerOn();
    engine.SetRefreshLog(false);
    TScp03Messaging session;
    session.Level = 0x33;
    session.SessionEnc = TBytes(16, 0x11);
    session.SessionMac = TBytes(16, 0x22);
    session.SessionRmac = TBytes(16, 0x33);
    session.ChainingValue = TBytes(16, 0);
    engine.BeginScp03Messaging(session);
    const std::string line = "80E2 9100 10 00112233445566778899AABBCCDDEEFF 00 (6A88)";
    std::string response;
    for (auto _ : state) {
        if (engine.ExecuteLine(line, response) != 0)
            state.SkipWithError("line failed");
        benchmark::DoNotOptimize(response);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecuteScp03Line);

} // namespace

// An extended write of N data bytes (a line of 2N hex digits, parsed, checked, logged in rows of 16) against the
// same bytes handed straight to the card seam: what the engine adds to a long command.
void BM_ExtendedLine(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    MemorySink sink;
    auto card = std::make_unique<test::TMemoryCard>();
    card->RecordSent = false;
    card->Answer("00D60000*", "9000");
    TApduEngine engine(&sink, std::move(card));
    engine.ListReaders();
    engine.SetReaderName("Memory Reader 0");
    engine.PowerOn();
    engine.SetRefreshLog(false);
    char lc[8];
    std::snprintf(lc, sizeof lc, "%04zX", size);
    const std::string line = "00D6 0000 00 " + std::string(lc) + " " + std::string(2 * size, 'A') + " (9000)";
    std::string response;
    for (auto _ : state) {
        if (engine.ExecuteLine(line, response) != 0)
            state.SkipWithError("line failed");
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ExtendedLine)->Arg(4096)->Arg(65535);

void BM_BareTransmit(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    test::TMemoryCard card;
    card.RecordSent = false;
    card.Answer("00D60000*", "9000");
    uint32_t context = 0;
    card.EstablishContext(0, context);
    uint32_t handle = 0;
    uint32_t protocol = 0;
    card.Connect(context, "Memory Reader 0", pcsc::SHARE_EXCLUSIVE, pcsc::PROTOCOL_T1, handle, protocol);
    std::vector<uint8_t> command = {
        0x00, 0xD6, 0x00, 0x00, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    command.resize(command.size() + size, 0xAA);
    std::vector<uint8_t> answer(65538);
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(answer.size());
        if (card.Transmit(handle, protocol, command.data(), static_cast<uint32_t>(command.size()), answer.data(),
                          length) != pcsc::S_SUCCESS)
            state.SkipWithError("transmit failed");
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BareTransmit)->Arg(4096)->Arg(65535);

BENCHMARK_MAIN();
