// Loading a 64 KB CAP file through an SCP03 $33 channel against the virtual card behind pcscd: the time per LOAD
// block through the engine (line parsed, wrapped, exchanged, answer unwrapped and checked, logged) against a bare
// loop that sends the same wrapped bytes with nothing of ours in between. Rounds alternate which goes first; the
// figures are medians of the rounds and the median of the per-round ratios.
//   quillon-bench-load [--benchmark_...]      reader: $QUILLON_BENCH_READER, default "Virtual PCD 00 01"
// bench/content/load.sh starts pcscd and the card and runs it.
#include "BoundedSink.h"
#include "CapBuilder.h"
#include "CapFile.h"
#include "CardContentProcedures.h"
#include "LocalPcsc.h"
#include "RunEvents.h"
#include "SecureChannelProcedures.h"
#include "libApduEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

const TBytes PackageAid = HexToBytes("A0000000620301BE01");
const TBytes AppletAid = HexToBytes("A0000000620301BE0101");
constexpr std::size_t CapFiller = 64 * 1024 - 160; // method bytes that make the load file data 64 KB
constexpr std::uint8_t InsLoad = 0xE8;
constexpr std::uint8_t InsInstall = 0xE6;
constexpr std::uint8_t InstallForLoad = 0x02;

using MemorySink = TBoundedSink<1 << 14>;

/// From the answer of INSTALL [for load] to the answer of the last LOAD: the LOAD lines one after the other (the
/// rest of the INSTALL line stands in for the rest of the last LOAD line).
class LoadTimer final : public TRunObserver
{
public:
    void ExchangeDone(const TExchangeEvent& exchange) override
    {
        if (exchange.Command.size() < 3)
            return;
        if (exchange.Command[1] == InsInstall && exchange.Command[2] == InstallForLoad)
            start_ = Clock::now();
        if (exchange.Command[1] == InsLoad) {
            ++blocks_;
            end_ = Clock::now();
        }
    }
    void Reset() { blocks_ = 0; }
    int Blocks() const { return blocks_; }
    double Microseconds() const { return std::chrono::duration<double, std::micro>(end_ - start_).count(); }

private:
    int blocks_ = 0;
    Clock::time_point start_;
    Clock::time_point end_;
};

struct Session
{
    MemorySink Sink;
    std::unique_ptr<TApduEngine> Engine;
    LoadTimer Timer;
    content::TCapFile Cap;
    std::filesystem::path CapPath;

    void Line(const std::string& line, bool mustPass = true)
    {
        if (Engine->ExecuteLine(line) != 0 && mustPass)
            throw std::runtime_error("line failed: " + line + ": " + Engine->LastFailure().Text);
    }

    void Open()
    {
        CapPath = std::filesystem::temp_directory_path() / ("quillon-bench-" + std::to_string(::getpid()) + ".cap");
        const TBytes jar = test::CapFileBytes(PackageAid, {AppletAid}, CapFiller);
        std::ofstream(CapPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(jar.data()), static_cast<std::streamsize>(jar.size()));
        std::string reason;
        if (!content::ReadCapFile(CapPath, Cap, reason))
            throw std::runtime_error(reason);
        Engine = std::make_unique<TApduEngine>(&Sink, std::make_unique<TLocalPcsc>());
        UseSecureChannelProcedures(*Engine);
        const char* reader = std::getenv("QUILLON_BENCH_READER");
        if (!Engine->ListReaders())
            throw std::runtime_error("no readers");
        Engine->SetReaderName(reader != nullptr ? reader : "Virtual PCD 00 01");
        Line(".power_on");
        Line("00A4040008A000000151000000 (9000)");
        Line(".define %SCP03_LEVEL $33");
        Line(".call open_secure_channel_scp03.cmd");
        Engine->Defines().StoreVariable("%CAP_FILE", CapPath.string());
        Engine->Defines().StoreVariable("%DELETE_AID", content::AidHex(PackageAid));
        Engine->Defines().StoreVariable("%DELETE_RELATED", "1");
        Engine->AddObserver(&Timer);
    }

    void Close()
    {
        Line(".call delete_content.cmd", false);
        Engine->RemoveObserver(&Timer);
        Engine->PowerOff();
        std::filesystem::remove(CapPath);
    }

    /// The engine's load; µs per LOAD block.
    double EngineLoad()
    {
        Line(".call delete_content.cmd", false); // the package of the round before, if any
        Timer.Reset();
        Line(".call load_cap_file.cmd");
        return Timer.Microseconds() / Timer.Blocks();
    }

    /// The same LOAD blocks, wrapped beforehand by a copy of the session, sent by a bare loop; µs per block.
    double BareLoad()
    {
        Line(".call delete_content.cmd", false);
        TBytes install{0x80,
                       0xE6,
                       0x02,
                       0x00,
                       static_cast<std::uint8_t>(PackageAid.size() + 4),
                       static_cast<std::uint8_t>(PackageAid.size())};
        install.insert(install.end(), PackageAid.begin(), PackageAid.end());
        install.insert(install.end(), {0x00, 0x00, 0x00, 0x00});
        Line(BytesToHex(install) + " (9000)");

        const std::size_t size = LongestPlainData(*Engine);
        const TBytes block = Cap.LoadFileDataBlock();
        const std::size_t count = (block.size() + size - 1) / size;
        TSecureMessaging copy;
        copy.BeginScp03(*Engine->Messaging().Scp03());
        std::vector<TBytes> wrapped(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = i * size;
            const std::size_t n = std::min(size, block.size() - from);
            TBytes command{0x80, InsLoad, static_cast<std::uint8_t>(i + 1 == count ? 0x80 : 0x00),
                           static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(n)};
            command.insert(command.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                           block.begin() + static_cast<std::ptrdiff_t>(from + n));
            std::string reason;
            if (copy.Wrap(command, TWrapContext{}, wrapped[i], reason) != EWrap::Wrapped)
                throw std::runtime_error("cannot wrap: " + reason);
        }
        TPcscApi& pcsc = Engine->Pcsc();
        std::vector<uint8_t> answer(TApduEngine::ReceiveBufferSize);
        const auto start = Clock::now();
        for (const TBytes& command : wrapped) {
            uint32_t length = static_cast<uint32_t>(answer.size());
            const int32_t rv = pcsc.Transmit(Engine->CardHandle(), Engine->ActiveProtocol(), command.data(),
                                             static_cast<uint32_t>(command.size()), answer.data(), length);
            if (rv != 0 || length < 2 || answer[length - 2] != 0x90 || answer[length - 1] != 0x00)
                throw std::runtime_error("bare LOAD refused");
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The card has moved on with the copy: the engine's session follows it.
        Engine->BeginScp03Messaging(*copy.Scp03());
        return us / static_cast<double>(count);
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void LoadBlocksEngineAgainstBare(benchmark::State& state)
{
    Session session;
    try {
        session.Open();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> engine;
    std::vector<double> bare;
    std::vector<double> ratios;
    try {
        for (auto _ : state) {
            // Alternate the order, so that neither always runs on a card warmed up by the other.
            double e = 0;
            double b = 0;
            if (engine.size() % 2 == 0) {
                e = session.EngineLoad();
                b = session.BareLoad();
            } else {
                b = session.BareLoad();
                e = session.EngineLoad();
            }
            engine.push_back(e);
            bare.push_back(b);
            ratios.push_back(e / b);
            state.SetIterationTime(e * 1e-6);
        }
        session.Close();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["engine_us_per_block"] = Median(engine);
    state.counters["bare_us_per_block"] = Median(bare);
    state.counters["ratio_median"] = Median(ratios);
    state.counters["blocks"] = static_cast<double>(session.Timer.Blocks());
    std::fprintf(stderr,
                 "rounds %zu: engine %.1f us/block, bare %.1f us/block (medians), ratio %.3f (median of rounds)\n",
                 ratios.size(), Median(engine), Median(bare), Median(ratios));
}

BENCHMARK(LoadBlocksEngineAgainstBare)->UseManualTime()->Iterations(21)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
