// Reads a JSON run report as a recording, piece by piece: the reader's name, the power-ons and the exchanges in
// the order the run made them. Memory stays that of one exchange, whatever the report's length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quillon::replay {

using TBytes = std::vector<uint8_t>;

/// One recorded exchange.
struct TRecordedExchange
{
    TBytes Command;
    TBytes Response;    ///< data, SW1 SW2; empty when the exchange failed
    int32_t Result = 0; ///< the card path's result code
    bool Automatic = false;
};

/// One recorded power-on.
struct TRecordedPowerOn
{
    TBytes Atr;
    std::string Protocol; ///< "T=0" or "T=1"
};

/// A pull reader over a report file: each Next reads on to the next record it knows and skips the rest.
class TRecordingReader
{
public:
    enum class EItem
    {
        Exchange,
        PowerOn,
        End,  ///< the document ended, or a report cut short ended where it was cut
        Error ///< not a report: Error() says where
    };

    TRecordingReader() = default;
    ~TRecordingReader();
    TRecordingReader(const TRecordingReader&) = delete;
    TRecordingReader& operator=(const TRecordingReader&) = delete;

    /// Opens `path`; false with `error` set when it cannot be read.
    bool Open(const std::string& path, std::string& error);
    /// The next exchange or power-on of the report.
    EItem Next();
    const TRecordedExchange& Exchange() const { return exchange_; }
    const TRecordedPowerOn& PowerOn() const { return powerOn_; }
    /// The reader's name from the report's head, once Next has read past it.
    const std::string& ReaderName() const { return readerName_; }
    /// Where the last item began, for Seek.
    uint64_t ItemOffset() const { return itemOffset_; }
    /// Reads the item that begins at `offset` (an ItemOffset of this file); the reading goes on from after it.
    EItem ReadItemAt(uint64_t offset);
    const std::string& Error() const { return error_; }

    /// Values longer than this (a hex string of an answer or a command) are not a report's.
    static constexpr size_t MaxValueLength = 2 * 70000;

private:
    enum class EKind : uint8_t
    {
        Other,
        Exchanges, ///< an array of exchanges
        PowerOns,  ///< an array of power-ons
        Reader,    ///< the head's reader
        Exchange,  ///< one exchange
        PowerOn    ///< one power-on
    };
    struct TFrame
    {
        bool Array = false;
        EKind Kind = EKind::Other;
    };

    int Get();
    int Peek();
    void SkipBlanks();
    bool ReadString(std::string* into);
    bool SkipScalar();
    EItem Fail(const std::string& what);
    void Reset();
    bool TakeValue(EKind kind, const std::string& key, const std::string& value);

    std::FILE* file_ = nullptr;
    std::string path_;
    uint64_t offset_ = 0;
    std::vector<TFrame> stack_;
    bool expectKey_ = false;
    std::string key_;
    std::string value_;
    uint64_t itemOffset_ = 0;
    TRecordedExchange exchange_;
    TRecordedPowerOn powerOn_;
    std::string readerName_;
    std::string error_;
};

} // namespace quillon::replay
