// What quillon-cli does: parse the options, read the scripts (or work on the collection), then make the run plan
// and hand it to the runners of the readers.
#include "CliApp.h"

#include "DecodeCommand.h"
#include "DefinesFile.h"
#include "GpCommand.h"
#include "Interactive.h"
#include "ReaderSetUp.h"
#include "RunPlan.h"
#include "ScriptCollection.h"
#include "SecureChannelProcedures.h"
#include "TerminalSink.h"
#include "libApduEngine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "0.0.0"
#endif

namespace quillon::cli {

namespace {

bool ReadScript(const std::string& file, TScript& script, std::string& error)
{
    std::string text;
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot read script " + file + ": " + std::strerror(errno);
            return false;
        }
        // Whole blocks at a time: a long script is read in a few calls rather than a character at a time.
        std::ostringstream whole;
        if (in.peek() != std::ifstream::traits_type::eof())
            whole << in.rdbuf();
        text = std::move(whole).str();
        if (in.bad()) {
            error = "cannot read script " + file + ": read error";
            return false;
        }
    }
    script.File = file;
    script.Lines = SplitScriptLines(text);
    return true;
}

// A comment is one line of the listing: a tab or line break in it would split the record, and an escape
// sequence from someone else's collection would reach the terminal, so control characters are written out.
std::string ListingText(const std::string& comment)
{
    std::string text;
    text.reserve(comment.size());
    for (const char c : comment) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t')
            text += "\\t";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else
            text += c;
    }
    return text;
}

// The record verbs. Returns an exit status, or -1 when a record was chosen to run (placed in `scripts`).
int CollectionAction(const TCliOptions& options, std::FILE* out, std::FILE* err, std::vector<TScript>& scripts)
{
    // The pass phrase is a setting: the environment may give another one, the built-in default applies otherwise.
    const char* passPhrase = std::getenv("QUILLON_COLLECTION_PASSPHRASE");
    TScriptCollection collection(*options.Collection, passPhrase != nullptr ? passPhrase : "");
    const auto loaded = collection.Load();
    // A collection that cannot be read is never saved over: that would replace its records with what is added now.
    if (!loaded.Ok()) {
        SayError(err, "cannot load the collection " + *options.Collection + ": " +
                          (loaded.error.empty() ? std::string("unknown failure") : loaded.error));
        return exitstatus::SETUP;
    }
    // Only an import starts a collection; for the other verbs a missing file is most likely a mistyped name.
    if (loaded.status == TLoadStatus::NoFile && options.CollectionAction != TCollectionAction::Import) {
        SayError(err, "no collection file " + *options.Collection);
        return exitstatus::SETUP;
    }
    switch (options.CollectionAction) {
    case TCollectionAction::ListRecords:
        for (const auto& record : collection.Records())
            std::fprintf(out, "%d\t%s\n", record.RecId, ListingText(record.cmt).c_str());
        return exitstatus::OK;
    case TCollectionAction::Import: {
        const auto imported = collection.ImportScriptFile(options.TransferFile);
        if (!imported.ok) {
            SayError(err, "cannot import " + options.TransferFile + ": " + imported.error);
            return exitstatus::SETUP;
        }
        const auto saved = collection.Save();
        if (!saved.Ok()) {
            SayError(err, "cannot save " + *options.Collection + ": " + saved.error);
            return exitstatus::SETUP;
        }
        std::fprintf(out, "%s record %d: %s\n", imported.replaced ? "Replaced" : "Added", imported.RecId,
                     options.TransferFile.c_str());
        return exitstatus::OK;
    }
    case TCollectionAction::Export:
    case TCollectionAction::RunRecord: {
        const bool exporting = options.CollectionAction == TCollectionAction::Export;
        const std::string& selector = exporting ? options.ExportNumber : options.RecordSelector;
        const TScriptRecord* record = collection.Find(selector);
        if (record == nullptr) {
            SayError(err, "no record '" + selector + "' in " + *options.Collection);
            return exitstatus::SETUP;
        }
        if (exporting && options.TransferFile == "-") {
            const std::string& text = record->script;
            if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
                SayError(err, std::string("cannot write the script to standard output: ") + std::strerror(errno));
                return exitstatus::SETUP;
            }
            return exitstatus::OK;
        }
        if (exporting) {
            std::error_code ec;
            if (std::filesystem::equivalent(options.TransferFile, *options.Collection, ec)) {
                SayError(err, "will not export over the collection file itself: " + options.TransferFile);
                return exitstatus::SETUP;
            }
            const auto written = collection.ExportScript(*record, options.TransferFile);
            if (!written.ok) {
                SayError(err, "cannot export to " + options.TransferFile + ": " + written.error);
                return exitstatus::SETUP;
            }
            return exitstatus::OK;
        }
        scripts.push_back(
            {"record " + std::to_string(record->RecId) + " (" + record->cmt + ")", ScriptLines(record->script)});
        return -1;
    }
    case TCollectionAction::None:
        break;
    }
    return -1;
}

} // namespace

std::string VersionText()
{
    return std::string("quillon-cli ") + QUILLON_VERSION + "\n";
}

namespace {

/// The program's runs; `given` holds a script that the caller built (gp) and runs before any named one.
int RunScripts(const std::vector<std::string>& args, TCliEnvironment& environment, std::vector<TScript> given)
{
    std::FILE* out = environment.Out;
    std::FILE* err = environment.Err;
    const TParseResult parsed = ParseCommandLine(args, !given.empty());
    const TCliOptions& options = parsed.Options;
    if (!parsed.Error.empty()) {
        SayError(err, parsed.Error);
        std::fprintf(err, "Try 'quillon-cli --help' for more information.\n");
        return exitstatus::SETUP;
    }
    if (!given.empty() && (options.Interactive || options.CollectionAction != TCollectionAction::None ||
                           !options.Scripts.empty() || options.EachCard || options.ListReaders)) {
        SayError(err, "gp runs its own lines: no scripts, records, -i, -l or --each-card with it");
        return exitstatus::SETUP;
    }
    if (options.ShowHelp) {
        std::fputs((UsageText() + DecodeUsageText() + GpUsageText()).c_str(), out);
        return exitstatus::OK;
    }
    if (options.ShowVersion) {
        std::fputs(VersionText().c_str(), out);
        return exitstatus::OK;
    }
    // The files' variables first, so that a -D on the command line wins over a file.
    std::vector<std::pair<std::string, std::string>> defines;
    for (const auto& file : options.DefinesFiles) {
        std::string error;
        if (!ReadDefinesFile(file, defines, error)) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
    }
    defines.insert(defines.end(), options.Defines.begin(), options.Defines.end());
    if (defines.size() > static_cast<size_t>(TDefine::MaxVariables)) {
        SayError(err, "too many variables from --define and --defines (at most " +
                          std::to_string(TDefine::MaxVariables) + ")");
        return exitstatus::SETUP;
    }

    // The default static key is a setting, not a constant of the program: the environment may replace it.
    if (const char* key = std::getenv("QUILLON_DEFAULT_STATIC_KEY"); key != nullptr && *key != '\0') {
        const std::string_view hex(key);
        const bool valid = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
                               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
        if (!valid) {
            SayError(err, "QUILLON_DEFAULT_STATIC_KEY: expected 32 hex digits");
            return exitstatus::SETUP;
        }
        SetDefaultStaticKey(hex);
    }

    if (options.ReplayFile)
        SayError(err, "replaying " + *options.ReplayFile + (options.ReplayLoose ? " (loose order)" : "") +
                          " instead of a card");

    // What the runs see: every variable (the files', then -D's), and for -i a reader address taken apart.
    TCliOptions effective = options;
    effective.Defines = std::move(defines);
    if (options.Interactive) {
        if (!effective.Readers.empty()) {
            TReaderTarget target;
            std::string error;
            ParseReaderAddress(effective.Readers.front(), target, error); // checked by the parser
            if (target.Host) {
                effective.RemoteHost = target.Host;
                effective.RemotePort = target.Port;
            }
            effective.Readers.front() = target.Selector;
        }
        return RunInteractive(effective, environment);
    }

    std::vector<TScript> scripts = std::move(given);
    if (options.CollectionAction != TCollectionAction::None) {
        const int status = CollectionAction(options, out, err, scripts);
        if (status >= 0)
            return status;
    }
    // Every script is read before the card is touched, so a typo in the last name runs nothing.
    scripts.resize(scripts.size() + options.Scripts.size());
    for (size_t i = 0; i < options.Scripts.size(); ++i) {
        std::string error;
        if (!ReadScript(options.Scripts[i], scripts[scripts.size() - options.Scripts.size() + i], error)) {
            SayError(err, error);
            return exitstatus::SETUP;
        }
    }

    // Every engine resolves .call against the folder the program started in, whatever changes it later.
    std::error_code ec;
    const std::filesystem::path baseFolder = std::filesystem::current_path(ec);

    if (options.ListReaders) {
        const int status = ListReadersAction(options, environment);
        if (status != exitstatus::OK || scripts.empty())
            return status;
    }
    TRunPlan plan;
    if (const int status = MakePlan(effective, environment, plan); status != exitstatus::OK)
        return status;
    if (!plan.Parallel) {
        TReaderJob& job = plan.Jobs.front();
        job.Out = out;
        job.Colour = WantColour(out, options.NoColor);
        job.LogFile = options.LogFile;
        job.ReportFile = options.ReportFile;
        job.BaseFolder = baseFolder;
        // --each-card takes --report as a folder of one report per card, checked when it is made.
        if (std::string reason; options.ReportFile && !options.EachCard && !CanWrite(*options.ReportFile, reason)) {
            SayError(err, "cannot write the report " + *options.ReportFile + ": " + reason);
            return exitstatus::SETUP;
        }
    }
    return RunPlan(plan, effective, scripts, baseFolder, environment);
}

} // namespace

int RunCli(const std::vector<std::string>& args, TCliEnvironment& environment)
{
    if (IsDecodeCommand(args))
        return RunDecode(args, environment);
    if (!IsGpCommand(args))
        return RunScripts(args, environment, {});
    TGpRequest request;
    std::string error;
    if (!ParseGp(args, request, error)) {
        SayError(environment.Err, error);
        std::fprintf(environment.Err, "Try 'quillon-cli gp --help' for more information.\n");
        return exitstatus::SETUP;
    }
    if (request.Help) {
        std::fputs(GpUsageText().c_str(), environment.Out);
        return exitstatus::OK;
    }
    std::fputs("; quillon-cli gp runs these lines:\n", environment.Out);
    for (const std::string& line : request.Script.Lines)
        std::fprintf(environment.Out, "%s\n", line.c_str());
    std::fflush(environment.Out);
    return RunScripts(request.RunnerArgs, environment, {request.Script});
}

void RequestStopOfRun()
{
    TInterrupts::StopAll();
}

} // namespace quillon::cli
