// The card's own cipher and MAC computations for its secure channels (AES-CBC also decrypts, for SCP03 commands).
#pragma once

#include "Bytes.h"

namespace quillon::vcard {

/// ISO/IEC 9797-1 padding method 2: 80, then zeros up to a multiple of `block` (always adds at least one byte).
TBytes Pad80(const TBytes& data, std::size_t block);

/// DES encryption of one 8-byte block with an 8-byte key.
TBytes DesEncryptBlock(const TBytes& key8, const TBytes& block);

/// Two-key triple DES (K1, K2, K1), ECB; `data` is a whole number of 8-byte blocks.
TBytes TdesEncryptEcb(const TBytes& key16, const TBytes& data);

/// Full triple-DES CBC-MAC with a zero ICV over `data` padded with method 2: the last cipher block.
TBytes TdesCbcMac(const TBytes& key16, const TBytes& data);

/// Triple-DES CBC encryption with a zero ICV; `data` is a whole number of 8-byte blocks.
TBytes TdesCbcEncrypt(const TBytes& key16, const TBytes& data);

/// ISO/IEC 9797-1 MAC algorithm 3 (single DES chain, final triple DES), padding method 2, ICV given.
TBytes RetailMac(const TBytes& key16, const TBytes& data, const TBytes& icv8);

/// AES-128 CMAC (NIST SP 800-38B), the whole 16-byte tag.
TBytes AesCmac(const TBytes& key16, const TBytes& data);

/// AES-128 encryption of one 16-byte block.
TBytes AesEncryptBlock(const TBytes& key16, const TBytes& block);

/// AES-128 CBC from a 16-byte ICV; `data` is a whole number of 16-byte blocks.
TBytes AesCbcEncrypt(const TBytes& key16, const TBytes& iv16, const TBytes& data);
TBytes AesCbcDecrypt(const TBytes& key16, const TBytes& iv16, const TBytes& data);

} // namespace quillon::vcard
