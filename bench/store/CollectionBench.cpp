// Save and load of a large collection (10,000 scripts of 1 KB): the whole file path including the flush to disk.
#include "CollectionFile.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace quillon {
namespace {

// Each of the 10,000 scripts holds 1,024 characters, so the table carries 10,240,000 bytes of
// script text plus the names.
constexpr int ScriptCount = 10000;
constexpr std::size_t ScriptSize = 1024;

TRecordTable LargeTable()
{
    TRecordTable table;
    std::string script;
    for (int i = 0; i < ScriptCount; ++i) {
        script.assign(ScriptSize, '\0');
        for (std::size_t j = 0; j < ScriptSize; ++j)
            script[j] = static_cast<char>("0123456789ABCDEF \r\n"[(i + j) % 19]);
        table.Append("Script " + std::to_string(i), script);
    }
    return table;
}

std::string BenchFile()
{
    return (std::filesystem::temp_directory_path() / "quillon-store-bench.rss").string();
}

void BM_SaveCollection(benchmark::State& state)
{
    // The table is built before the timed loop, so only SaveCollection is measured.
    TRecordTable table = LargeTable();
    const std::string path = BenchFile();
    for (auto _ : state) {
        const auto outcome = SaveCollection(path, table);
        if (!outcome.Ok())
            state.SkipWithError(outcome.error.c_str());
    }
    // Throughput uses the size on disk of the file as it stands after the last save, times the
    // iteration count.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove(path);
}
BENCHMARK(BM_SaveCollection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LoadCollection(benchmark::State& state)
{
    TRecordTable table = LargeTable();
    const std::string path = BenchFile();
    if (!SaveCollection(path, table).Ok()) {
        state.SkipWithError("cannot write the collection");
        return;
    }
    TRecordTable loaded;
    for (auto _ : state) {
        // A load counts as good only when it reports Loaded and yields exactly ScriptCount
        // records.
        if (LoadCollection(path, loaded).status != TLoadStatus::Loaded || loaded.Count() != ScriptCount)
            state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadCollection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
} // namespace quillon
