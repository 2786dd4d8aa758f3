// Headless access to a collection file for the command-line runner: load, list, find, import, export, save.
// The window works on the same record table and file functions; this class only bundles them per file.
//
// Typical use by a command:
//
//     TScriptCollection collection(path, passPhrase);   // pass phrase from the settings, default built in
//     if (auto loaded = collection.Load(); !loaded.Ok()) { print loaded.error; stop without saving; }
//     for (const auto& r : collection.Records()) print r.RecId, r.cmt;      // list
//     if (const auto* r = collection.Find(selector)) run ScriptLines(r->script);   // run by number or comment
//     collection.ImportScriptFile(file); collection.Save();                 // import
//     collection.ExportScript(*collection.Find(selector), file);            // export
//
// Every operation reports failure through its result; nothing throws and nothing prints.
#pragma once

#include "CollectionFile.h"
#include "RecordTable.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// The collection file beside a program: the program's path with its extension replaced by ".rss".
std::string CollectionFileNameFor(const std::string& programPath);

/// A script's lines, split at CR LF, LF or CR; a final line break does not start another (empty) line.
std::vector<std::string> ScriptLines(std::string_view text);

/// A script file's text as a record stores it: its lines, each followed by CR LF.
std::string ScriptFromFileText(std::string_view fileText);

/// Outcome of ImportScriptFile.
struct TImportResult
{
    bool ok = false;
    bool replaced = false; ///< an existing record (same comment) got the new script; otherwise one was appended
    int RecId = 0;         ///< number of the imported record
    std::string error;
};

/// One collection file and its records in memory. Changes reach the file only through Save.
class TScriptCollection
{
public:
    /// Nothing is read yet; call Load. An empty pass phrase is taken as the built-in default.
    explicit TScriptCollection(std::string path, std::string passPhrase = std::string(DefaultCollectionPassPhrase));

    const std::string& Path() const { return path_; }
    TRecordTable& Table() { return table_; }
    const TRecordTable& Table() const { return table_; }
    /// The records in file order with their numbers (1, 2, 3 ... after a load) and comments.
    const std::vector<TScriptRecord>& Records() const { return table_.Records(); }

    /// Loads the file; a missing file gives an empty collection and Ok(). On failure the collection is empty and
    /// the outcome's messages are the texts to show (a save would then write only what is added afterwards, so a
    /// command should stop rather than save over a file it could not read).
    TLoadOutcome Load();

    /// Writes the collection; an empty one writes nothing. The old file stays intact when this fails.
    TSaveOutcome Save();

    /// The record numbered `recId`, or nullptr.
    const TScriptRecord* FindByNumber(int recId) const;
    /// The first record whose comment equals `cmt` exactly (case-sensitive), or nullptr.
    const TScriptRecord* FindByComment(std::string_view cmt) const;
    /// How a command-line argument names a record: all decimal digits that match a record number select that
    /// record; anything else, or a number no record carries, is looked up as a comment.
    const TScriptRecord* Find(std::string_view selector) const;

    /// Imports a script file under its path, as the window does with its command-line argument: the record whose
    /// comment is `filePath` (character for character) gets the file's text as its script and keeps its place and
    /// number; otherwise a record is appended. Either way it becomes the current record. A file that cannot be
    /// read changes nothing.
    TImportResult ImportScriptFile(const std::string& filePath);

    /// Writes a record's script to `filePath`, byte for byte (its lines end in CR LF), replacing the file safely.
    TWriteResult ExportScript(const TScriptRecord& record, const std::string& filePath) const;

private:
    std::string path_;
    std::string passPhrase_;
    TRecordTable table_;
};

} // namespace quillon
