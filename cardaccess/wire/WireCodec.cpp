// Field and frame codec of the network reader protocol.
#include "WireCodec.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace quillon {

namespace {

// Reads the 4-byte length at the front of `bytes` (at least 4 bytes long) as signed little-endian.
int32_t ReadLength(std::string_view bytes)
{
    // Bytes are put together low byte first and then read as signed, so FF FF FF FF reads as -1.
    uint32_t value = 0;
    for (size_t i = 0; i < wire::LENGTH_SIZE; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return static_cast<int32_t>(value);
}

} // namespace

std::string EncodeField(std::string_view bytes)
{
    // Lengths are read back as signed, so a longer field would look negative to the receiver.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("field longer than a 32-bit length can carry");
    std::string field = U32ToBytes(static_cast<uint32_t>(bytes.size()));
    field.append(bytes);
    return field;
}

std::string_view TakeField(std::string_view& buffer)
{
    if (buffer.size() < wire::LENGTH_SIZE) {
        buffer = {};
        return {};
    }
    // A negative length cannot say where the next field starts, so the whole buffer is given up.
    const int32_t declared = ReadLength(buffer);
    if (declared < 0) {
        buffer = {};
        return {};
    }
    const size_t available = buffer.size() - wire::LENGTH_SIZE;
    // A length beyond the bytes present is cut to them. Four length bytes declaring 10 followed by
    // 6 bytes give a 6-byte field and an empty buffer.
    const size_t length = static_cast<size_t>(declared) < available ? static_cast<size_t>(declared) : available;
    const std::string_view field = buffer.substr(wire::LENGTH_SIZE, length);
    buffer.remove_prefix(wire::LENGTH_SIZE + length);
    return field;
}

std::string TakeField(std::string& buffer)
{
    std::string_view rest = buffer;
    std::string field(TakeField(rest));
    // Removes from the string exactly the bytes the view version took.
    buffer.erase(0, buffer.size() - rest.size());
    return field;
}

std::string BytesToString(const void* value, size_t count)
{
    // A count of 0 returns at once, without touching `value`.
    if (count == 0)
        return {};
    return std::string(static_cast<const char*>(value), count);
}

void StringToBytes(void* target, size_t count, std::string_view bytes)
{
    const size_t copied = bytes.size() < count ? bytes.size() : count;
    if (copied > 0)
        std::memcpy(target, bytes.data(), copied);
    // The zero fill means a short source never leaves old bytes in `target`.
    if (count > copied)
        std::memset(static_cast<char*>(target) + copied, 0, count - copied);
}

std::string U32ToBytes(uint32_t value)
{
    std::string bytes(4, '\0');
    // Byte i holds bits 8i to 8i + 7, so 0x01020304 becomes 04 03 02 01.
    for (size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

uint32_t BytesToU32(std::string_view bytes)
{
    uint32_t value = 0;
    // Bytes after the fourth are ignored; missing ones count as zero.
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return value;
}

std::string EncodeU32Field(uint32_t value)
{
    return EncodeField(U32ToBytes(value));
}

bool TakeU32(std::string_view& buffer, uint32_t& value)
{
    const std::string_view field = TakeField(buffer);
    value = BytesToU32(field);
    return field.size() == 4;
}

bool TakeI32(std::string_view& buffer, int32_t& value)
{
    uint32_t raw = 0;
    const bool wellFormed = TakeU32(buffer, raw);
    // Reinterprets the bits, so a field holding FF FF FF FF gives -1.
    value = static_cast<int32_t>(raw);
    return wellFormed;
}

TFrameStatus CheckFrame(std::string_view received, size_t maxFrame, size_t& frameSize)
{
    if (received.size() < wire::LENGTH_SIZE)
        return TFrameStatus::NeedMore;
    const int32_t declared = ReadLength(received);
    if (declared < 0)
        return TFrameStatus::Malformed;
    // Set before the size check so that TooLarge and NeedMore report it too. A declared 100 gives
    // 104; with only 50 bytes received the result is NeedMore.
    frameSize = wire::LENGTH_SIZE + static_cast<size_t>(declared);
    if (frameSize > maxFrame)
        return TFrameStatus::TooLarge;
    return received.size() >= frameSize ? TFrameStatus::Complete : TFrameStatus::NeedMore;
}

std::string_view FramePayload(std::string_view frame, size_t frameSize)
{
    // Gives an empty view rather than reading outside `frame` when called without a Complete
    // check.
    if (frameSize < wire::LENGTH_SIZE || frameSize > frame.size())
        return {};
    return frame.substr(wire::LENGTH_SIZE, frameSize - wire::LENGTH_SIZE);
}

} // namespace quillon
