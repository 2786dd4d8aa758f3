// quillon-cli --interactive: the reader set-up a run has and its report, then one card session fed a line at a
// time from a terminal or a pipe.
#include "Interactive.h"

#include "CardSession.h"
#include "CliApp.h"
#include "PcscErrorText.h"
#include "ReaderSetUp.h"
#include "RunEvents.h"
#include "RunObserver.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "SecureChannelProcedures.h"
#include "ServiceWatch.h"
#include "TerminalSink.h"
#include "libApduEngine.h"

#include <histedit.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <thread>

namespace quillon::cli {
namespace {

constexpr std::string_view QuitCommand = ".quit";
constexpr std::string_view DefineDirective = ".define";
constexpr int HistorySize = 1000;
constexpr mode_t HistoryFileMode = 0600;
constexpr mode_t HistoryFolderMode = 0700;
constexpr int IdleIntervalMs = 250;
constexpr size_t ReadChunk = 4096;
// A lost PC/SC service is asked again every half second, and Ctrl+C is looked at in between.
constexpr int ServiceRetrySlices = 5;
constexpr int ServiceRetrySliceMs = 100;
// Shown as the report's script name, since the lines have no file.
constexpr const char* InputName = "-";

std::string Normalised(std::string_view line)
{
    std::string text;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte) != 0) {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
        } else {
            text += static_cast<char>(std::tolower(byte));
        }
    }
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// --- Terminal input ------------------------------------------------------------------------------

// Waits until `fd` has input, calling `idle` every IdleInterval meanwhile. False when a signal ended the wait
// (errno is EINTR then); true when there is input, or an error that the read will report.
bool WaitForInput(int fd, const TIdle& idle)
{
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, IdleIntervalMs);
        if (ready > 0)
            return true;
        if (ready < 0)
            return errno != EINTR;
        if (idle)
            idle();
    }
}

class TEditLineSource final : public TLineSource
{
public:
    TEditLineSource(std::FILE* in, std::FILE* out, std::string historyFile, TIdle idle)
        : editor_(el_init("quillon-cli", in, out, stderr)), history_(history_init()),
          historyFile_(std::move(historyFile)), idle_(std::move(idle)), fd_(fileno(in)), out_(out)
    {
        HistEvent event;
        history(history_, &event, H_SETSIZE, HistorySize);
        history(history_, &event, H_SETUNIQUE, 1);
        if (!historyFile_.empty())
            history(history_, &event, H_LOAD, historyFile_.c_str());
        el_set(editor_, EL_EDITOR, "emacs");
        // Searching back through the history, as shells do (libedit leaves Ctrl+R to redrawing).
        el_set(editor_, EL_BIND, "^R", "em-inc-search-prev", nullptr);
        el_set(editor_, EL_HIST, history, history_);
        el_set(editor_, EL_CLIENTDATA, this);
        el_set(editor_, EL_PROMPT, EditPrompt);
        el_set(editor_, EL_GETCFN, EditRead);
        el_source(editor_, nullptr);
    }
    ~TEditLineSource() override
    {
        el_end(editor_);
        history_end(history_);
    }
    TEditLineSource(const TEditLineSource&) = delete;
    TEditLineSource& operator=(const TEditLineSource&) = delete;

    bool Next(std::string& line, const std::string& prompt) override
    {
        prompt_ = prompt;
        for (;;) {
            int count = 0;
            errno = 0;
            const char* text = el_gets(editor_, &count);
            if (text == nullptr && count < 0 && errno == EINTR) {
                // Ctrl+C at the prompt drops the line being typed, as a shell does.
                std::fputc('\n', out_);
                continue;
            }
            if (text == nullptr || count <= 0) {
                // The session's closing lines start on a line of their own, not after the prompt.
                std::fputc('\n', out_);
                return false;
            }
            line.assign(text, static_cast<size_t>(count));
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            return true;
        }
    }
    bool Typed() const override { return true; }

    void Remember(const std::string& line) override
    {
        // A key definition continued on the next line (a trailing backslash) carries the key there too.
        const std::string text = Normalised(line);
        const bool secret = SetsKeyVariable(line) || continuingSecret_;
        continuingSecret_ = secret && !text.empty() && text.back() == '\\';
        if (text.empty() || secret)
            return;
        HistEvent event;
        history(history_, &event, H_ENTER, line.c_str());
        Save();
    }

private:
    // libedit calls plain functions; they find the source through the client data.
    static TEditLineSource& Of(EditLine* editor)
    {
        void* data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        return *static_cast<TEditLineSource*>(data);
    }
    static const char* EditPrompt(EditLine* editor) { return Of(editor).prompt_.c_str(); }
    static int EditRead(EditLine* editor, wchar_t* character) { return Of(editor).ReadCharacter(*character); }

    // libedit's own reading blocks in read(2); this one waits in poll(2), so that the remote reader's connection
    // is kept alive while the user thinks. 1: a character, 0: end of input, -1: error or a signal (errno says).
    int ReadCharacter(wchar_t& character)
    {
        std::mbstate_t state{};
        for (;;) {
            if (!WaitForInput(fd_, idle_))
                return -1;
            char byte = 0;
            const ssize_t got = ::read(fd_, &byte, 1);
            if (got <= 0)
                return got == 0 ? 0 : -1;
            wchar_t wide = 0;
            const size_t used = std::mbrtowc(&wide, &byte, 1, &state);
            if (used == static_cast<size_t>(-2))
                continue;
            // A byte the locale does not know is taken as it is: script lines are 8-bit text.
            character = used == static_cast<size_t>(-1) ? static_cast<wchar_t>(static_cast<unsigned char>(byte)) : wide;
            return 1;
        }
    }

    // Written anew beside the file and renamed over it, so that the file is never readable by others, not even
    // for a moment, and a crash mid-write leaves the previous history.
    void Save()
    {
        if (historyFile_.empty())
            return;
        const std::string scratch = historyFile_ + ".new";
        const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, HistoryFileMode);
        if (fd < 0)
            return;
        ::fchmod(fd, HistoryFileMode);
        std::FILE* file = ::fdopen(fd, "w");
        if (file == nullptr) {
            ::close(fd);
            return;
        }
        HistEvent event;
        const bool written = history(history_, &event, H_SAVE_FP, file) >= 0;
        if (std::fclose(file) == 0 && written)
            std::rename(scratch.c_str(), historyFile_.c_str());
        else
            std::remove(scratch.c_str());
    }

    EditLine* editor_;
    History* history_;
    std::string historyFile_;
    TIdle idle_;
    int fd_;
    std::FILE* out_;
    std::string prompt_;
    bool continuingSecret_ = false;
};

// A pcscd restarted since the last line has forgotten the engine's context, and every line would fail on it: a
// quick listing on the context tells, and a new one takes its place, waited for while the service is still away.
// Told once when lost and once when back. False when a stop request ended the wait.
bool KeepContext(TApduEngine& engine, std::FILE* err, bool& lostSaid)
{
    if (engine.ContextHandle() == 0)
        return true;
    std::array<char, TApduEngine::ReaderBufferSize> names{};
    uint32_t length = static_cast<uint32_t>(names.size());
    const int32_t code = engine.Pcsc().ListReaders(engine.ContextHandle(), names.data(), length);
    if (!ServiceLost(code))
        return true;
    if (!lostSaid)
        SayError(err, "PC/SC service lost (" + PcscErrorText(code) + "); waiting for it with a new context");
    lostSaid = true;
    for (;;) {
        if (engine.RenewContext() == pcsc::S_SUCCESS) {
            SayError(err, "PC/SC service back; lines go on with a new context");
            lostSaid = false;
            return true;
        }
        for (int slice = 0; slice < ServiceRetrySlices; ++slice) {
            if (engine.StopRequested())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(ServiceRetrySliceMs));
        }
    }
}

// Where the session feeds its JSON report: the log's lines through the sink's observer, the lines, their reasons
// and the exchanges through the run's events.
class TReportFeed
{
public:
    TReportFeed(TApduEngine& engine, TRunReport& report, const TExplainer* explainer)
        : report_(report), lines_(engine, &report, nullptr, explainer)
    {
    }

    void Listen(TApduEngine& engine, TTerminalSink& sink)
    {
        sink.SetObserver([this](const std::string& text, int style) { report_.AddLog(text, style); });
        report_.BeginScript(InputName);
        scope_ = std::make_unique<TObserverScope>(engine, lines_);
    }
    /// Each typed line is a run of one line in the session; the report numbers them as one script's lines.
    void NextLineIs(int number) { lines_.SetFirstLineNumber(number); }
    void EndScript(const TReportScriptEnd& end) { report_.EndScript(end); }

private:
    TRunReport& report_;
    TReportObserver lines_;
    std::unique_ptr<TObserverScope> scope_;
};

} // namespace

int TStreamLineSource::NextByte()
{
    const int fd = fileno(in_);
    if (!idle_ || fd < 0)
        return std::getc(in_);
    while (taken_ == buffer_.size()) {
        buffer_.resize(ReadChunk);
        taken_ = 0;
        if (!WaitForInput(fd, idle_)) {
            buffer_.clear();
            continue; // a signal: the line that runs next checks for a stop
        }
        const ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) {
            buffer_.clear();
            continue;
        }
        buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
        if (got <= 0)
            return EOF;
    }
    return static_cast<unsigned char>(buffer_[taken_++]);
}

bool TStreamLineSource::Next(std::string& line, const std::string& /*prompt*/)
{
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = NextByte()) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

std::unique_ptr<TLineSource> MakeTerminalLineSource(std::FILE* in, std::FILE* out, const std::string& historyFile,
                                                    TIdle idle)
{
    std::string file = historyFile;
    if (!file.empty()) {
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            file.clear();
        else
            ::chmod(folder.c_str(), HistoryFolderMode);
    }
    return std::make_unique<TEditLineSource>(in, out, file, std::move(idle));
}

std::string HistoryFile()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/quillon/cli_history";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.local/state/quillon/cli_history";
    return {};
}

bool SetsKeyVariable(std::string_view line)
{
    const std::string text = Normalised(line);
    if (text.rfind(DefineDirective, 0) != 0)
        return false;
    // The name runs from the first % to the next blank; a line that only looks like one is kept out too.
    const size_t percent = text.find('%');
    if (percent == std::string::npos)
        return text.find("key") != std::string::npos;
    const size_t end = text.find(' ', percent);
    return text.substr(percent, end == std::string::npos ? std::string::npos : end - percent).find("key") !=
           std::string::npos;
}

std::string PromptText(const std::string& reader, const TApduEngine& engine)
{
    std::string prompt = reader.empty() ? std::string("(no reader)") : reader;
    if (const std::string channel = SecureChannelText(engine); !channel.empty())
        prompt += " " + channel;
    return prompt + "> ";
}

int RunInteractive(const TCliOptions& options, TCliEnvironment& environment, TLineSource* source)
{
    std::FILE* out = environment.Out;
    std::FILE* err = environment.Err;
    TInterrupts::Forget();

    if (std::string reason; options.ReportFile && !CanWrite(*options.ReportFile, reason)) {
        SayError(err, "cannot write the report " + *options.ReportFile + ": " + reason);
        return exitstatus::SETUP;
    }
    std::string error;
    TReaderSetUp setUp(environment);
    if (!setUp.OpenSink(out, WantColour(out, options.NoColor), options.Quiet, options.LogFile, error)) {
        SayError(err, error);
        return exitstatus::SETUP;
    }
    TTerminalSink& sink = setUp.Sink();
    if (!setUp.MakeCardPath(options, options.RemoteHost, options.RemotePort, error)) {
        SayError(err, error);
        return exitstatus::SETUP;
    }
    TServiceWatch& watch = setUp.Watch();
    auto sayWhy = [&] {
        for (const auto& message : watch.TakeMessages())
            SayError(err, message);
    };
    setUp.StartPump();

    const bool remoteUsed = options.RemoteHost.has_value();
    TApduEngine& engine = setUp.MakeEngine(options.RemoteHost);
    // Ctrl+C stops the line that runs (inside a .call'ed file too) and, at the prompt, drops the typed line; it
    // never ends the program with the card left powered.
    const TInterrupts::TCatch interrupts(environment.CatchInterrupt, TInterrupts::TAgain::StopsAgain);

    std::string reader;
    std::optional<std::string> wanted;
    if (!options.Readers.empty())
        wanted = options.Readers.front();
    if (!setUp.ChooseReader(wanted, false, reader)) {
        SayError(err, "reader '" + *wanted + "': " + PcscErrorText(pcsc::E_UNKNOWN_READER));
        return exitstatus::SETUP;
    }

    // A person at a terminal reads the answers; a pipe's log stays as tools compare it.
    const bool atTerminal = isatty(STDIN_FILENO) != 0 && isatty(fileno(out)) != 0;
    const bool explain = options.Explain.value_or(atTerminal);
    if ((explain || options.ReportFile) && !setUp.MakeExplainer(explain, error)) {
        // Explanations only help a person at a terminal: a session is still worth having without them.
        SayError(err, "answers are not explained: " + error);
    }
    TRunReport report("quillon-cli");
    TReportFeed feed(engine, report, setUp.Explainer());
    if (options.ReportFile) {
        if (!report.Begin(*options.ReportFile, {reader, remoteUsed, options.RemoteHost.value_or("")}, error)) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
        feed.Listen(engine, sink);
    }

    std::unique_ptr<TLineSource> ownSource;
    if (source == nullptr) {
        auto idle = [&sink] { sink.PumpEvents(); };
        if (atTerminal)
            ownSource = MakeTerminalLineSource(stdin, out, HistoryFile(), idle);
        else
            ownSource = std::make_unique<TStreamLineSource>(stdin, idle);
        source = ownSource.get();
    }

    TCardSession session(engine);
    TRunOutcome total;
    // Summed run by run: a session that ended on a card taken out and opened again started its counters anew.
    TReportCounters counted;
    bool failed = false;
    bool stopped = false;
    int failedAt = 0;
    std::string failedWhy;
    const int unreachableBefore = watch.UnreachableFailures();
    bool serviceLostSaid = false;
    std::string line;
    try {
        while (source->Next(line, PromptText(reader, engine))) {
            if (Normalised(line) == QuitCommand)
                break;
            // An empty line in a terminal is a key press, not a script line to log.
            if (source->Typed() && Normalised(line).empty())
                continue;
            ++total.LinesTotal;
            const int number = total.LinesTotal;
            engine.ClearStopRequest();
            const bool kept = session.IsOpen() && engine.CardConnected();
            if (!kept && !KeepContext(engine, err, serviceLostSaid)) {
                // Ctrl+C while the service was away: the line did not run.
                failedAt = failedAt == 0 ? number : failedAt;
                stopped = true;
                failed = true;
                if (!source->Typed())
                    break;
                continue;
            }
            // What the watch noted of the lost service was said above, in the words of the recovery.
            if (!kept)
                watch.TakeMessages();
            const bool opening = !session.IsOpen();
            auto progress = [&](int, int) {
                // The session has just cleared the variables: this is the moment for the command line's own.
                if (opening)
                    for (const auto& [name, value] : options.Defines)
                        engine.Defines().StoreVariable(name, value);
            };
            feed.NextLineIs(number);
            const TRunOutcome outcome = session.Run({line}, reader, progress);
            counted.Status += outcome.StatusErrors;
            counted.Data += outcome.DataErrors;
            counted.Syntax += outcome.SyntaxErrors;
            source->Remember(line);
            total.LinesRun += outcome.LinesRun;
            sayWhy();
            if (outcome.Completed)
                continue;
            if (failedAt == 0) {
                failedAt = number;
                failedWhy = outcome.Reason.Text;
            }
            stopped = stopped || outcome.Stopped;
            failed = true;
            // A script stops at its first failing line, and so do lines from a pipe; a person decides.
            if (!source->Typed())
                break;
        }
    } catch (const std::exception& e) {
        sink.Refresh();
        SayError(err, std::string("the session stopped: ") + e.what());
        failed = true;
    }
    const TRunOutcome ended = session.End();
    sink.Refresh();
    sayWhy();

    const int errors = counted.Status + counted.Data + counted.Syntax;
    int status = exitstatus::OK;
    std::string why;
    TRunEnded how = TRunEnded::Completed;
    if (failed || errors > 0) {
        status = watch.UnreachableFailures() > unreachableBefore ? exitstatus::SERVICE : exitstatus::FAILED;
        if (stopped) {
            how = TRunEnded::Stopped;
            why = "stopped at line " + std::to_string(failedAt) + "; ";
        } else if (failed) {
            how = TRunEnded::Failed;
            why = "line " + std::to_string(failedAt) + (failedWhy.empty() ? " failed; " : ": " + failedWhy + "; ");
        }
        why += std::to_string(counted.Status) + " status, " + std::to_string(counted.Data) + " data, " +
               std::to_string(counted.Syntax) + " syntax errors";
        SayError(err, std::string("standard input: ") + why);
    }
    if (report.Begun()) {
        feed.EndScript({how, total.LinesTotal, total.LinesRun, failedAt, counted, ended.PoweredOff, ended.ElapsedMs});
        TReportSummary summary;
        summary.Ended = how;
        if (!why.empty())
            summary.Reason = std::string("standard input: ") + why;
        summary.ExitStatus = status;
        if (!report.Finish(summary, error)) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
    }
    if (!sink.WriteOk()) {
        SayError(err, "writing the log failed" + (options.LogFile ? " (" + *options.LogFile + ")" : std::string()));
        return status == exitstatus::OK ? exitstatus::SETUP : status;
    }
    return status;
}

} // namespace quillon::cli
