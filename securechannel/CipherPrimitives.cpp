// Hex conversions, the ECB/CBC helpers, AES-CMAC, the retail MAC and the SCP02 C-MAC.
// The ciphers, CBC and CMAC come from LibTomCrypt; the paddings, the key fitting and the ISO/IEC 9797-1 MACs,
// which the library lacks, live here.
#include "CipherPrimitives.h"

#include <tomcrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace quillon {

namespace {

constexpr std::uint8_t PaddingMarker = 0x80;
constexpr std::size_t IcvHexLength = 16;

std::optional<std::uint8_t> HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Keys shorter than the cipher wants are zero-extended and longer ones cut, so no caller can make
// the library read outside the buffer; the secure channels always pass exact sizes.
TBytes FitKey(const TBytes& key, std::size_t size)
{
    TBytes fitted(size, 0);
    std::copy_n(key.begin(), std::min(size, key.size()), fitted.begin());
    return fitted;
}

TBytes ZeroPadded(const TBytes& data, std::size_t block)
{
    TBytes padded = data;
    padded.resize((data.size() + block - 1) / block * block, 0);
    return padded;
}

void Check(int rc)
{
    if (rc != CRYPT_OK)
        throw std::runtime_error(std::string("cipher failure: ") + error_to_string(rc));
}

// The library's modes find their cipher in a process-wide table; registering an entry twice gives the same index.
int CipherIndex(const ltc_cipher_descriptor& descriptor)
{
    const int index = register_cipher(&descriptor);
    if (index < 0)
        throw std::runtime_error(std::string("cipher not available: ") + descriptor.name);
    return index;
}

struct TCipherIndexes
{
    int Tdes;
    int Aes;
};

// Both entries are registered in one step: engines in parallel threads would otherwise write the library's table
// at the same time, which it does not guard in every build.
const TCipherIndexes& Ciphers()
{
    static const TCipherIndexes indexes{CipherIndex(des3_desc), CipherIndex(aes_desc)};
    return indexes;
}

// One keyed block cipher; the decryption direction serves only the secure-messaging responses.
class TBlockCipher
{
public:
    enum class EKind
    {
        Des,
        Tdes,
        Aes
    };

    TBlockCipher(EKind kind, const TBytes& key) : Kind(kind)
    {
        switch (Kind) {
        case EKind::Des: {
            const TBytes k = FitKey(key, DesKeySize);
            Check(des_setup(k.data(), static_cast<int>(k.size()), 0, &Key));
            break;
        }
        case EKind::Tdes: {
            // LibTomCrypt takes a 16-byte key as keying option 2 (K1, K2, K1).
            const TBytes k = FitKey(key, TdesKeySize);
            Check(des3_setup(k.data(), static_cast<int>(k.size()), 0, &Key));
            break;
        }
        case EKind::Aes: {
            const TBytes k = FitKey(key, AesKeySize);
            Check(aes_setup(k.data(), static_cast<int>(k.size()), 0, &Key));
            break;
        }
        }
    }

    ~TBlockCipher() { zeromem(&Key, sizeof(Key)); }
    TBlockCipher(const TBlockCipher&) = delete;
    TBlockCipher& operator=(const TBlockCipher&) = delete;

    std::size_t BlockSize() const { return Kind == EKind::Aes ? AesBlockSize : DesBlockSize; }

    /// Encrypts one block in place (in and out may alias in LibTomCrypt).
    void EncryptBlock(std::uint8_t* block) const
    {
        switch (Kind) {
        case EKind::Des:
            Check(des_ecb_encrypt(block, block, &Key));
            break;
        case EKind::Tdes:
            Check(des3_ecb_encrypt(block, block, &Key));
            break;
        case EKind::Aes:
            Check(aes_ecb_encrypt(block, block, &Key));
            break;
        }
    }

    /// Decrypts one block in place.
    void DecryptBlock(std::uint8_t* block) const
    {
        switch (Kind) {
        case EKind::Des:
            Check(des_ecb_decrypt(block, block, &Key));
            break;
        case EKind::Tdes:
            Check(des3_ecb_decrypt(block, block, &Key));
            break;
        case EKind::Aes:
            Check(aes_ecb_decrypt(block, block, &Key));
            break;
        }
    }

    TBytes Ecb(const TBytes& data) const
    {
        TBytes out = ZeroPadded(data, BlockSize());
        for (std::size_t pos = 0; pos < out.size(); pos += BlockSize())
            EncryptBlock(out.data() + pos);
        return out;
    }

private:
    EKind Kind;
    // The library's encrypt calls take a non-const schedule but never change it.
    mutable symmetric_key Key{};
};

} // namespace

std::uint8_t HexByteAt(std::string_view hex, std::size_t index)
{
    if (index == 0)
        return 0;
    const std::size_t pos = 2 * (index - 1);
    if (pos >= hex.size())
        return 0;
    const auto high = HexDigit(hex[pos]);
    if (pos + 1 == hex.size())
        return high.value_or(0);
    const auto low = HexDigit(hex[pos + 1]);
    if (!high || !low)
        return 0;
    return static_cast<std::uint8_t>(*high << 4 | *low);
}

TBytes HexToBytes(std::string_view hex)
{
    TBytes out;
    out.reserve((hex.size() + 1) / 2);
    for (std::size_t pos = 0; pos < hex.size(); pos += 2) {
        const auto high = HexDigit(hex[pos]);
        if (!high)
            throw TConversionError("'" + std::string(hex) + "' is not a valid hexadecimal value");
        if (pos + 1 == hex.size()) {
            out.push_back(*high);
            break;
        }
        const auto low = HexDigit(hex[pos + 1]);
        if (!low)
            throw TConversionError("'" + std::string(hex) + "' is not a valid hexadecimal value");
        out.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    return out;
}

std::string BytesToHex(const TBytes& bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        hex.push_back(Digits[b >> 4]);
        hex.push_back(Digits[b & 0x0F]);
    }
    return hex;
}

TBytes HexKey(std::string_view hex, std::size_t size)
{
    TBytes key(size);
    for (std::size_t i = 0; i < size; ++i)
        key[i] = HexByteAt(hex, i + 1);
    return key;
}

TBytes XorBytes(const TBytes& a, const TBytes& b)
{
    TBytes out(std::max(a.size(), b.size()), 0);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return out;
}

TBytes ShiftLeftBits(const TBytes& bytes, unsigned n)
{
    const std::size_t byteShift = n / 8;
    const unsigned bitShift = n % 8;
    TBytes out(bytes.size(), 0);
    for (std::size_t i = 0; i + byteShift < bytes.size(); ++i) {
        const std::size_t src = i + byteShift;
        unsigned value = static_cast<unsigned>(bytes[src]) << bitShift;
        if (bitShift != 0 && src + 1 < bytes.size())
            value |= bytes[src + 1] >> (8 - bitShift);
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

TBytes DesEcbEncrypt(const TBytes& data, const TBytes& key)
{
    return TBlockCipher(TBlockCipher::EKind::Des, key).Ecb(data);
}

TBytes TdesEcbEncrypt(const TBytes& data, const TBytes& key)
{
    return TBlockCipher(TBlockCipher::EKind::Tdes, key).Ecb(data);
}

TBytes AesEcbEncrypt(const TBytes& data, const TBytes& key)
{
    return TBlockCipher(TBlockCipher::EKind::Aes, key).Ecb(data);
}

TBytes TdesCbcEncrypt(const TBytes& data, const TBytes& key)
{
    TBytes out = ZeroPadded(data, DesBlockSize);
    if (out.empty())
        return out;
    const int tdes = Ciphers().Tdes;
    const TBytes k = FitKey(key, TdesKeySize);
    const std::array<std::uint8_t, DesBlockSize> zeroIv{};
    symmetric_CBC cbc{};
    Check(cbc_start(tdes, zeroIv.data(), k.data(), static_cast<int>(k.size()), 0, &cbc));
    const int rc = cbc_encrypt(out.data(), out.data(), static_cast<unsigned long>(out.size()), &cbc);
    cbc_done(&cbc);
    zeromem(&cbc, sizeof cbc);
    Check(rc);
    return out;
}

namespace {

// AES-CBC through the library's CBC mode, with the wrappers' leniency: data zero-padded to whole blocks, key
// and initial value fitted to 16 bytes.
TBytes AesCbc(const TBytes& data, const TBytes& key, const TBytes& iv, bool encrypt)
{
    TBytes out = ZeroPadded(data, AesBlockSize);
    if (out.empty())
        return out;
    const int aes = Ciphers().Aes;
    const TBytes k = FitKey(key, AesKeySize);
    const TBytes chain = FitKey(iv, AesBlockSize);
    symmetric_CBC cbc{};
    Check(cbc_start(aes, chain.data(), k.data(), static_cast<int>(k.size()), 0, &cbc));
    const auto length = static_cast<unsigned long>(out.size());
    const int rc =
        encrypt ? cbc_encrypt(out.data(), out.data(), length, &cbc) : cbc_decrypt(out.data(), out.data(), length, &cbc);
    cbc_done(&cbc);
    zeromem(&cbc, sizeof cbc);
    Check(rc);
    return out;
}

} // namespace

TBytes AesCbcEncrypt(const TBytes& data, const TBytes& key, const TBytes& iv)
{
    return AesCbc(data, key, iv, true);
}

TBytes AesCbcDecrypt(const TBytes& data, const TBytes& key, const TBytes& iv)
{
    return AesCbc(data, key, iv, false);
}

TBytes AesCmac(const TBytes& message, const TBytes& key)
{
    const int aes = Ciphers().Aes;
    const TBytes k = FitKey(key, AesKeySize);
    // The library wants a message pointer even for no bytes.
    const std::uint8_t none = 0;
    TBytes mac(AesBlockSize, 0);
    unsigned long macLength = static_cast<unsigned long>(mac.size());
    Check(omac_memory(aes, k.data(), static_cast<unsigned long>(k.size()), message.empty() ? &none : message.data(),
                      static_cast<unsigned long>(message.size()), mac.data(), &macLength));
    mac.resize(macLength);
    return mac;
}

namespace {

// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 on already keyed ciphers.
TBytes RetailMacWithIcv(const TBlockCipher& des, const TBlockCipher& tdes, const TBytes& message, TBytes h)
{
    TBytes m = message;
    m.push_back(PaddingMarker);
    m.resize((m.size() + DesBlockSize - 1) / DesBlockSize * DesBlockSize, 0);

    const std::size_t last = m.size() - DesBlockSize;
    for (std::size_t pos = 0; pos <= last; pos += DesBlockSize) {
        for (std::size_t i = 0; i < DesBlockSize; ++i)
            h[i] ^= m[pos + i];
        if (pos == last)
            tdes.EncryptBlock(h.data());
        else
            des.EncryptBlock(h.data());
    }
    return h;
}

TBytes RetailMacWith(const TBlockCipher& des, const TBlockCipher& tdes, const TBytes& message, std::string_view icvHex)
{
    return RetailMacWithIcv(des, tdes, message,
                            icvHex.size() == IcvHexLength ? HexKey(icvHex, DesBlockSize) : TBytes(DesBlockSize, 0));
}

// The key schedules of the last C-MAC key. A secure channel MACs every command with the same session
// key, and setting up the DES schedules costs several times more than the MAC itself.
struct TMacKeyCache
{
    TBytes Key;
    std::unique_ptr<TBlockCipher> Des;
    std::unique_ptr<TBlockCipher> Tdes;

    ~TMacKeyCache()
    {
        if (!Key.empty())
            zeromem(Key.data(), Key.size());
    }

    void Use(const TBytes& key)
    {
        if (Des && key == Key)
            return;
        const TBytes k1(key.begin(), key.begin() + DesKeySize);
        Des = std::make_unique<TBlockCipher>(TBlockCipher::EKind::Des, k1);
        Tdes = std::make_unique<TBlockCipher>(TBlockCipher::EKind::Tdes, key);
        if (!Key.empty())
            zeromem(Key.data(), Key.size());
        Key = key;
    }
};

} // namespace

TBytes RetailMac(const TBytes& message, const TBytes& key, std::string_view icvHex)
{
    const TBytes fullKey = FitKey(key, TdesKeySize);
    const TBytes k1(fullKey.begin(), fullKey.begin() + DesKeySize);
    const TBlockCipher des(TBlockCipher::EKind::Des, k1);
    const TBlockCipher tdes(TBlockCipher::EKind::Tdes, fullKey);
    return RetailMacWith(des, tdes, message, icvHex);
}

TBytes Scp02CommandMac(std::span<const std::uint8_t> command, std::span<const std::uint8_t> key, const TBytes& chain)
{
    thread_local TMacKeyCache cache;
    cache.Use(FitKey(TBytes(key.begin(), key.end()), TdesKeySize));
    TBytes icv(DesBlockSize, 0);
    const bool literalZero =
        chain.size() == DesBlockSize && std::all_of(chain.begin(), chain.end(), [](std::uint8_t b) { return b == 0; });
    if (!chain.empty() && !literalZero) {
        TBytes encrypted = cache.Des->Ecb(chain);
        // Only a chaining value of one block chains; anything longer starts from zero, as it always has.
        if (encrypted.size() == DesBlockSize)
            icv = std::move(encrypted);
    }
    return RetailMacWithIcv(*cache.Des, *cache.Tdes, TBytes(command.begin(), command.end()), std::move(icv));
}

std::string ComputeCMac(std::string_view commandHex, std::string_view keyHex, std::string_view chainingHex)
{
    const TBytes chain = HexToBytes(chainingHex);
    return BytesToHex(Scp02CommandMac(HexToBytes(commandHex), HexKey(keyHex, TdesKeySize), chain));
}

} // namespace quillon
