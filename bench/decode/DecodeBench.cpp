// TLV nodes per second on a GET STATUS answer of 20 registry entries (80 nodes), the tree parsed alone and with
// the named text form a log line would carry; and ATRs per second. Target: at least 1 M TLV nodes/s.
#include "Atr.h"
#include "HexText.h"
#include "Tlv.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quillon::decode;

std::vector<uint8_t> GetStatusAnswer()
{
    // GlobalPlatform registry entries: an application with AID, life cycle, privileges and its security domain.
    const auto entry = quillon::ParseHexText("E31C4F07A00000000310109F700107C503000000CC08A000000151000000").value();
    std::vector<uint8_t> answer;
    for (int i = 0; i < 20; ++i)
        answer.insert(answer.end(), entry.begin(), entry.end());
    return answer;
}

void BM_ParseTlv(benchmark::State& state)
{
    const auto answer = GetStatusAnswer();
    size_t nodes = 0;
    for (auto _ : state) {
        const TTlvTree tree = ParseTlv(answer);
        nodes += tree.Nodes.size();
        benchmark::DoNotOptimize(tree.Nodes.data());
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseTlv);

void BM_ParseTlvWithNamedText(benchmark::State& state)
{
    TTagTable tags;
    std::string error;
    if (!tags.Load(std::string(QUILLON_DECODE_DATA) + "/tags.ini", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    TTlvStyle style;
    style.Tags = &tags;
    style.ReferenceYear = 2026;
    const auto answer = GetStatusAnswer();
    size_t nodes = 0;
    std::string text;
    for (auto _ : state) {
        text.clear();
        const TTlvTree tree = ParseTlv(answer);
        WriteTlvText(text, answer, tree, style);
        nodes += tree.Nodes.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseTlvWithNamedText);

void BM_DecodeAtr(benchmark::State& state)
{
    const auto atr = quillon::ParseHexText("3BDB960080B1FE451F830031C064C7FC100001900074").value();
    for (auto _ : state) {
        const TAtr decoded = DecodeAtr(atr);
        benchmark::DoNotOptimize(decoded.Bytes.data());
    }
    state.counters["ATRs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAtr);

} // namespace
