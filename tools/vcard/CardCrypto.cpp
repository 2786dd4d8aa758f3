// LibTomCrypt behind the card's cipher and MAC computations.
#include "CardCrypto.h"

#include <tomcrypt.h>

#include <mutex>
#include <stdexcept>

namespace quillon::vcard {

namespace {

constexpr std::size_t DES_BLOCK = 8;
constexpr std::size_t AES_BLOCK = 16;
constexpr std::uint8_t PAD_MARK = 0x80;

// Any LibTomCrypt failure becomes a runtime_error that carries the library's error text.
void Check(int rc, const char* what)
{
    if (rc != CRYPT_OK)
        throw std::runtime_error(std::string(what) + ": " + error_to_string(rc));
}

void RequireSize(const TBytes& b, std::size_t n, const char* what)
{
    if (b.size() != n)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(n) + " bytes");
}

// The AES descriptor is registered once, even with concurrent callers. The lookup result is
// cached, and every later call throws again if the lookup failed.
int AesIndex()
{
    static std::once_flag once;
    static int index = -1;
    std::call_once(once, [] {
        register_cipher(&aes_desc);
        index = find_cipher("aes");
    });
    if (index < 0)
        throw std::runtime_error("AES is not available in LibTomCrypt");
    return index;
}

// Keying option 2 spelt out as a three-key schedule, so the library's handling of 16-byte keys does not matter.
symmetric_key TdesSchedule(const TBytes& key16)
{
    // The 16-byte key becomes K1 K2 K1 by appending its first eight bytes.
    RequireSize(key16, 16, "triple-DES key");
    TBytes k24(key16);
    k24.insert(k24.end(), key16.begin(), key16.begin() + 8);
    symmetric_key skey;
    Check(des3_setup(k24.data(), static_cast<int>(k24.size()), 0, &skey), "des3_setup");
    return skey;
}

// Encrypts one block in ECB; callers pass exactly eight bytes.
TBytes TdesBlock(symmetric_key& skey, const TBytes& in)
{
    TBytes out(DES_BLOCK);
    Check(des3_ecb_encrypt(in.data(), out.data(), &skey), "des3_ecb_encrypt");
    return out;
}

// XORs acc.size() bytes of src, starting at offset, into acc; the caller keeps offset + acc.size()
// within src.
void XorInto(TBytes& acc, const TBytes& src, std::size_t offset)
{
    for (std::size_t i = 0; i < acc.size(); ++i)
        acc[i] ^= src[offset + i];
}

} // namespace

TBytes Pad80(const TBytes& data, std::size_t block)
{
    TBytes out(data);
    // The 80 byte always goes in, so whole blocks grow by a full block: 8 bytes become 16, and 5
    // bytes become 8.
    out.push_back(PAD_MARK);
    while (out.size() % block != 0)
        out.push_back(0x00);
    return out;
}

TBytes DesEncryptBlock(const TBytes& key8, const TBytes& block)
{
    RequireSize(key8, 8, "DES key");
    RequireSize(block, DES_BLOCK, "DES block");
    symmetric_key skey;
    Check(des_setup(key8.data(), 8, 0, &skey), "des_setup");
    TBytes out(DES_BLOCK);
    Check(des_ecb_encrypt(block.data(), out.data(), &skey), "des_ecb_encrypt");
    return out;
}

TBytes TdesEncryptEcb(const TBytes& key16, const TBytes& data)
{
    if (data.size() % DES_BLOCK != 0)
        throw std::invalid_argument("triple-DES ECB input must be whole blocks");
    symmetric_key skey = TdesSchedule(key16);
    TBytes out;
    // Each block is encrypted on its own, with no chaining.
    for (std::size_t off = 0; off < data.size(); off += DES_BLOCK) {
        const TBytes block = TdesBlock(skey, Slice(data, off, DES_BLOCK));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

TBytes TdesCbcEncrypt(const TBytes& key16, const TBytes& data)
{
    if (data.size() % DES_BLOCK != 0)
        throw std::invalid_argument("triple-DES CBC input must be whole blocks");
    symmetric_key skey = TdesSchedule(key16);
    TBytes chain(DES_BLOCK, 0x00);
    TBytes out;
    for (std::size_t off = 0; off < data.size(); off += DES_BLOCK) {
        // The previous cipher block, all zeros at first, is XORed into the plaintext before
        // encryption and then replaced by the result.
        XorInto(chain, data, off);
        chain = TdesBlock(skey, chain);
        out.insert(out.end(), chain.begin(), chain.end());
    }
    return out;
}

TBytes TdesCbcMac(const TBytes& key16, const TBytes& data)
{
    const TBytes cipher = TdesCbcEncrypt(key16, Pad80(data, DES_BLOCK));
    // Padding makes the cipher text at least one block long, so the slice of the final eight bytes
    // always exists.
    return Slice(cipher, cipher.size() - DES_BLOCK, DES_BLOCK);
}

TBytes RetailMac(const TBytes& key16, const TBytes& data, const TBytes& icv8)
{
    RequireSize(key16, 16, "MAC key");
    RequireSize(icv8, DES_BLOCK, "ICV");
    const TBytes padded = Pad80(data, DES_BLOCK);
    const TBytes k1(key16.begin(), key16.begin() + 8);
    TBytes chain(icv8);
    // Pad80 guarantees at least one block, so last is valid. For example, 10 data bytes pad to 16:
    // one single-DES step under K1, then the final block under triple DES.
    const std::size_t last = padded.size() - DES_BLOCK;
    for (std::size_t off = 0; off < last; off += DES_BLOCK) {
        XorInto(chain, padded, off);
        chain = DesEncryptBlock(k1, chain);
    }
    XorInto(chain, padded, last);
    symmetric_key skey = TdesSchedule(key16);
    return TdesBlock(skey, chain);
}

TBytes AesCmac(const TBytes& key16, const TBytes& data)
{
    RequireSize(key16, 16, "AES key");
    TBytes tag(AES_BLOCK);
    unsigned long tagLen = tag.size();
    // omac_memory wants a non-null pointer even for an empty message.
    static const std::uint8_t kEmpty = 0;
    // The AES key index comes from AesIndex, so the first MAC also registers the cipher.
    Check(omac_memory(AesIndex(), key16.data(), key16.size(), data.empty() ? &kEmpty : data.data(), data.size(),
                      tag.data(), &tagLen),
          "omac_memory");
    return tag;
}

namespace {

// The library's own CBC mode, so that the card does not share the host's hand-written chaining.
TBytes AesCbc(const TBytes& key16, const TBytes& iv16, const TBytes& data, bool encrypt)
{
    RequireSize(key16, 16, "AES key");
    RequireSize(iv16, AES_BLOCK, "AES ICV");
    if (data.size() % AES_BLOCK != 0)
        throw std::invalid_argument("AES CBC input must be whole blocks");
    symmetric_CBC cbc;
    Check(cbc_start(AesIndex(), iv16.data(), key16.data(), static_cast<int>(key16.size()), 0, &cbc), "cbc_start");
    TBytes out(data.size());
    // With empty input no library call is made and the result is empty.
    if (!data.empty()) {
        const unsigned long length = data.size();
        if (encrypt)
            Check(cbc_encrypt(data.data(), out.data(), length, &cbc), "cbc_encrypt");
        else
            Check(cbc_decrypt(data.data(), out.data(), length, &cbc), "cbc_decrypt");
    }
    cbc_done(&cbc);
    return out;
}

} // namespace

TBytes AesEncryptBlock(const TBytes& key16, const TBytes& block)
{
    // CBC over a single block with a zero ICV gives that block's plain encryption.
    return AesCbc(key16, TBytes(AES_BLOCK, 0x00), block, true);
}

TBytes AesCbcEncrypt(const TBytes& key16, const TBytes& iv16, const TBytes& data)
{
    return AesCbc(key16, iv16, data, true);
}

TBytes AesCbcDecrypt(const TBytes& key16, const TBytes& iv16, const TBytes& data)
{
    return AesCbc(key16, iv16, data, false);
}

} // namespace quillon::vcard
