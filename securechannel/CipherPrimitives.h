// Hex conversions, block ciphers and MACs on which the secure channels and the C-MAC wrap are built.
// Commands and keys travel as bytes; the hex forms serve scripts and tests. Only AES-CBC also decrypts
// (the answers of an SCP03 session with response encryption).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// A counted byte string that may hold any byte value.
using TBytes = std::vector<std::uint8_t>;

/// Raised by HexToBytes on a character that is not a hex digit; it ends the procedure or line in progress.
class TConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t DesKeySize = 8;
inline constexpr std::size_t TdesKeySize = 16;
inline constexpr std::size_t AesKeySize = 16;
inline constexpr std::size_t DesBlockSize = 8;
inline constexpr std::size_t AesBlockSize = 16;

/// Byte `index` (1-based) of a hex text, read leniently: a lone last digit gives its own value,
/// a position beyond the end or an invalid pair gives 0. Never fails.
std::uint8_t HexByteAt(std::string_view hex, std::size_t index);

/// Strict conversion, ceil(length / 2) bytes; an odd last digit stands alone (ABC -> AB 0C).
/// Throws TConversionError on a non-hex character.
TBytes HexToBytes(std::string_view hex);

/// Upper case, two digits a byte.
std::string BytesToHex(const TBytes& bytes);

/// Exactly `size` bytes read with HexByteAt: how key and initial-value texts become bytes.
TBytes HexKey(std::string_view hex, std::size_t size);

/// Byte-wise XOR after zero-extending the shorter operand.
TBytes XorBytes(const TBytes& a, const TBytes& b);

/// The bytes read as one big-endian bit string shifted left by n bits; same length, bits fall off the front.
TBytes ShiftLeftBits(const TBytes& bytes, unsigned n);

/// DES in ECB mode; a final partial block is padded with zero bytes. The key is 8 bytes (parity ignored).
TBytes DesEcbEncrypt(const TBytes& data, const TBytes& key);

/// Two-key triple DES (K1, K2, K1) in ECB mode with zero padding. The key is 16 bytes.
TBytes TdesEcbEncrypt(const TBytes& data, const TBytes& key);

/// Two-key triple DES in CBC mode from a zero IV with zero padding; returns every cipher block.
TBytes TdesCbcEncrypt(const TBytes& data, const TBytes& key);

/// AES-128 in ECB mode with zero padding. The key is 16 bytes.
TBytes AesEcbEncrypt(const TBytes& data, const TBytes& key);

/// AES-128 in CBC mode from `iv` (16 bytes) with zero padding; returns every cipher block.
TBytes AesCbcEncrypt(const TBytes& data, const TBytes& key, const TBytes& iv);

/// The inverse of AesCbcEncrypt on whole blocks (a partial last block is zero-extended first).
TBytes AesCbcDecrypt(const TBytes& data, const TBytes& key, const TBytes& iv);

/// AES-128 CMAC; the full 16-byte tag.
TBytes AesCmac(const TBytes& message, const TBytes& key);

/// ISO/IEC 9797-1 MAC algorithm 3 (single-DES chain, final triple DES) with padding method 2.
/// The ICV counts only when it is exactly 16 hex digits; otherwise the chain starts from zero.
TBytes RetailMac(const TBytes& message, const TBytes& key, std::string_view icvHex);

/// SCP02 C-MAC of a command as it will be sent, under a 16-byte key: a chaining value other than eight zero bytes
/// (and other than empty) is first encrypted with single DES under the key's first half. Returns 8 bytes, the
/// chaining value of the next command.
TBytes Scp02CommandMac(std::span<const std::uint8_t> command, std::span<const std::uint8_t> key, const TBytes& chain);

/// The same on hex text, for scripts' values and tests. A chaining value other than the literal sixteen zeros
/// (and other than empty) is first encrypted with single DES under the key's first half.
/// Returns 16 hex digits, the chaining value of the next command.
std::string ComputeCMac(std::string_view commandHex, std::string_view keyHex, std::string_view chainingHex);

} // namespace quillon
