// The card-after-card loop: a wait for a card, a run of the reader's ordinary kind on it, a wait for its removal.
#include "EachCard.h"

#include "CardWait.h"
#include "PcscErrorText.h"
#include "ReaderSetUp.h"
#include "RunPlan.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace quillon::cli {

namespace fs = std::filesystem;

namespace {

// Enough of the ATR to tell card kinds apart in a folder listing, short enough for a file name.
constexpr size_t ATR_BYTES_IN_NAME = 5;
// A lost service is asked again at this pace: a restarting pcscd is back within a second or two.
constexpr auto SERVICE_RETRY = std::chrono::milliseconds(500);

int Worse(int a, int b)
{
    auto rank = [](int status) {
        return status == exitstatus::OK ? 0 : status == exitstatus::FAILED ? 1 : status == exitstatus::SERVICE ? 2 : 3;
    };
    return rank(b) > rank(a) ? b : a;
}

std::string Hex(const std::vector<uint8_t>& bytes, size_t count)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < bytes.size() && i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

} // namespace

std::string CardFileStem(unsigned number, const std::vector<uint8_t>& atr)
{
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03u", number);
    return std::string(prefix) + (atr.empty() ? "" : "-" + Hex(atr, ATR_BYTES_IN_NAME));
}

int RunEachCard(const TReaderJob& job, const TCliOptions& options, const std::vector<TScript>& scripts,
                TCliEnvironment& environment, TJunitReport& junit, const std::string& started)
{
    std::FILE* out = environment.Out;
    TMessages messages(environment.Err, job.Label, false);
    std::string error;
    auto waitPath = MakeCardPath(environment, options, job.RemoteHost, job.RemotePort, error);
    if (!waitPath) {
        messages.Say(error);
        return exitstatus::SETUP;
    }
    // The reader's name, resolved once: the waits name it, and a plugged-in reader list may shift the indexes.
    std::string reader;
    {
        uint32_t context = 0;
        std::vector<char> list(65536);
        uint32_t length = static_cast<uint32_t>(list.size());
        int32_t rc = waitPath->EstablishContext(pcsc::SCOPE_USER, context);
        if (rc == pcsc::S_SUCCESS) {
            rc = waitPath->ListReaders(context, list.data(), length);
            waitPath->ReleaseContext(context);
        }
        if (rc != pcsc::S_SUCCESS) {
            messages.Say("cannot list the readers: " + PcscErrorText(rc));
            return ServiceLost(rc) ? exitstatus::SERVICE : exitstatus::SETUP;
        }
        std::vector<std::string> names;
        for (uint32_t at = 0; at < length && list[at] != '\0'; at += static_cast<uint32_t>(names.back().size()) + 1)
            names.emplace_back(list.data() + at);
        if (names.empty() || !ResolveReader(job.Selector.value_or("0"), names, reader)) {
            messages.Say("reader '" + job.Selector.value_or("0") + "': " + PcscErrorText(pcsc::E_UNKNOWN_READER));
            return exitstatus::SETUP;
        }
    }
    for (auto option : {&options.LogFile, &options.ReportFile}) {
        std::error_code ec;
        if (*option && !fs::create_directories(**option, ec) && !fs::is_directory(**option)) {
            messages.Say("cannot make the folder " + **option + ": " + (ec ? ec.message() : "a file is in the way"));
            return exitstatus::SETUP;
        }
    }

    TCliOptions cardOptions = options;
    cardOptions.WaitCard = false;
    TJunitSuite* suite =
        junit.Begun() ? &junit.AddSuite(ReaderLabel(job.RemoteHost, job.RemotePort, reader), started) : nullptr;
    int status = exitstatus::OK;
    bool lostSaid = false;
    // One wait, told of a lost service once and waiting it out; false when stopped.
    auto wait = [&](bool wantCard, std::vector<uint8_t>& atr) {
        for (;;) {
            const TCardWaitResult r = WaitForCard(*waitPath, reader, wantCard, pcsc::WAIT_FOREVER,
                                                  [] { return TInterrupts::StopRequested(); });
            if (r.End == TCardWaitEnd::Reached) {
                if (lostSaid)
                    messages.Say("PC/SC service back; waiting for cards again");
                lostSaid = false;
                atr = r.Atr;
                return true;
            }
            if (r.End == TCardWaitEnd::Stopped || TInterrupts::StopRequested())
                return false;
            if (ServiceLost(r.Code)) {
                if (!lostSaid)
                    messages.Say("PC/SC service lost (" + PcscErrorText(r.Code) +
                                 "); waiting for it with a new context");
                lostSaid = true;
            } else if (r.Code == pcsc::E_UNKNOWN_READER) {
                // The reader was unplugged: wait for it to come back, like a card.
            } else {
                messages.Say("waiting for a card failed: " + PcscErrorText(r.Code));
                status = Worse(status, exitstatus::SERVICE);
                return false;
            }
            std::this_thread::sleep_for(SERVICE_RETRY);
            if (TInterrupts::StopRequested())
                return false;
        }
    };

    for (unsigned number = 1; options.CardCount == 0 || number <= options.CardCount; ++number) {
        std::vector<uint8_t> atr;
        if (!wait(true, atr))
            break;
        const std::string stem = CardFileStem(number, atr);
        TReaderJob cardJob = job;
        cardJob.Selector = reader;
        cardJob.Resolved = true;
        cardJob.Junit = suite;
        cardJob.Label = job.Label;
        cardJob.LogFile =
            options.LogFile ? std::optional((fs::path(*options.LogFile) / (stem + ".log")).string()) : std::nullopt;
        cardJob.ReportFile = options.ReportFile
                                 ? std::optional((fs::path(*options.ReportFile) / (stem + ".json")).string())
                                 : std::nullopt;
        // Each card's scripts are the JUnit test cases of that card, named after it.
        std::vector<TScript> cardScripts = scripts;
        if (suite != nullptr)
            for (auto& script : cardScripts)
                script.File = "card " + stem + ": " + script.File;
        auto pcsc = MakeCardPath(environment, options, job.RemoteHost, job.RemotePort, error);
        if (!pcsc) {
            messages.Say(error);
            return Worse(status, exitstatus::SETUP);
        }
        TReaderProgress progress;
        const int cardStatus =
            RunReader(cardJob, cardOptions, cardScripts, std::move(pcsc), environment, messages, progress);
        status = Worse(status, cardStatus);
        // The tally: one line per card for the operator at a terminal, also when the log goes elsewhere (--quiet,
        // --log); a file or a pipe gets the log alone, as tools compare it.
        if (out != nullptr && isatty(fileno(out)) != 0) {
            std::fprintf(out, "card %u  %s  %s  lines %d of %d  errors %d\n", number, Hex(atr, atr.size()).c_str(),
                         cardStatus == exitstatus::OK ? "passed" : "FAILED", progress.Line.load(),
                         progress.Lines.load(), progress.Errors.load());
            std::fflush(out);
        }
        if (TInterrupts::StopRequested())
            break;
        if (options.CardCount != 0 && number == options.CardCount)
            break;
        // The next card is the next one inserted: this one must leave first.
        if (!wait(false, atr))
            break;
    }
    return status;
}

} // namespace quillon::cli
