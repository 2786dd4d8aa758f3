// Reading and writing the short and extended cases of a command APDU.
#include "ApduForm.h"

namespace quillon::apdu {
namespace {

// Offset of the first byte after the header: P3 (Le) in case 2S, Lc in short cases 3 and 4, or the
// 00 marker that makes a command extended.
constexpr std::size_t ShortLcOffset = HeaderSize;
constexpr std::size_t ExtendedMarkerSize = 1;
constexpr std::size_t ExtendedLengthSize = 2;

// Big-endian, as ISO 7816-4 writes its extended lengths: bytes 01 2C at `at` give 300.
std::size_t TwoBytes(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
}

void PutTwoBytes(std::vector<std::uint8_t>& out, std::size_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

bool ReadForm(std::span<const std::uint8_t> command, TApduForm& form, std::string& reason)
{
    // Resets every field so nothing from an earlier call remains; a LeOffset equal to the size
    // means the command has no Le.
    form = TApduForm{};
    const std::size_t size = command.size();
    form.LeOffset = size;
    // Case 1: header only, with no length fields at all.
    if (size <= HeaderSize)
        return true;
    if (size == HeaderSize + 1) { // case 2S: P3 is Le
        form.HasLe = true;
        // A short Le of 00 asks for the longest short answer, 256 bytes.
        form.Le = command[ShortLcOffset] == 0 ? MaxShortAnswer : command[ShortLcOffset];
        form.LeOffset = ShortLcOffset;
        return true;
    }
    // A nonzero fifth byte is a short Lc. For 00 A4 04 00 02 3F 00 00 (8 bytes), Lc is 2 and 8 > 5
    // + 2, so the last byte is Le: 00, read as 256, at offset 7.
    if (command[ShortLcOffset] != 0) {
        // Short, as written: the byte after the data is Le when the line gives more than Lc bytes.
        form.LengthOffset = ShortLcOffset + 1;
        form.Lc = command[ShortLcOffset];
        if (size > form.LengthOffset + form.Lc) {
            form.HasLe = true;
            form.LeOffset = size - 1;
            form.Le = command[size - 1] == 0 ? MaxShortAnswer : command[size - 1];
        }
        return true;
    }

    // Reached only when the fifth byte is 00 and more bytes follow, which a short command cannot
    // be.
    form.Extended = true;
    const std::size_t lengthAt = ShortLcOffset + ExtendedMarkerSize;
    if (size < lengthAt + ExtendedLengthSize) {
        reason = "an extended length (after the 00 in place of Lc) needs two bytes; the command has " +
                 std::to_string(size - lengthAt);
        return false;
    }
    const std::size_t first = TwoBytes(command, lengthAt);
    // Case 2E is exactly seven bytes: header, 00, two-byte Le. A 00 00 00 00 00 01 00 gives Le 256
    // at offset 5; LengthOffset is the end because there is no data.
    if (size == lengthAt + ExtendedLengthSize) { // case 2E
        form.HasLe = true;
        form.Le = first == 0 ? MaxExtendedAnswer : first;
        form.LengthOffset = size;
        form.LeOffset = lengthAt;
        return true;
    }
    // An extended Lc of 0000 with more bytes after it fits none of the extended cases.
    if (first == 0) {
        reason = "extended Lc 0000 is followed by " + std::to_string(size - lengthAt - ExtendedLengthSize) +
                 " bytes; a command without data has only the two-byte Le";
        return false;
    }
    form.Lc = first;
    form.LengthOffset = lengthAt + ExtendedLengthSize;
    const std::size_t given = size - form.LengthOffset;
    // Case 3E: Lc is followed by exactly Lc data bytes and no Le.
    if (given == form.Lc) // case 3E
        return true;
    // Case 4E: Lc 0003, three data bytes and 00 00 give 12 bytes in all; 00 00 is read as 65536.
    if (given == form.Lc + ExtendedLengthSize) { // case 4E
        const std::size_t le = TwoBytes(command, size - ExtendedLengthSize);
        form.HasLe = true;
        form.Le = le == 0 ? MaxExtendedAnswer : le;
        form.LeOffset = size - ExtendedLengthSize;
        return true;
    }
    reason = "extended Lc " + std::to_string(form.Lc) + " does not match the " + std::to_string(given) +
             " bytes after it (the data, then an optional two-byte Le)";
    return false;
}

void AppendCommand(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> header,
                   std::span<const std::uint8_t> data, bool extended, std::size_t le)
{
    out.insert(out.end(), header.begin(), header.end());
    // The 00 marker is written only when some length field follows it, so a case 1 command stays
    // header-only in either form.
    if (extended && (!data.empty() || le > 0))
        out.push_back(0);
    if (!data.empty()) {
        if (extended)
            PutTwoBytes(out, data.size());
        else
            out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    if (le > 0) {
        if (extended)
            PutTwoBytes(out, le == MaxExtendedAnswer ? 0 : le);
        else
            out.push_back(static_cast<std::uint8_t>(le == MaxShortAnswer ? 0 : le));
    }
}

} // namespace quillon::apdu
