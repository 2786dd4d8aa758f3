// The collection file: a label, one or more enciphered record tables each preceded by its length, and an
// integrity tag over everything before it; with the load at start and the save at close built on it.
#pragma once

#include "CollectionCipher.h"
#include "RecordTable.h"
#include "SafeFile.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

inline constexpr std::string_view CollectionLabel = "v 0.01"; ///< format label, padded with blanks to LabelSize
inline constexpr std::size_t LabelSize = 8;
inline constexpr std::size_t BlockLengthSize = 8;   ///< signed 64-bit little-endian length before each block
inline constexpr std::size_t IntegrityTagSize = 20; ///< first 20 characters of DigestHex of the bytes before it
inline constexpr double TableFormatVersion = 1.91;
/// Largest collection file that is read or written; a bigger or sparse file cannot make a load exhaust memory.
inline constexpr std::size_t MaxCollectionFileSize = MaxWholeFileSize;
/// Most records one table holds when read or written. A block of empty records costs a few bytes each in the file
/// but far more in memory, so the size limit alone would not bound a load.
inline constexpr std::size_t MaxCollectionRecords = 1'000'000;

/// Serialised record table, the plaintext of one block: "Ver", the format version as a little-endian double,
/// the field descriptors of cmt and script, then one value group per record in table order.
std::string SerialiseTable(const TRecordTable& table);

/// Empties `table` and fills it from a serialised table, numbering records 1, 2, 3 ... with the first one current.
/// Fields are matched by name; a comment longer than CmtFieldSize is cut. False, with the table left empty, when
/// the plaintext is malformed or holds more than MaxCollectionRecords records.
bool LoadTable(std::string_view plaintext, TRecordTable& table);

/// Appends the first IntegrityTagSize characters of DigestHex over all of `stream`.
void AppendIntegrityTag(std::string& stream);

/// The complete bytes of a collection file for `tables`; empty when `tables` is empty, a block cannot be
/// enciphered, or the file would exceed MaxCollectionFileSize or a table MaxCollectionRecords.
std::string BuildCollectionFile(std::string_view label, std::span<const TRecordTable* const> tables,
                                std::string_view passPhrase = DefaultCollectionPassPhrase);

/// Outcome of a file write: on failure, `error` says what went wrong.
struct TWriteResult
{
    bool ok = false;
    std::string error;
};

/// Writes a collection file holding `tables` in order. The old file is replaced only once the new one is
/// complete and on disk, so on failure it stays as it was. An empty list of tables creates no file (and succeeds).
/// Tables too large to be read back are refused rather than written.
TWriteResult WriteCollectionFile(const std::string& path, std::string_view label,
                                 std::span<const TRecordTable* const> tables,
                                 std::string_view passPhrase = DefaultCollectionPassPhrase);

/// Loads the k-th block (from 1) of the file at `path` into `table`, which is emptied first. False without a
/// message when the file cannot be opened, holds no such block, or the block cannot be read, deciphered or
/// loaded; the integrity tag is not looked at.
bool ReadCollectionBlock(const std::string& path, int k, TRecordTable& table,
                         std::string_view passPhrase = DefaultCollectionPassPhrase);
/// Same on the bytes of a file already in memory.
bool ReadCollectionBlock(std::string_view file, int k, TRecordTable& table,
                         std::string_view passPhrase = DefaultCollectionPassPhrase);

enum class TVerifyResult
{
    Valid,     ///< the tag matches the bytes before it
    ReadError, ///< the file cannot be opened or read
    Mismatch,  ///< the tag differs, or the file holds 20 bytes or less
};

/// Checks the integrity tag at the end of the file. It covers the enciphered bytes, so a file written under
/// another pass phrase is Valid.
TVerifyResult VerifyCollectionFile(const std::string& path);
/// Same on the bytes of a file already in memory (never ReadError).
TVerifyResult VerifyCollectionBytes(std::string_view file);

/// A message the caller shows the user in an error box.
struct TStoreMessage
{
    std::string text;
    std::string caption;
};

inline constexpr std::string_view ReadErrorText = "File read error. Consult developer.";
inline constexpr std::string_view ErrorText = "Error";

enum class TLoadStatus
{
    Loaded,          ///< the file's records are in the table, the first one current
    NoFile,          ///< no collection file: the collection starts empty, nothing to show
    ReadFailed,      ///< the file exists but cannot be read
    IntegrityFailed, ///< the tag does not match, or the file is 20 bytes or less
    BlockFailed,     ///< the tag matches but the block cannot be read, deciphered or loaded (wrong pass phrase)
};

struct TLoadOutcome
{
    TLoadStatus status = TLoadStatus::NoFile;
    std::vector<TStoreMessage> messages; ///< error boxes to show, in order
    std::string error;                   ///< on failure, the reason in words, for a log or a terminal
    bool Ok() const { return status == TLoadStatus::Loaded || status == TLoadStatus::NoFile; }
};

/// The load at start: existence test, integrity check, block 1 into `table`. On every failure the table is
/// left empty and `messages` holds the boxes to show: "File read error. Consult developer." (empty caption)
/// then "Error" when the file cannot be read; "Error" (caption "Error") when the tag fails; a text naming the
/// path (caption "Error") when the block cannot be loaded.
TLoadOutcome LoadCollection(const std::string& path, TRecordTable& table,
                            std::string_view passPhrase = DefaultCollectionPassPhrase);

enum class TSaveStatus
{
    Saved,         ///< the file now holds the table
    NothingToSave, ///< the table is empty: no file is written, an existing one stays as it was
    Failed,        ///< nothing was replaced; `error` and `messages` say why
};

struct TSaveOutcome
{
    TSaveStatus status = TSaveStatus::NothingToSave;
    std::string error;
    std::vector<TStoreMessage> messages;
    bool Ok() const { return status != TSaveStatus::Failed; }
};

/// The save at close: posts the current record's pending changes, then writes the table when it holds at least
/// one record. A failed save leaves the previous file intact; the caller should then keep running (the window
/// stays open) so nothing in memory is lost.
TSaveOutcome SaveCollection(const std::string& path, TRecordTable& table,
                            std::string_view passPhrase = DefaultCollectionPassPhrase);

} // namespace quillon
