// The command-line runner's view of a collection file.
#include "ScriptCollection.h"

#include "SafeFile.h"
#include "ScriptText.h"

#include <charconv>
#include <filesystem>

namespace quillon {

namespace {

constexpr std::string_view CollectionExtension = ".rss";
constexpr std::string_view LineBreak = "\r\n";

} // namespace

std::string CollectionFileNameFor(const std::string& programPath)
{
    return std::filesystem::path(programPath).replace_extension(CollectionExtension).string();
}

std::vector<std::string> ScriptLines(std::string_view text)
{
    return SplitScriptLines(text);
}

std::string ScriptFromFileText(std::string_view fileText)
{
    std::string script;
    // Reserves about one sixteenth extra for the CR LF that replaces shorter breaks, for example
    // 1700 bytes for a 1600-byte text.
    script.reserve(fileText.size() + fileText.size() / 16);
    // Every line, the last one included, gets CR LF, so "a\nb" becomes "a\r\nb\r\n".
    for (const auto& line : ScriptLines(fileText)) {
        script.append(line);
        script.append(LineBreak);
    }
    return script;
}

TScriptCollection::TScriptCollection(std::string path, std::string passPhrase)
    : path_(std::move(path)), passPhrase_(std::move(passPhrase))
{
    // An explicitly empty pass phrase would otherwise reach the file functions as it is.
    if (passPhrase_.empty())
        passPhrase_ = DefaultCollectionPassPhrase;
}

TLoadOutcome TScriptCollection::Load()
{
    return LoadCollection(path_, table_, passPhrase_);
}

TSaveOutcome TScriptCollection::Save()
{
    return SaveCollection(path_, table_, passPhrase_);
}

const TScriptRecord* TScriptCollection::FindByNumber(int recId) const
{
    const auto index = table_.IndexOfId(recId);
    // The pointer points into the table's vector and stays valid only until the table changes,
    // since an Append may reallocate it.
    return index ? &table_.Records()[*index] : nullptr;
}

const TScriptRecord* TScriptCollection::FindByComment(std::string_view cmt) const
{
    const auto index = table_.IndexOfComment(cmt);
    return index ? &table_.Records()[*index] : nullptr;
}

const TScriptRecord* TScriptCollection::Find(std::string_view selector) const
{
    int number = 0;
    const char* end = selector.data() + selector.size();
    const auto [ptr, ec] = std::from_chars(selector.data(), end, number);
    // from_chars reads a leading minus, so the sign test makes "-1" and "+1" comment lookups;
    // "12a" fails the ptr check, and a number too large for int fails ec.
    const bool allDigits = !selector.empty() && selector.front() != '-' && selector.front() != '+';
    if (allDigits && ec == std::errc() && ptr == end) {
        // "007" selects record 7; a number no record carries falls through to the comment lookup.
        if (const auto* record = FindByNumber(number))
            return record;
    }
    return FindByComment(selector);
}

TImportResult TScriptCollection::ImportScriptFile(const std::string& filePath)
{
    TImportResult result;
    std::string text;
    if (!ReadWholeFile(filePath, text, result.error))
        return result;
    std::string script = ScriptFromFileText(text);

    // The comment keeps at most CmtFieldSize bytes, so a longer path is looked up as it was stored; otherwise
    // each import of it would add another record.
    const std::string cmt = filePath.substr(0, CmtFieldSize);
    // IndexOfComment searches posted records only, so pending edits are posted first to make a
    // renamed current record match by its new comment.
    table_.Post();
    if (const auto index = table_.IndexOfComment(cmt)) {
        table_.SetCurrentIndex(*index);
        table_.SetCurrentCmt(cmt);
        table_.SetCurrentScript(std::move(script));
        // Posted at once, so Records() and a later Save see the new script.
        table_.Post();
        result.replaced = true;
        // Current() is not null here because the index came from the table and SetCurrentIndex
        // accepted it.
        result.RecId = table_.Current()->RecId;
    } else {
        result.RecId = table_.Append(cmt, std::move(script)).RecId;
    }
    result.ok = true;
    return result;
}

TWriteResult TScriptCollection::ExportScript(const TScriptRecord& record, const std::string& filePath) const
{
    TWriteResult result;
    result.ok = ReplaceFileContents(filePath, record.script, result.error);
    return result;
}

} // namespace quillon
