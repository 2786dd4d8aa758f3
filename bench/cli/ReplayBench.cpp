// The replayed card's cost per command and its memory against the recording's length: a report of N exchanges
// written by the report writer, then every command answered from it in strict and loose order. The process's
// peak memory is printed after each size; it must not grow with N in strict order (loose keeps an index of a few
// bytes a command).
#include "ReplayCard.h"
#include "RunReport.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace quillon;

// SELECT of the card's security domain, answered with an FCI, as the bench script sends it.
const replay::TBytes Command = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};

std::string RecordingOf(int64_t count)
{
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("quillon-bench-replay-" + std::to_string(::getpid()) + "-" + std::to_string(count) + ".json"))
            .string();
    if (std::filesystem::exists(path))
        return path;
    TRunReport report("quillon-cli");
    std::string error;
    report.Begin(path, {"Virtual PCD 00 00", false, ""}, error);
    report.BeginScript("bench.txt");
    report.BeginLine(1, ".power_on", {});
    report.AddPowerOn("3B878131FE455175696C6C6F6EC0", "T=1");
    for (int64_t i = 0; i < count; ++i) {
        report.BeginLine(static_cast<int>(i + 2), "00A4 0400 08 A000000151000000 (9000)", {});
        report.AddExchange("00A4040008A000000151000000", "6F108408A000000151000000A5049F6501FF9000", 0, 120);
        report.AddLog("Command     00 A4 04 00  08", 1);
    }
    report.EndScript({});
    report.Finish({}, error);
    return path;
}

long PeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void AnswerAll(benchmark::State& state, replay::EMatch match)
{
    const int64_t count = state.range(0);
    const std::string path = RecordingOf(count);
    for (auto _ : state) {
        replay::TReplayCard card;
        std::string error;
        if (!card.Open(path, match, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        replay::TReplayAnswer answer;
        for (int64_t i = 0; i < count; ++i) {
            card.Answer(Command, answer);
            benchmark::DoNotOptimize(answer.Response.data());
        }
        if (card.MissedCount() != 0)
            state.SkipWithError("a command was not found");
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["peakKB"] = static_cast<double>(PeakKb());
    state.counters["reportMB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_ReplayStrict(benchmark::State& state)
{
    AnswerAll(state, replay::EMatch::Strict);
}
void BM_ReplayLoose(benchmark::State& state)
{
    AnswerAll(state, replay::EMatch::Loose);
}

BENCHMARK(BM_ReplayStrict)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayLoose)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
