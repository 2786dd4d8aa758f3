// The streaming reader of run reports: a small JSON walker that keeps a stack of the containers it is in and
// hands out only the records a replay needs.
#include "RecordingReader.h"

#include "HexText.h"

#include <cerrno>
#include <cstring>

namespace quillon::replay {
namespace {

// Pulls exchanges and power-ons out of a JSON run report one at a time, without building a tree.
// Next reads bytes through Get and Peek, pushes a frame for each object or array it opens, and
// tags the frame with a kind taken from the key it sits under. Only values inside an exchange, a
// power-on or the head's reader reach TakeValue. An item is returned when its object closes, and
// its starting offset is kept so that ReadItemAt can seek back and read just that object again.
// Get counts consumed bytes in offset_, which error messages and item offsets both rely on.
constexpr size_t ReadBufferSize = 64 * 1024;
// Reports nest five deep; far more is not a report and must not grow the stack without end.
constexpr size_t MaxDepth = 64;

bool IsBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

TRecordingReader::~TRecordingReader()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool TRecordingReader::Open(const std::string& path, std::string& error)
{
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error = "cannot read the recording " + path + ": " + std::strerror(errno);
        return false;
    }
    // Full buffering lets the per-byte getc_unlocked calls below mostly read from memory instead
    // of the file.
    std::setvbuf(file_, nullptr, _IOFBF, ReadBufferSize);
    path_ = path;
    // After fopen the file position is 0, so Reset's offset_ of 0 matches it.
    Reset();
    return true;
}

void TRecordingReader::Reset()
{
    stack_.clear();
    expectKey_ = false;
    key_.clear();
    offset_ = 0;
}

int TRecordingReader::Get()
{
    // Only Get advances offset_, so offset_ stays equal to the file position as long as every read
    // goes through Get and Peek.
    const int c = getc_unlocked(file_);
    if (c != EOF)
        ++offset_;
    return c;
}

int TRecordingReader::Peek()
{
    // The byte is pushed back, so neither the file position nor offset_ moves; at EOF nothing is
    // pushed.
    const int c = getc_unlocked(file_);
    if (c != EOF)
        ungetc(c, file_);
    return c;
}

void TRecordingReader::SkipBlanks()
{
    int c = 0;
    while ((c = Peek()) != EOF && IsBlank(c))
        Get();
}

// Escapes are decoded, so that a reader's name reads as it was written; a \\u escape outside the basic plane (a
// surrogate pair) is kept as two code points, which no reader name needs.
bool TRecordingReader::ReadString(std::string* into)
{
    // Callers call this only when Peek shows a quote. With a null `into` the string is scanned and
    // thrown away, and no length limit applies.
    Get(); // the opening quote
    if (into != nullptr)
        into->clear();
    for (;;) {
        int c = Get();
        if (c == EOF)
            return false;
        if (c == '"')
            return true;
        // Unescaped bytes, including the UTF-8 bytes of the file, are copied as they are.
        uint32_t point = static_cast<unsigned char>(c);
        bool unicode = false;
        if (c == '\\') {
            c = Get();
            switch (c) {
            case EOF:
                return false;
            case 'b':
                point = '\b';
                break;
            case 'f':
                point = '\f';
                break;
            case 'n':
                point = '\n';
                break;
            case 'r':
                point = '\r';
                break;
            case 't':
                point = '\t';
                break;
            case 'u':
                unicode = true;
                point = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = HexDigitValue(static_cast<char>(Get()));
                    if (digit < 0)
                        return false;
                    point = point << 4 | static_cast<uint32_t>(digit);
                }
                break;
            default:
                point = static_cast<unsigned char>(c);
            }
        }
        if (into == nullptr)
            continue;
        // A value is refused once it already holds MaxValueLength bytes, so a multibyte point
        // appended just before that check can take it two bytes past the limit.
        if (into->size() >= MaxValueLength)
            return false;
        if (!unicode || point < 0x80) {
            into->push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            into->push_back(static_cast<char>(0xC0 | point >> 6));
            into->push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            into->push_back(static_cast<char>(0xE0 | point >> 12));
            into->push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
            into->push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
}

bool TRecordingReader::SkipScalar()
{
    value_.clear();
    int c = 0;
    while ((c = Peek()) != EOF && !IsBlank(c) && c != ',' && c != '}' && c != ']') {
        if (value_.size() >= 32)
            return false;
        value_.push_back(static_cast<char>(Get()));
    }
    return !value_.empty();
}

TRecordingReader::EItem TRecordingReader::Fail(const std::string& what)
{
    // offset_ here is the count of bytes consumed so far, which places the error just after the
    // byte that failed.
    error_ = path_ + ": not a run report (" + what + " at byte " + std::to_string(offset_) + ")";
    return EItem::Error;
}

bool TRecordingReader::TakeValue(EKind kind, const std::string& key, const std::string& value)
{
    // Keys not listed here are ignored and count as success; only a malformed value under a known
    // key fails.
    if (kind == EKind::Exchange) {
        if (key == "command" || key == "response") {
            auto bytes = ParseHexText(value);
            if (!bytes)
                return false;
            (key == "command" ? exchange_.Command : exchange_.Response) = std::move(*bytes);
        } else if (key == "result") {
            auto bytes = ParseHexText(value);
            if (!bytes || bytes->size() != 4)
                return false;
            // The four bytes are read big-endian; for example hex FFFFFFFF gives -1.
            uint32_t code = 0;
            for (uint8_t b : *bytes)
                code = (code << 8) | b;
            exchange_.Result = static_cast<int32_t>(code);
        } else if (key == "automatic") {
            // Any value other than the literal true, including a quoted "true", leaves the flag
            // false.
            exchange_.Automatic = value == "true";
        }
    } else if (kind == EKind::PowerOn) {
        if (key == "atr") {
            auto bytes = ParseHexText(value);
            if (!bytes)
                return false;
            powerOn_.Atr = std::move(*bytes);
        } else if (key == "protocol") {
            powerOn_.Protocol = value;
        }
    } else if (kind == EKind::Reader && key == "name") {
        readerName_ = value;
    }
    return true;
}

TRecordingReader::EItem TRecordingReader::Next()
{
    if (file_ == nullptr)
        return EItem::End;
    for (;;) {
        SkipBlanks();
        const int c = Peek();
        if (c == EOF) {
            if (std::ferror(file_))
                return Fail(std::string("read error: ") + std::strerror(errno));
            // A report cut short (a run that was killed) replays up to where it was cut.
            return EItem::End;
        }
        // These are computed before a closing bracket is consumed, so on '}' or ']' `around` is
        // the kind of the container being closed.
        const bool inObject = !stack_.empty() && !stack_.back().Array;
        const EKind around = stack_.empty() ? EKind::Other : stack_.back().Kind;
        if (c == '{' || c == '[') {
            if (stack_.size() >= MaxDepth)
                return Fail("nesting too deep");
            // The offset is taken before the brace is consumed, so ItemOffset points at the '{'
            // itself, where ReadItemAt seeks.
            const uint64_t at = offset_;
            Get();
            EKind kind = EKind::Other;
            if (c == '{' && around == EKind::Exchanges) {
                kind = EKind::Exchange;
                // Clearing the record keeps fields that this object lacks from carrying over from
                // the previous item.
                exchange_ = {};
                itemOffset_ = at;
            } else if (c == '{' && around == EKind::PowerOns) {
                kind = EKind::PowerOn;
                powerOn_ = {};
                itemOffset_ = at;
            } else if (c == '{' && inObject && stack_.size() == 1 && key_ == "reader") {
                kind = EKind::Reader;
            } else if (c == '[' && inObject && key_ == "exchanges") {
                kind = EKind::Exchanges;
            } else if (c == '[' && inObject && key_ == "powerOn") {
                kind = EKind::PowerOns;
            }
            stack_.push_back({c == '[', kind});
            // After '{' the next string is a key; inside an array it is a value.
            expectKey_ = c == '{';
            continue;
        }
        if (c == '}' || c == ']') {
            Get();
            if (stack_.empty() || stack_.back().Array != (c == ']'))
                return Fail("unbalanced brackets");
            stack_.pop_back();
            expectKey_ = false;
            // The item's fields were filled by TakeValue while its object was open; it is handed
            // out only now that the object is complete.
            if (around == EKind::Exchange)
                return EItem::Exchange;
            if (around == EKind::PowerOn)
                return EItem::PowerOn;
            continue;
        }
        if (c == ',') {
            Get();
            // After a comma a key follows inside an object and a value inside an array.
            expectKey_ = inObject;
            continue;
        }
        if (c == ':') {
            Get();
            expectKey_ = false;
            continue;
        }
        if (stack_.empty())
            return Fail("a value outside the document");
        if (c == '"' && inObject && expectKey_) {
            // If the file ends inside the string, the report is taken as cut short and ends here
            // instead of failing.
            if (!ReadString(&key_))
                return Peek() == EOF ? EItem::End : Fail("a malformed or too long name");
            continue;
        }
        // Only scalars directly in an object of a known kind are kept; values in deeper containers
        // inside an exchange sit in Other frames and are skipped.
        const bool wanted = inObject && around != EKind::Other;
        if (c == '"') {
            // Unwanted strings are only scanned, so long strings outside records cost no memory.
            if (!ReadString(wanted ? &value_ : nullptr))
                return Peek() == EOF ? EItem::End : Fail("a malformed or too long string");
        } else if (!SkipScalar()) {
            return Fail("a malformed value");
        }
        if (wanted && !TakeValue(around, key_, value_))
            return Fail("a malformed \"" + key_ + "\"");
    }
}

TRecordingReader::EItem TRecordingReader::ReadItemAt(uint64_t offset)
{
    if (file_ == nullptr || fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
        return Fail("cannot seek");
    Reset();
    offset_ = offset;
    // A made-up exchanges frame makes the '{' at `offset` read as an exchange. Later calls to Next
    // then go on through the following elements of that array.
    stack_.push_back({true, EKind::Exchanges});
    return Next();
}

} // namespace quillon::replay
