// One reader's set-up for quillon-cli, and the interrupts and messages every use of a reader shares.
#include "ReaderSetUp.h"

#include "LocalPcsc.h"
#include "RemoteTls.h"
#include "ReplayPcsc.h"
#include "RunPlan.h"
#include "SecureChannelProcedures.h"
#include "ServiceWatch.h"
#include "TerminalSink.h"
#include "libApduEngine.h"
#include "lib_RemoteReader.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace quillon::cli {

namespace {

// Readers in threads share standard error: a message is written whole or not at all.
std::mutex ErrMutex;

std::string ErrorLine(const std::string& message)
{
    return "quillon-cli: " + message + "\n";
}

// Engines an interrupt stops. A signal handler may touch only lock-free atomics, so the engines sit in a fixed
// table of atomic pointers rather than in a container that a thread could be reshaping.
std::array<std::atomic<TApduEngine*>, MAX_READERS> RunningEngines{};
// Set by a stop request, so that a reader whose engine is made after it (its thread was slow to start) stops too.
std::atomic<bool> EveryEngineStopped{false};

void OnInterrupt(int)
{
    TInterrupts::StopAll();
}

} // namespace

void SayError(std::FILE* err, const std::string& message)
{
    const std::lock_guard lock(ErrMutex);
    std::fputs(ErrorLine(message).c_str(), err);
}

void TMessages::Say(const std::string& message)
{
    Raw(ErrorLine((deferred_ ? label_ + ": " : std::string()) + message));
}

void TMessages::Raw(const std::string& text)
{
    if (deferred_) {
        kept_.push_back(text);
        return;
    }
    const std::lock_guard lock(ErrMutex);
    std::fputs(text.c_str(), err_);
}

void TMessages::Release()
{
    const std::lock_guard lock(ErrMutex);
    for (const auto& text : kept_)
        std::fputs(text.c_str(), err_);
    kept_.clear();
}

bool CanWrite(const std::string& path, std::string& reason)
{
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (!existed)
        std::filesystem::remove(path, ec);
    return true;
}

std::unique_ptr<TPcscApi> MakeDefaultPcsc(const TCliOptions& options, std::string& error)
{
    if (!options.RemoteHost)
        return std::make_unique<TLocalPcsc>();
    TRemoteReaderOptions remote;
    remote.Tls = options.RemoteTls;
    // A TLS file of this machine that cannot be used is a set-up mistake, not a service out of reach: say so
    // before any card work, as for an unwritable log.
    if (remote.Tls.Enabled) {
        std::string reason;
        if (!TRemoteTls::Create(remote.Tls, reason)) {
            error = "TLS: " + reason;
            return nullptr;
        }
    }
    return std::make_unique<TRemoteReaders>(*options.RemoteHost, std::to_string(options.RemotePort), remote);
}

std::unique_ptr<TPcscApi> MakeCardPath(TCliEnvironment& environment, const TCliOptions& options,
                                       const std::optional<std::string>& remoteHost, uint16_t remotePort,
                                       std::string& error)
{
    TCliOptions own = options;
    // TLS belongs to the service of --remote tls://; a tcp:// reader address names a plain service.
    if (remoteHost != options.RemoteHost || remotePort != options.RemotePort)
        own.RemoteTls = {};
    own.RemoteHost = remoteHost;
    own.RemotePort = remotePort;
    // A replay stands in for every card path, the test environment's too.
    if (options.ReplayFile) {
        auto replay = std::make_unique<replay::TReplayPcsc>();
        if (!replay->Open(*options.ReplayFile, options.ReplayLoose ? replay::EMatch::Loose : replay::EMatch::Strict,
                          error))
            return nullptr;
        return replay;
    }
    if (environment.MakePcsc)
        return environment.MakePcsc(own, error);
    return MakeDefaultPcsc(own, error);
}

// --- Interrupts ----------------------------------------------------------------------------------

void TInterrupts::StopAll()
{
    static_assert(std::atomic<TApduEngine*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
    EveryEngineStopped.store(true);
    for (auto& slot : RunningEngines)
        if (TApduEngine* engine = slot.load())
            engine->RequestStop();
}

void TInterrupts::Forget()
{
    EveryEngineStopped.store(false);
}

TInterrupts::TCatch::TCatch(bool enabled, TAgain again) : enabled_(enabled)
{
    if (!enabled_)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = again == TAgain::EndsProgram ? SA_RESETHAND : 0;
    sigaction(SIGINT, &action, &previous_);
}

TInterrupts::TCatch::~TCatch()
{
    if (enabled_)
        sigaction(SIGINT, &previous_, nullptr);
}

// An engine's place in the interrupts' table for the life of the set-up.
class TReaderSetUp::TRegistration
{
public:
    explicit TRegistration(TApduEngine& engine)
    {
        for (auto& slot : RunningEngines) {
            TApduEngine* empty = nullptr;
            if (slot.compare_exchange_strong(empty, &engine)) {
                slot_ = &slot;
                break;
            }
        }
        // After taking the slot: a request either finds the engine there or is seen here.
        if (EveryEngineStopped.load())
            engine.RequestStop();
    }
    ~TRegistration()
    {
        if (slot_ != nullptr)
            slot_->store(nullptr);
    }
    TRegistration(const TRegistration&) = delete;
    TRegistration& operator=(const TRegistration&) = delete;

private:
    std::atomic<TApduEngine*>* slot_ = nullptr;
};

// --- The set-up ----------------------------------------------------------------------------------

TReaderSetUp::TReaderSetUp(TCliEnvironment& environment) : environment_(environment) {}

TReaderSetUp::~TReaderSetUp() = default;

bool TReaderSetUp::MakeCardPath(const TCliOptions& options, const std::optional<std::string>& remoteHost,
                                uint16_t remotePort, std::string& error)
{
    auto pcsc = cli::MakeCardPath(environment_, options, remoteHost, remotePort, error);
    if (!pcsc)
        return false;
    TakeCardPath(std::move(pcsc));
    return true;
}

void TReaderSetUp::TakeCardPath(std::unique_ptr<TPcscApi> pcsc)
{
    remote_ = dynamic_cast<TRemoteReaders*>(pcsc.get());
    notes_ = dynamic_cast<TCardNotes*>(pcsc.get());
    auto watched = std::make_unique<TServiceWatch>(std::move(pcsc), remote_);
    watch_ = watched.get();
    path_ = std::move(watched);
}

bool TReaderSetUp::OpenSink(std::FILE* out, bool colour, bool quiet, const std::optional<std::string>& logFile,
                            std::string& error)
{
    sink_ = std::make_unique<TTerminalSink>(out, colour, quiet);
    if (logFile && !sink_->OpenLogFile(*logFile)) {
        error = "cannot open the log file " + *logFile + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void TReaderSetUp::StartPump()
{
    sink_->SetPump([&environment = environment_, remote = remote_] {
        if (remote != nullptr)
            remote->Poll();
        if (environment.Pump)
            environment.Pump();
    });
}

TApduEngine& TReaderSetUp::MakeEngine(const std::optional<std::string>& remoteHost)
{
    engine_ =
        std::make_unique<TApduEngine>(sink_.get(), std::move(path_), remoteHost.has_value(), remoteHost.value_or(""));
    UseSecureChannelProcedures(*engine_);
    engine_->SetCardNotes(notes_);
    if (environment_.Clock != nullptr)
        engine_->SetClock(environment_.Clock);
    registration_ = std::make_unique<TRegistration>(*engine_);
    return *engine_;
}

bool TReaderSetUp::ChooseReader(const std::optional<std::string>& wanted, bool resolved, std::string& reader)
{
    // The engine writes a failed listing to the log itself; the run goes on without a reader.
    const bool listed = engine_->ListReaders();
    if (wanted) {
        if (!listed || resolved) {
            reader = *wanted; // nothing to check against; power-on will tell
        } else if (!ResolveReader(*wanted, engine_->ReaderList(), reader)) {
            sink_->Refresh();
            return false;
        }
    } else if (!engine_->ReaderList().empty()) {
        reader = engine_->ReaderList().front();
    }
    return true;
}

} // namespace quillon::cli
