// The card-state watch through pcscd and the virtual card: the time of one APDU with no watch, with a waiting watch
// (a status-change wait on a context of its own, as --each-card and --wait-card wait) and with the window's watch
// (a look with no time-out every 200 ms); and the time from a card put into the reader to that card connected and
// its ATR read (the run's power-on), locally and through the reader daemon on loopback, which is polled, beside the
// floor: the same with a bare status-change wait that pcscd itself wakes.
//   QUILLON_BENCH_READER (default "Virtual PCD 00 00"), QUILLON_BENCH_CARD_PID (the virtual card's process, which
//   SIGUSR1 takes out and SIGUSR2 puts back; the insertion benchmarks are skipped without it).
#include "CardWait.h"
#include "DMUnit.h"
#include "LocalPcsc.h"
#include "lib_RemoteReader.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

// SELECT of the virtual card's sample application.
const uint8_t SELECT[] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xF0, 0x51, 0x55, 0x49, 0x4C, 0x4C, 0x4F, 0x4E, 0x01};
constexpr uint32_t WINDOW_LOOK_MS = 200;

std::string Reader()
{
    const char* reader = std::getenv("QUILLON_BENCH_READER");
    return reader != nullptr ? reader : "Virtual PCD 00 00";
}

enum class TWatch
{
    None,
    Waiting,
    WindowLooks,
};

// A watch on a thread of its own, as the card path's user would run it beside the run.
class TWatchThread
{
public:
    TWatchThread(TPcscApi& pcsc, TWatch kind) : pcsc_(pcsc), kind_(kind)
    {
        if (kind_ != TWatch::None)
            thread_ = std::thread([this] { Loop(); });
    }
    ~TWatchThread()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void Loop()
    {
        uint32_t context = 0;
        if (pcsc_.EstablishContext(pcsc::SCOPE_USER, context) != pcsc::S_SUCCESS)
            return;
        const std::string reader = Reader();
        TReaderState entries[2];
        entries[0].Reader = reader.c_str();
        entries[1].Reader = pcsc::PNP_NOTIFICATION;
        while (!stop_) {
            const uint32_t timeout = kind_ == TWatch::Waiting ? cli::CARD_WAIT_SLICE_MS : 0;
            if (pcsc_.GetStatusChange(context, timeout, entries, 2) == pcsc::S_SUCCESS)
                for (auto& entry : entries)
                    entry.CurrentState = entry.EventState & ~pcsc::STATE_CHANGED;
            if (kind_ == TWatch::WindowLooks)
                std::this_thread::sleep_for(std::chrono::milliseconds(WINDOW_LOOK_MS));
        }
        pcsc_.ReleaseContext(context);
    }

    TPcscApi& pcsc_;
    TWatch kind_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void ApduWithWatch(benchmark::State& state)
{
    TLocalPcsc pcsc;
    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    if (pcsc.EstablishContext(pcsc::SCOPE_USER, context) != pcsc::S_SUCCESS ||
        pcsc.Connect(context, Reader().c_str(), pcsc::SHARE_EXCLUSIVE, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, card,
                     protocol) != pcsc::S_SUCCESS) {
        state.SkipWithError("no card in the reader");
        return;
    }
    TWatchThread watch(pcsc, static_cast<TWatch>(state.range(0)));
    uint8_t response[258];
    for (auto _ : state) {
        uint32_t length = sizeof response;
        if (pcsc.Transmit(card, protocol, SELECT, sizeof SELECT, response, length) != pcsc::S_SUCCESS) {
            state.SkipWithError("transmit failed");
            break;
        }
        benchmark::DoNotOptimize(response[0]);
    }
    state.SetItemsProcessed(state.iterations());
    pcsc.Disconnect(card, pcsc::LEAVE_CARD);
    pcsc.ReleaseContext(context);
}
BENCHMARK(ApduWithWatch)
    ->ArgName("watch")
    ->Arg(static_cast<int>(TWatch::None))
    ->Arg(static_cast<int>(TWatch::Waiting))
    ->Arg(static_cast<int>(TWatch::WindowLooks))
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

// The floor of the local wait: one status-change call with no time-out, woken by pcscd itself.
bool WaitUnsliced(TPcscApi& pcsc, const std::string& reader)
{
    uint32_t context = 0;
    if (pcsc.EstablishContext(pcsc::SCOPE_USER, context) != pcsc::S_SUCCESS)
        return false;
    TReaderState entry;
    entry.Reader = reader.c_str();
    bool present = false;
    while (!present && pcsc.GetStatusChange(context, pcsc::WAIT_FOREVER, &entry, 1) == pcsc::S_SUCCESS) {
        entry.CurrentState = entry.EventState & ~pcsc::STATE_CHANGED;
        present = (entry.EventState & pcsc::STATE_PRESENT) != 0;
    }
    pcsc.ReleaseContext(context);
    return present;
}

// Card out, then the time from its insertion to the card connected with its ATR read, as a run's power-on does;
// `unsliced` waits as the floor does instead of as quillon-cli does.
void InsertToConnected(benchmark::State& state, TPcscApi& pcsc, bool unsliced = false)
{
    const char* pidText = std::getenv("QUILLON_BENCH_CARD_PID");
    if (pidText == nullptr) {
        state.SkipWithError("QUILLON_BENCH_CARD_PID not set");
        return;
    }
    const pid_t card = static_cast<pid_t>(std::atol(pidText));
    const std::string reader = Reader();
    for (auto _ : state) {
        ::kill(card, SIGUSR1);
        if (cli::WaitForCard(pcsc, reader, false, 10000, {}).End != cli::TCardWaitEnd::Reached) {
            state.SkipWithError("the card did not leave");
            break;
        }
        const auto start = Clock::now();
        ::kill(card, SIGUSR2);
        const bool came = unsliced ? WaitUnsliced(pcsc, reader)
                                   : cli::WaitForCard(pcsc, reader, true, 10000, {}).End == cli::TCardWaitEnd::Reached;
        if (!came) {
            state.SkipWithError("the card did not come");
            break;
        }
        uint32_t context = 0;
        uint32_t handle = 0;
        uint32_t protocol = 0;
        uint32_t cardState = 0;
        uint8_t atr[pcsc::ATR_CAPACITY];
        uint32_t atrLength = sizeof atr;
        pcsc.EstablishContext(pcsc::SCOPE_USER, context);
        const bool connected =
            pcsc.Connect(context, reader.c_str(), pcsc::SHARE_EXCLUSIVE, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, handle,
                         protocol) == pcsc::S_SUCCESS &&
            pcsc.State(handle, cardState, protocol, atr, atrLength) == pcsc::S_SUCCESS;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (connected)
            pcsc.Disconnect(handle, pcsc::LEAVE_CARD);
        pcsc.ReleaseContext(context);
        if (!connected) {
            state.SkipWithError("the card did not connect");
            break;
        }
    }
}

void InsertedCardLocal(benchmark::State& state)
{
    TLocalPcsc pcsc;
    InsertToConnected(state, pcsc);
}
BENCHMARK(InsertedCardLocal)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void InsertedCardFloor(benchmark::State& state)
{
    TLocalPcsc pcsc;
    InsertToConnected(state, pcsc, true);
}
BENCHMARK(InsertedCardFloor)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void InsertedCardRemote(benchmark::State& state)
{
    TLocalPcsc local;
    TDMSettings settings;
    settings.ListenAddress = "127.0.0.1";
    settings.Port = 0;
    TDM service(local, settings);
    std::string error;
    if (!service.Activate(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    TRemoteReaders remote("127.0.0.1", std::to_string(service.LocalPort()));
    InsertToConnected(state, remote);
    service.Deactivate();
}
BENCHMARK(InsertedCardRemote)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
