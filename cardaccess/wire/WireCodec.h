// Field and frame codec of the network reader protocol: length-prefixed byte strings, little-endian
// 32-bit values. Shared by the remote reader client and the daemon; it does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

namespace wire {
/// Bytes of the signed 32-bit little-endian length in front of every frame and every field.
constexpr size_t LENGTH_SIZE = 4;
/// Largest request frame that every reader service takes, length bytes included: older services read no more.
/// Only a command that needs more (over 975 bytes) makes a longer frame.
constexpr size_t MAX_REQUEST_FRAME = 1024;
/// Largest reply frame that older clients read, length bytes included; only a longer answer makes a longer one.
constexpr size_t MAX_REPLY_FRAME = 5120;
/// The longest command APDU: header, 00 and a two-byte Lc, 65,535 data bytes and a two-byte Le.
constexpr size_t MAX_EXTENDED_COMMAND = 4 + 3 + 65535 + 2;
/// The longest answer: 65,536 data bytes and the status word.
constexpr size_t MAX_EXTENDED_ANSWER = 65536 + 2;
/// Bytes of a transmit request frame around its command: the frame's length, the name, the card handle, the
/// send PCI, the command's length and the empty receive PCI.
constexpr size_t TRANSMIT_REQUEST_OVERHEAD =
    LENGTH_SIZE + (LENGTH_SIZE + 13) + (LENGTH_SIZE + 4) + (LENGTH_SIZE + 8) + LENGTH_SIZE + LENGTH_SIZE;
/// Bytes of a transmit reply frame around its answer: the frame's length, the result, the empty receive PCI and
/// the answer's length.
constexpr size_t TRANSMIT_REPLY_OVERHEAD = LENGTH_SIZE + (LENGTH_SIZE + 4) + LENGTH_SIZE + LENGTH_SIZE;
/// Largest request frame of this daemon and client: a transmit of the longest command.
constexpr size_t MAX_LONG_REQUEST_FRAME = TRANSMIT_REQUEST_OVERHEAD + MAX_EXTENDED_COMMAND;
/// Largest reply frame of this daemon and client: the answer to a transmit of the longest answer.
constexpr size_t MAX_LONG_REPLY_FRAME = TRANSMIT_REPLY_OVERHEAD + MAX_EXTENDED_ANSWER;
/// Size of the protocol control header block: protocol word and header length, both 32-bit.
constexpr size_t PCI_SIZE = 8;
/// The keep-alive frame in both directions: an empty payload.
inline constexpr std::string_view KEEP_ALIVE_FRAME{"\0\0\0\0", 4};
} // namespace wire

/// The 4-byte length (signed 32-bit, little-endian) followed by the bytes. Framing a payload is
/// the same operation. Throws std::length_error for more than 2^31 - 1 bytes, which no length field can carry.
std::string EncodeField(std::string_view bytes);

/// Removes the first field from `buffer` and returns its bytes. Fewer than 4 bytes: returns empty
/// and empties `buffer`. A declared length beyond the bytes present yields the bytes present and
/// empties `buffer`. A negative declared length is malformed: returns empty and empties `buffer`,
/// since nothing after it can be located.
std::string TakeField(std::string& buffer);

/// The same on a view: `buffer` is advanced past the field and the result points into the same storage.
std::string_view TakeField(std::string_view& buffer);

/// The `count` bytes at `value` as a byte string, exactly as they lie in memory.
std::string BytesToString(const void* value, size_t count);

/// Copies `count` bytes of `bytes` to `target`. When `bytes` is shorter, the bytes present are copied
/// and the rest of the `count` bytes are set to zero, so nothing is read beyond `bytes`.
void StringToBytes(void* target, size_t count, std::string_view bytes);

/// A 32-bit value as its 4 little-endian bytes, whatever the host's byte order.
std::string U32ToBytes(uint32_t value);

/// The value of the first 4 bytes read little-endian; bytes missing from a shorter string count as zero.
uint32_t BytesToU32(std::string_view bytes);

/// A field holding a 32-bit value: EncodeField of its 4 little-endian bytes.
std::string EncodeU32Field(uint32_t value);

/// Takes the next field as a 32-bit value and returns whether it was exactly 4 bytes long. A malformed
/// field still sets `value`, from its first bytes only: a short field zero-extended, a missing one 0.
bool TakeU32(std::string_view& buffer, uint32_t& value);
/// The same for a signed value such as a result code.
bool TakeI32(std::string_view& buffer, int32_t& value);

/// What the bytes received so far hold at the front of a stream.
enum class TFrameStatus
{
    NeedMore,  ///< the length or part of the payload has not arrived yet
    Complete,  ///< a whole frame is present; `frameSize` gives its size with the length bytes
    Malformed, ///< the declared length is negative
    TooLarge,  ///< the frame would exceed `maxFrame` bytes with its length bytes
};

/// Examines the start of `received` for one frame of at most `maxFrame` bytes (length bytes included).
/// `frameSize` is set for Complete and, when the length is known, for NeedMore and TooLarge.
TFrameStatus CheckFrame(std::string_view received, size_t maxFrame, size_t& frameSize);

/// The payload of the complete frame at the front of `frame` (call after CheckFrame said Complete).
std::string_view FramePayload(std::string_view frame, size_t frameSize);

} // namespace quillon
