// ExecuteLine on a typical APDU line with expected data and status word, against the in-memory card,
// logging into a sink that keeps every line in memory.
#include "MemoryCard.h"
#include "libApduEngine.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quillon;

/// Keeps the lines like a log view would, without any layout.
class MemorySink final : public TLogSink
{
public:
    void AddLine(const std::string& text, int style) override
    {
        if (lines_.size() == Capacity)
            lines_.clear();
        lines_.push_back({text, style});
    }
    void Refresh() override {}
    void PumpEvents() override {}

private:
    static constexpr size_t Capacity = 1 << 16;
    struct Line
    {
        std::string Text;
        int Style;
    };
    std::vector<Line> lines_;
};

void BM_ExecuteApduLine(benchmark::State& state)
{
    MemorySink sink;
    auto card = std::make_unique<test::TMemoryCard>();
    card->RecordSent = false;
    card->Answer("00A4040007A0000000031010", "6F 10 84 07 A0000000031010 A5 05 50 03 56 49 53 9000");
    TApduEngine engine(&sink, std::move(card));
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
BENCHMARK(BM_ExecuteApduLine);

} // namespace

BENCHMARK_MAIN();
