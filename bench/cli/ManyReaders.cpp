// A lab's run in one process: quillon-cli on N readers of one network reader daemon at once, over loopback, with
// an in-memory card layer behind the daemon. Prints wall time, CPU per APDU (runner and daemon together) and the
// peak of threads and open file descriptors while it runs.
//   quillon-bench-many-readers [SESSIONS] [APDUS] [WORKERS]      defaults: 32, 2000, SESSIONS
#include "CliApp.h"
#include "DMUnit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quillon;
namespace fs = std::filesystem;

// Readers "Bench Reader 00".. each with a card that answers every command with 90 00. The daemon calls it from
// every worker at once.
class TManyReaders final : public TPcscApi
{
public:
    // Builds the reader list as one string of NUL-terminated names closed by an extra NUL; for two
    // readers that is "Bench Reader 00\0Bench Reader 01\0\0", 16 + 16 + 1 = 33 bytes.
    explicit TManyReaders(int readers)
    {
        for (int i = 0; i < readers; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Bench Reader %02d", i);
            names_.append(name).push_back('\0');
        }
        names_.push_back('\0');
    }
    int32_t EstablishContext(uint32_t, uint32_t& context) override
    {
        // One atomic counter serves both contexts and card handles, so every value is distinct
        // across the daemon's workers; the first one handed out is 0x101.
        context = ++next_;
        return pcsc::S_SUCCESS;
    }
    int32_t ReleaseContext(uint32_t) override { return pcsc::S_SUCCESS; }
    int32_t ListReaders(uint32_t, char* names, uint32_t& length) override
    {
        // A buffer that is too small fails and leaves length as it was; on success length is the
        // full size copied, final NUL included.
        if (names_.size() > length)
            return pcsc::E_INSUFFICIENT_BUFFER;
        std::memcpy(names, names_.data(), names_.size());
        length = static_cast<uint32_t>(names_.size());
        return pcsc::S_SUCCESS;
    }
    int32_t Connect(uint32_t, const char*, uint32_t, uint32_t, uint32_t& card, uint32_t& protocol) override
    {
        card = ++next_;
        protocol = pcsc::PROTOCOL_T1;
        return pcsc::S_SUCCESS;
    }
    int32_t State(uint32_t, uint32_t& state, uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override
    {
        static constexpr uint8_t ATR[] = {0x3B, 0x02, 0xAA, 0x55};
        // The ATR is fixed at four bytes, so any buffer shorter than that is refused.
        if (atrLength < sizeof ATR)
            return pcsc::E_INSUFFICIENT_BUFFER;
        std::memcpy(atr, ATR, sizeof ATR);
        atrLength = sizeof ATR;
        state = 6;
        protocol = pcsc::PROTOCOL_T1;
        return pcsc::S_SUCCESS;
    }
    int32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t* response, uint32_t& length) override
    {
        // The command is ignored: every exchange gets the two bytes 90 00, so each script line's
        // expected (9000) always matches.
        response[0] = 0x90;
        response[1] = 0x00;
        length = 2;
        return pcsc::S_SUCCESS;
    }
    int32_t Disconnect(uint32_t, uint32_t) override { return pcsc::S_SUCCESS; }

private:
    std::string names_;
    std::atomic<uint32_t> next_{0x100};
};

int Count(const char* folder)
{
    int count = 0;
    std::error_code ec;
    // Returns the entries counted so far if opening or stepping the folder fails, so 0 when it
    // cannot be opened.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

int Threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of the whole process, which holds both the daemon and the runner, so
    // the figure covers the two together.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which the check below rejects; workers defaults
    // to the session count.
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 32;
    const int apdus = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int workers = argc > 3 ? std::atoi(argv[3]) : sessions;
    if (sessions < 1 || apdus < 1 || workers < 1) {
        std::fprintf(stderr, "usage: %s [SESSIONS] [APDUS] [WORKERS]\n", argv[0]);
        return 2;
    }

    TManyReaders cards(sessions);
    TDMSettings settings;
    settings.ListenAddress = "127.0.0.1";
    // Port 0 lets the daemon pick a free port, read back with LocalPort when the reader URLs are
    // built.
    settings.Port = 0;
    settings.MaxWorkers = workers;
    TDM daemon(cards, settings);
    std::string error;
    if (!daemon.Activate(error)) {
        std::fprintf(stderr, "cannot start the daemon: %s\n", error.c_str());
        return 2;
    }

    // The process id in the folder name keeps concurrent runs apart; the folder is removed after
    // the run.
    const fs::path work = fs::temp_directory_path() / ("quillon-many-readers-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path script = work / "bench.txt";
    {
        std::ofstream out(script);
        // One power-on, then APDUS identical SELECT lines, so each session sends APDUS exchanges
        // after its power-on.
        out << ".power_on\n";
        for (int i = 0; i < apdus; ++i)
            out << "00A4 0400 08 A000000151000000 (9000)\n";
    }
    // One reader writes its log to a file; several write one each into a folder.
    std::vector<std::string> args{"quillon-cli", "--log",
                                  sessions == 1 ? (work / "bench.log").string() : (work / "logs").string() + "/"};
    for (int i = 0; i < sessions; ++i) {
        char reader[80];
        // Reader i on the daemon's port; the names match the ones TManyReaders lists, one session
        // per reader.
        std::snprintf(reader, sizeof reader, "tcp://127.0.0.1:%u/Bench Reader %02d", daemon.LocalPort(), i);
        args.insert(args.end(), {"-r", reader});
    }
    args.push_back(script.string());

    std::atomic<bool> running{true};
    int peakThreads = 0;
    int peakFiles = 0;
    // Peaks are maxima of samples taken every 10 ms, so a shorter spike between two samples is not
    // seen.
    std::thread sampler([&] {
        while (running) {
            peakThreads = std::max(peakThreads, Threads());
            peakFiles = std::max(peakFiles, Count("/proc/self/fd"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The run's summary goes to /dev/null so printing it does not weigh on the timing.
    std::FILE* summary = std::fopen("/dev/null", "w");
    cli::TCliEnvironment environment;
    environment.Out = summary;
    // The idle figures are taken with the daemon and the sampler already running, so they include
    // their threads and descriptors.
    const int idleThreads = Threads();
    const int idleFiles = Count("/proc/self/fd");
    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int status = cli::RunCli(args, environment);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu0;
    running = false;
    sampler.join();
    std::fclose(summary);
    fs::remove_all(work);

    // With the defaults, 32 x 2000 = 64000 APDUs; a 2 s wall then gives 31.25 us/APDU overall and
    // 1000 APDUs/s per session, since the sessions run at once.
    const double total = static_cast<double>(sessions) * apdus;
    std::printf("%d sessions x %d APDUs, %d daemon workers: exit %d, wall %.2f s, %.1f us/APDU overall, %.1f APDUs/s "
                "per session, CPU %.1f us/APDU (runner and daemon), peak threads %d (idle %d), peak open files %d "
                "(idle %d)\n",
                sessions, apdus, workers, status, wall, wall * 1e6 / total, apdus / wall, cpu * 1e6 / total,
                peakThreads, idleThreads, peakFiles, idleFiles);
    // The exit status is the runner's own.
    return status;
}
