// Extended-length APDUs through pcscd and the virtual card: an engine line against a bare SCardTransmit loop of the
// same bytes, the same line through the reader service on loopback, and the peak memory of quillon-cli runs of
// 100 and 1,000 answers of 64 KB with the report streamed. Needs the stack up (extended_stack.sh starts it).
#include "DMUnit.h"
#include "LocalPcsc.h"
#include "libApduEngine.h"
#include "lib_RemoteReader.h"

#include <benchmark/benchmark.h>
#include <winscard.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quillon;

// The virtual card's sample applet and its large file, which takes the longest write the stack carries.
const char* const SelectSample = "00A4 0400 09 F05155494C4C4F4E01 (9000)";
const char* const SelectLargeFile = "00A4 000C 02 0103 (9000)";
const std::vector<uint8_t> SelectSampleBytes = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xF0, 0x51,
                                                0x55, 0x49, 0x4C, 0x4C, 0x4F, 0x4E, 0x01};
const std::vector<uint8_t> SelectLargeFileBytes = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x03};

std::string Reader()
{
    const char* reader = std::getenv("QUILLON_BENCH_READER");
    return reader != nullptr ? reader : "Virtual PCD 00 00";
}

/// Takes the log as a window would without drawing it: the engine's formatting is measured, not a terminal.
class NullSink final : public TLogSink
{
public:
    void AddLine(const std::string& text, int style) override
    {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(style);
    }
    void Refresh() override {}
    void PumpEvents() override {}
};

// UPDATE BINARY of `size` data bytes in extended form, as a script line and as bytes.
std::string WriteLine(size_t size)
{
    char lc[8];
    std::snprintf(lc, sizeof lc, "%04zX", size);
    return "00D6 0000 00 " + std::string(lc) + " " + std::string(2 * size, 'A') + " (9000)";
}

std::vector<uint8_t> WriteBytes(size_t size)
{
    std::vector<uint8_t> command = {
        0x00, 0xD6, 0x00, 0x00, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    command.resize(command.size() + size, 0xAA);
    return command;
}

void RunLines(benchmark::State& state, TApduEngine& engine)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::string response;
    engine.SetReaderName(Reader());
    engine.SetRefreshLog(false);
    if (!engine.ListReaders() || !engine.PowerOn() || engine.ExecuteLine(SelectSample, response) != 0 ||
        engine.ExecuteLine(SelectLargeFile, response) != 0) {
        state.SkipWithError("the virtual card is not there");
        return;
    }
    const std::string line = WriteLine(size);
    for (auto _ : state) {
        if (engine.ExecuteLine(line, response) != 0) {
            state.SkipWithError("line failed");
            break;
        }
    }
    engine.PowerOff();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_LocalLine(benchmark::State& state)
{
    NullSink sink;
    TApduEngine engine(&sink, std::make_unique<TLocalPcsc>());
    RunLines(state, engine);
}

void BM_BareSCardTransmit(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnect(context, Reader().c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS) {
        state.SkipWithError("the virtual card is not there");
        SCardReleaseContext(context);
        return;
    }
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    std::vector<uint8_t> answer(65538);
    const auto transmit = [&](const std::vector<uint8_t>& command) {
        DWORD length = static_cast<DWORD>(answer.size());
        return SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, answer.data(),
                             &length) == SCARD_S_SUCCESS &&
               length >= 2 && answer[length - 2] == 0x90;
    };
    if (!transmit(SelectSampleBytes) || !transmit(SelectLargeFileBytes))
        state.SkipWithError("the sample applet is not there");
    const std::vector<uint8_t> command = WriteBytes(size);
    for (auto _ : state) {
        if (!transmit(command)) {
            state.SkipWithError("transmit failed");
            break;
        }
    }
    SCardDisconnect(card, SCARD_UNPOWER_CARD);
    SCardReleaseContext(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The reader service in this process, on loopback, over this machine's pcscd.
void BM_RemoteLine(benchmark::State& state)
{
    TLocalPcsc pcsc;
    TDMSettings settings;
    settings.ListenAddress = "127.0.0.1";
    settings.Port = 0;
    TDM server(pcsc, settings);
    std::string error;
    if (!server.Activate(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    NullSink sink;
    {
        TApduEngine engine(&sink, std::make_unique<TRemoteReaders>("127.0.0.1", std::to_string(server.LocalPort())),
                           true, "127.0.0.1");
        RunLines(state, engine);
    }
    server.Deactivate();
}

// quillon-cli over `count` lines that each read 65,533 bytes, with its report written as it goes: the
// peak resident memory of that process, which must not grow with the run's length.
void BM_CliRunPeakMemory(benchmark::State& state)
{
    const auto count = state.range(0);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillon-extended-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream script(dir / "reads.txt");
        script << ".power_on\n" << SelectSample << "\n" << SelectLargeFile << "\n";
        for (int64_t i = 0; i < count; ++i)
            script << "00B0 0000 00 FFFD (9000)\n";
    }
    long peakKb = 0;
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string reader = Reader();
            const std::string report = (dir / "report.json").string();
            const std::string script = (dir / "reads.txt").string();
            // The log on standard output is not what is measured.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, STDOUT_FILENO);
            ::execl(QUILLON_CLI, QUILLON_CLI, "-q", "-r", reader.c_str(), "--report", report.c_str(), script.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the run failed");
        peakKb = usage.ru_maxrss;
    }
    state.counters["peak_kB"] = static_cast<double>(peakKb);
    state.counters["report_kB"] = static_cast<double>(
        std::filesystem::exists(dir / "report.json") ? std::filesystem::file_size(dir / "report.json") / 1024 : 0);
    std::filesystem::remove_all(dir);
}

} // namespace

// 4,096 bytes, and the longest write through vpcd: 7 + 65,528 = 65,535 bytes, its two-byte length's limit.
BENCHMARK(BM_LocalLine)->Arg(4096)->Arg(65528)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSCardTransmit)->Arg(4096)->Arg(65528)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RemoteLine)->Arg(4096)->Arg(65528)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CliRunPeakMemory)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
