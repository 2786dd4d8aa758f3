// Byte layout of the collection file and of the serialised record table, and the load and save around them.
#include "CollectionFile.h"

#include "SafeFile.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>

namespace quillon {

namespace {

// Written at the very start of each serialised table; LoadTable rejects a table that does not
// begin with it.
constexpr std::string_view VersionMarker = "Ver";
constexpr std::int32_t FieldCount = 2;
constexpr std::uint16_t FieldTypeText = 1;      // flag byte, then a counted text
constexpr std::uint16_t FieldTypeLongText = 13; // counted text only
constexpr std::string_view CmtFieldName = "cmt";
constexpr std::string_view ScriptFieldName = "script";
constexpr char ValuePresent = 1;
constexpr char ValueAbsent = 0;

// Least significant byte first; going through the unsigned type keeps the shifts defined for
// negative values, so an int32 of 300 becomes 2C 01 00 00.
template <typename T> void PutLe(std::string& out, T value)
{
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(bits & 0xFF));
        bits = static_cast<decltype(bits)>(bits >> 8);
    }
}

// Length as a signed 32-bit count, then the bytes with no terminator; TReader::Counted reads it
// back.
void PutCounted(std::string& out, std::string_view text)
{
    PutLe(out, static_cast<std::int32_t>(text.size()));
    out.append(text);
}

// The name length counts the trailing NUL, so "cmt" is stored with length 4 and "script" with
// length 7.
void PutDescriptor(std::string& out, std::int32_t size, std::uint16_t type, std::string_view name)
{
    PutLe(out, size);
    PutLe(out, type);
    PutLe(out, static_cast<std::uint16_t>(name.size() + 1));
    out.append(name);
    out.push_back('\0');
}

// Bounds-checked little-endian reader over a block; every read fails once the data runs out.
class TReader
{
public:
    explicit TReader(std::string_view data) : data_(data) {}

    bool AtEnd() const { return pos_ == data_.size(); }
    std::size_t Remaining() const { return data_.size() - pos_; }

    // A short read returns nullopt without moving the position, so a failed read consumes nothing.
    template <typename T> std::optional<T> Le()
    {
        if (Remaining() < sizeof(T))
            return std::nullopt;
        std::make_unsigned_t<T> bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bits = static_cast<decltype(bits)>(
                bits | static_cast<decltype(bits)>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i));
        pos_ += sizeof(T);
        return static_cast<T>(bits);
    }

    // The result is a view into the reader's data, so it stays valid only as long as the
    // underlying buffer does.
    std::optional<std::string_view> Bytes(std::size_t n)
    {
        if (Remaining() < n)
            return std::nullopt;
        const auto bytes = data_.substr(pos_, n);
        pos_ += n;
        return bytes;
    }

    // A signed 32-bit count followed by that many bytes.
    std::optional<std::string_view> Counted()
    {
        // The count is consumed even when the bytes then turn out to be missing; callers give up
        // on any nullopt, so the position after a failure is never used.
        const auto count = Le<std::int32_t>();
        // A negative count is malformed rather than empty.
        if (!count || *count < 0)
            return std::nullopt;
        return Bytes(static_cast<std::size_t>(*count));
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

enum class TField
{
    Cmt,
    Script,
    Other,
};

struct TDescriptor
{
    TField field;
    std::uint16_t type;
};

// ASCII-only case-insensitive comparison, so "CMT" and "Script" match the built-in names; other
// bytes must be equal exactly.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Each descriptor takes at least nine bytes, so a huge declared count runs out of data and fails
// instead of looping on.
std::optional<std::vector<TDescriptor>> ReadDescriptors(TReader& in)
{
    const auto count = in.Le<std::int32_t>();
    if (!count || *count < 0)
        return std::nullopt;
    std::vector<TDescriptor> fields;
    for (std::int32_t i = 0; i < *count; ++i) {
        const auto size = in.Le<std::int32_t>();
        const auto type = in.Le<std::uint16_t>();
        const auto nameLength = in.Le<std::uint16_t>();
        // A name length of 0 would leave no room for the terminator that is counted in it.
        if (!size || !type || !nameLength || *nameLength == 0)
            return std::nullopt;
        const auto name = in.Bytes(*nameLength - 1u);
        const auto terminator = in.Bytes(1);
        if (!name || !terminator || (*terminator)[0] != '\0')
            return std::nullopt;
        // One descriptor of any other type rejects the whole table, because ReadValue could not
        // know how that value is laid out.
        if (*type != FieldTypeText && *type != FieldTypeLongText)
            return std::nullopt;
        // Fields with other names are still read in order so the positions stay right, but their
        // values are dropped.
        const TField field = SameName(*name, CmtFieldName)      ? TField::Cmt
                             : SameName(*name, ScriptFieldName) ? TField::Script
                                                                : TField::Other;
        fields.push_back({field, *type});
    }
    return fields;
}

// A text-type value starts with a flag byte; when it is ValueAbsent no count follows and the value
// reads as empty, and any other flag value is followed by a counted text.
std::optional<std::string_view> ReadValue(TReader& in, std::uint16_t type)
{
    if (type == FieldTypeText) {
        const auto flag = in.Le<std::uint8_t>();
        if (!flag)
            return std::nullopt;
        if (*flag == ValueAbsent)
            return std::string_view{};
    }
    return in.Counted();
}

// Header, two descriptors, and per record the flag byte and two counts besides the texts.
constexpr std::size_t TableHeaderSize = 3 + 8 + 4 + (4 + 2 + 2 + 3 + 1) + (4 + 2 + 2 + 6 + 1);
constexpr std::size_t ValueGroupOverhead = 1 + 4 + 4;

// Exactly the length of SerialiseTable's output, because cmt is cut to CmtFieldSize there too; the
// enciphered block is the same length.
std::size_t SerialisedSize(const TRecordTable& table)
{
    std::size_t size = TableHeaderSize;
    for (const auto& r : table.Records())
        size += ValueGroupOverhead + std::min(r.cmt.size(), CmtFieldSize) + r.script.size();
    return size;
}

// Whether a file holding `tables` could be read back: within the file size and each table's record limit.
bool FitsInCollectionFile(std::span<const TRecordTable* const> tables)
{
    // Starts with the label and the tag, then adds an 8-byte length and the block of each table,
    // stopping as soon as either limit is passed.
    std::size_t size = LabelSize + IntegrityTagSize;
    for (const TRecordTable* table : tables) {
        if (table->Count() > MaxCollectionRecords)
            return false;
        size += BlockLengthSize + SerialisedSize(*table);
        if (size > MaxCollectionFileSize)
            return false;
    }
    return true;
}

} // namespace

std::string SerialiseTable(const TRecordTable& table)
{
    std::string out;
    out.reserve(SerialisedSize(table));

    out.append(VersionMarker);
    // The version goes in as the 64-bit pattern of TableFormatVersion; LoadTable only checks that
    // eight bytes are present.
    PutLe(out, std::bit_cast<std::uint64_t>(TableFormatVersion));
    PutLe(out, FieldCount);
    PutDescriptor(out, static_cast<std::int32_t>(CmtFieldSize), FieldTypeText, CmtFieldName);
    PutDescriptor(out, 0, FieldTypeLongText, ScriptFieldName);
    for (const auto& r : table.Records()) {
        // Every record is written with its cmt marked present, even when that text is empty.
        out.push_back(ValuePresent);
        PutCounted(out, std::string_view(r.cmt).substr(0, CmtFieldSize));
        PutCounted(out, r.script);
    }
    return out;
}

bool LoadTable(std::string_view plaintext, TRecordTable& table)
{
    // The table is cleared first and filled only after the scan has succeeded, so any false return
    // leaves it empty.
    table.Clear();
    TReader in(plaintext);
    const auto marker = in.Bytes(VersionMarker.size());
    if (!marker || *marker != VersionMarker || !in.Le<std::uint64_t>())
        return false;
    const auto fields = ReadDescriptors(in);
    if (!fields)
        return false;
    // A table without stored fields has no value groups to end, so any further byte is malformed.
    if (fields->empty())
        return in.AtEnd();

    // Every value group is checked and counted before the first record is made, so a malformed or oversized
    // block costs no allocation and the table is filled in one go.
    std::size_t count = 0;
    // The scan works on a copy of the reader, so `in` still stands at the first value group for
    // the filling pass.
    for (TReader scan = in; !scan.AtEnd(); ++count) {
        // Reaching the limit with bytes still unread means at least MaxCollectionRecords + 1
        // records, which is refused.
        if (count == MaxCollectionRecords)
            return false;
        for (const auto& field : *fields) {
            if (!ReadValue(scan, field.type))
                return false;
        }
    }
    table.Reserve(count);
    while (!in.AtEnd()) {
        std::string cmt;
        std::string script;
        for (const auto& field : *fields) {
            // No check is needed here: the scan has already parsed the same bytes in the same
            // field order, so every value is present.
            const auto value = ReadValue(in, field.type);
            if (field.field == TField::Cmt)
                cmt.assign(value->substr(0, CmtFieldSize));
            else if (field.field == TField::Script)
                script.assign(*value);
        }
        table.Append(std::move(cmt), std::move(script));
    }
    // A loaded table that has records starts with its first record current.
    if (!table.Empty())
        table.SetCurrentIndex(0);
    return true;
}

void AppendIntegrityTag(std::string& stream)
{
    // The tag is the first IntegrityTagSize hex digits of RIPEMD-160 over every byte before it,
    // padded with spaces when the digest text is shorter.
    std::string tag = DigestHex(stream).substr(0, IntegrityTagSize);
    tag.resize(IntegrityTagSize, ' ');
    stream.append(tag);
}

std::string BuildCollectionFile(std::string_view label, std::span<const TRecordTable* const> tables,
                                std::string_view passPhrase)
{
    if (tables.empty() || !FitsInCollectionFile(tables))
        return {};
    // The label is cut or padded with spaces to exactly LabelSize bytes, so the blocks always
    // start at the same offset.
    std::string file(label.substr(0, LabelSize));
    file.resize(LabelSize, ' ');
    for (const TRecordTable* table : tables) {
        const std::string plain = SerialiseTable(*table);
        std::string block;
        EncipherStream(plain, block, passPhrase);
        // An empty block in place of the records would pass every check on the next load and lose them all.
        if (block.size() != plain.size())
            return {};
        // Each block is preceded by its length as a little-endian int64, which ReadBlock and
        // FirstBlockFits read back.
        PutLe(file, static_cast<std::int64_t>(block.size()));
        file.append(block);
    }
    AppendIntegrityTag(file);
    return file;
}

TWriteResult WriteCollectionFile(const std::string& path, std::string_view label,
                                 std::span<const TRecordTable* const> tables, std::string_view passPhrase)
{
    TWriteResult result;
    // Nothing to write counts as success, and the file on disk is not touched.
    if (tables.empty()) {
        result.ok = true;
        return result;
    }
    // Checked here as well as in BuildCollectionFile so that an oversized collection gets its own
    // message instead of the encipherment one.
    if (!FitsInCollectionFile(tables)) {
        result.error = "the collection is too large to be read back (more than " +
                       std::to_string(MaxCollectionRecords) + " records or " + std::to_string(MaxCollectionFileSize) +
                       " bytes)";
        return result;
    }
    const std::string file = BuildCollectionFile(label, tables, passPhrase);
    if (file.empty()) {
        result.error = "the records could not be enciphered";
        return result;
    }
    // ReplaceFileContents fills in `result.error` when it fails.
    result.ok = ReplaceFileContents(path, file, result.error);
    return result;
}

namespace {

// `k` counts blocks from 1: the first k - 1 blocks are skipped by their lengths and the k-th is
// deciphered and parsed.
bool ReadBlock(std::string_view file, int k, TRecordTable& table, std::string_view passPhrase)
{
    table.Clear();
    if (k < 1 || file.size() < LabelSize)
        return false;
    TReader in(file.substr(LabelSize));
    const auto nextBlock = [&in]() -> std::optional<std::string_view> {
        const auto length = in.Le<std::int64_t>();
        // A negative length or one larger than what remains is rejected before any bytes are
        // taken.
        if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > in.Remaining())
            return std::nullopt;
        return in.Bytes(static_cast<std::size_t>(*length));
    };
    for (int skipped = 1; skipped < k; ++skipped) {
        if (in.Remaining() < BlockLengthSize || !nextBlock())
            return false;
    }
    if (in.Remaining() < BlockLengthSize)
        return false;
    const auto block = nextBlock();
    if (!block)
        return false;
    std::string plain;
    DecipherStream(*block, plain, passPhrase);
    // A failed decipherment leaves `plain` empty, so a size mismatch marks it; an empty block
    // passes this test but then fails in LoadTable for lack of the marker.
    if (plain.size() != block->size())
        return false;
    return LoadTable(plain, table);
}

/// Whether the body (the file without its tag) holds the label, a block length and that many bytes.
bool FirstBlockFits(std::string_view body)
{
    if (body.size() < LabelSize)
        return false;
    TReader in(body.substr(LabelSize));
    const auto length = in.Le<std::int64_t>();
    // Only the first block's length is compared with what remains of the body; the block's content
    // is not examined.
    return length && *length >= 0 && static_cast<std::uint64_t>(*length) <= in.Remaining();
}

} // namespace

bool ReadCollectionBlock(std::string_view file, int k, TRecordTable& table, std::string_view passPhrase)
{
    try {
        return ReadBlock(file, k, table, passPhrase);
    } catch (const std::bad_alloc&) {
        table.Clear();
        return false;
    }
}

bool ReadCollectionBlock(const std::string& path, int k, TRecordTable& table, std::string_view passPhrase)
{
    table.Clear();
    std::string file;
    std::string error;
    // The read error text is dropped; callers only learn that the block could not be read.
    return ReadWholeFile(path, file, error) && ReadCollectionBlock(std::string_view(file), k, table, passPhrase);
}

TVerifyResult VerifyCollectionBytes(std::string_view file)
{
    // A file no longer than the tag has no body to check and counts as a mismatch, not as a read
    // error.
    if (file.size() <= IntegrityTagSize)
        return TVerifyResult::Mismatch;
    const std::size_t body = file.size() - IntegrityTagSize;
    const std::string digest = DigestHex(file.substr(0, body));
    return file.substr(body) == std::string_view(digest).substr(0, IntegrityTagSize) ? TVerifyResult::Valid
                                                                                     : TVerifyResult::Mismatch;
}

TVerifyResult VerifyCollectionFile(const std::string& path)
{
    std::string file;
    std::string error;
    if (!ReadWholeFile(path, file, error))
        return TVerifyResult::ReadError;
    return VerifyCollectionBytes(file);
}

TLoadOutcome LoadCollection(const std::string& path, TRecordTable& table, std::string_view passPhrase)
{
    TLoadOutcome outcome;
    table.Clear();
    // When existence cannot even be tested, go on and let the read report it rather than start empty in silence.
    std::error_code ec;
    // NoFile is reported only when `exists` answered false without an error; if it failed, the
    // read below reports the problem.
    if (!std::filesystem::exists(path, ec) && !ec) {
        outcome.status = TLoadStatus::NoFile;
        return outcome;
    }

    const TStoreMessage errorBox{std::string(ErrorText), std::string(ErrorText)};
    std::string file;
    if (!ReadWholeFile(path, file, outcome.error)) {
        outcome.status = TLoadStatus::ReadFailed;
        outcome.messages.push_back({std::string(ReadErrorText), ""});
        outcome.messages.push_back(errorBox);
        return outcome;
    }
    // The checks run from cheapest to costliest: the tag over the whole file, then the first
    // block's length, then decipherment and parsing.
    if (VerifyCollectionBytes(file) != TVerifyResult::Valid) {
        outcome.status = TLoadStatus::IntegrityFailed;
        outcome.error = "the integrity check failed: the file is damaged, cut short or not a script collection";
        outcome.messages.push_back(errorBox);
        return outcome;
    }
    // The tag only shows that the file is as it was written; a block that runs past the end was written that
    // way or damaged before the tag was made, and no pass phrase would read it.
    if (!FirstBlockFits(std::string_view(file).substr(0, file.size() - IntegrityTagSize))) {
        outcome.status = TLoadStatus::BlockFailed;
        outcome.error = "the records cannot be read: the file is damaged (its block runs past the end of the file)";
        outcome.messages.push_back(
            {"Cannot load the script collection from \"" + path + "\": the file is damaged.", std::string(ErrorText)});
        return outcome;
    }
    if (!ReadCollectionBlock(std::string_view(file), 1, table, passPhrase)) {
        outcome.status = TLoadStatus::BlockFailed;
        outcome.error = "the records cannot be read: the file is not a script collection or was written with "
                        "another pass phrase";
        outcome.messages.push_back({"Cannot load the script collection from \"" + path +
                                        "\": the file is not a collection or was written with another pass phrase.",
                                    std::string(ErrorText)});
        return outcome;
    }
    outcome.status = TLoadStatus::Loaded;
    return outcome;
}

TSaveOutcome SaveCollection(const std::string& path, TRecordTable& table, std::string_view passPhrase)
{
    TSaveOutcome outcome;
    // Post is called before the emptiness test, so the test sees the table as Post leaves it.
    table.Post();
    // An empty table writes nothing, so the previous file stays as it was.
    if (table.Empty()) {
        outcome.status = TSaveStatus::NothingToSave;
        return outcome;
    }
    // Only this one table is written, as the file's first and only block, which is the block
    // LoadCollection reads.
    const TRecordTable* tables[] = {&table};
    TWriteResult written;
    try {
        written = WriteCollectionFile(path, CollectionLabel, tables, passPhrase);
    } catch (const std::bad_alloc&) {
        written = {false, "not enough memory to build the file"};
    }
    if (!written.ok) {
        outcome.status = TSaveStatus::Failed;
        outcome.error = written.error + " (the collection " + path + " was left unchanged)";
        outcome.messages.push_back({"Cannot save the script collection to \"" + path + "\": " + written.error +
                                        ". The previous file is unchanged.",
                                    std::string(ErrorText)});
        return outcome;
    }
    outcome.status = TSaveStatus::Saved;
    return outcome;
}

} // namespace quillon
