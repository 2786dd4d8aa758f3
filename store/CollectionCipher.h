// The encipherment and the integrity digest of the collection file: RC6 under the SHA-1 of a pass phrase,
// chained over whole blocks with a key-stream tail so the output is exactly as long as the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

/// The pass phrase every installation used before it became a setting; files written with it must keep opening.
inline constexpr std::string_view DefaultCollectionPassPhrase = "QZ73WEMBR";
/// Where the settings file keeps the pass phrase. Read it with DefaultCollectionPassPhrase as the default and do not
/// write it back, so the secret is in the settings file only where someone chose another one on purpose.
inline constexpr std::string_view PassPhraseSettingSection = "Settings";
inline constexpr std::string_view PassPhraseSettingKey = "CollectionPassPhrase";

inline constexpr std::size_t CollectionKeySize = 20;   ///< SHA-1 digest used as a 160-bit RC6 key
inline constexpr std::size_t CollectionBlockSize = 16; ///< RC6 block

/// RIPEMD-160 over every byte of `stream`, as 40 upper-case hex digits.
std::string DigestHex(std::string_view stream);

/// The RC6 key for a pass phrase: SHA-1 over its bytes, no terminator or length.
std::string CollectionKey(std::string_view passPhrase);

/// One RC6 (20 rounds) block encryption; the key may be 8 to 128 bytes. Empty result when the key is refused.
std::string Rc6EncryptBlock(std::string_view key, std::string_view block);

/// Enciphers `source` into `destination` (same length). CBC over the whole blocks from the initial value
/// RC6(16 zero bytes); a tail of 1 to 15 bytes is XORed with RC6 of the last cipher block (or of the initial
/// value). A failure inside leaves `destination` empty.
void EncipherStream(std::string_view source, std::string& destination,
                    std::string_view passPhrase = DefaultCollectionPassPhrase);

/// Undoes EncipherStream: CBC decryption of the whole blocks; the tail uses the same encryption key stream.
void DecipherStream(std::string_view source, std::string& destination,
                    std::string_view passPhrase = DefaultCollectionPassPhrase);

} // namespace quillon
