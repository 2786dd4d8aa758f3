// Operations per second of the C-MAC wrap and of AES-CMAC, for comparing later changes.
#include "CipherPrimitives.h"

#include <benchmark/benchmark.h>

namespace quillon {
namespace {

// A typical wrapped command (header with the class bit set and the increased Lc, then its data).
constexpr std::string_view Command = "84F22002124F0212345C054F9F70C5";
constexpr std::string_view MacKey = "29A69328E60494982632039DDD47A2F1";

void BM_ComputeCMac(benchmark::State& state)
{
    std::string icv = "0000000000000000";
    for (auto _ : state) {
        icv = ComputeCMac(Command, MacKey, icv);
        benchmark::DoNotOptimize(icv);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeCMac);

void BM_AesCmac(benchmark::State& state)
{
    const TBytes key = HexToBytes("8B2635556E987A6B84F43D9FFC197D3F");
    const TBytes message(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(AesCmac(message, key));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCmac)->Arg(16)->Arg(37)->Arg(255);

} // namespace
} // namespace quillon
