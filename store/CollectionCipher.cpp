// RC6, SHA-1 and RIPEMD-160 from LibTomCrypt; only the chaining and the tail are put together here.
#include "CollectionCipher.h"

#include <tomcrypt.h>

#include <array>

namespace quillon {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Views the same bytes as unsigned for the LibTomCrypt calls; no copy is made, so the pointer is
// valid only while the string's storage lives.
const unsigned char* Bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The mutable overload lets LibTomCrypt write straight into a string that was sized beforehand, as
// CollectionKey and Transform do.
unsigned char* Bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

using TBlock = std::array<unsigned char, CollectionBlockSize>;

// A keyed RC6 instance that wipes its schedule when it goes.
class TRc6
{
public:
    explicit TRc6(std::string_view key)
    {
        // A round count of 0 asks LibTomCrypt for RC6's default number of rounds.
        ok_ = rc6_setup(Bytes(key), static_cast<int>(key.size()), 0, &key_) == CRYPT_OK;
    }
    ~TRc6() { zeromem(&key_, sizeof key_); }
    TRc6(const TRc6&) = delete;
    TRc6& operator=(const TRc6&) = delete;

    bool Ok() const { return ok_; }
    bool Encrypt(const unsigned char* in, unsigned char* out) { return rc6_ecb_encrypt(in, out, &key_) == CRYPT_OK; }

private:
    symmetric_key key_{};
    bool ok_ = false;
};

// Whole blocks in CBC mode through LibTomCrypt's own chaining.
bool CbcBlocks(std::string_view key, const TBlock& iv, const unsigned char* in, unsigned char* out, std::size_t length,
               bool encrypt)
{
    // Returning early on zero length lets inputs shorter than one block skip the cipher table and
    // go straight to the tail.
    if (length == 0)
        return true;
    // A negative index means RC6 could not be put in LibTomCrypt's cipher table, so no chaining is
    // possible.
    const int cipher = register_cipher(&rc6_desc);
    if (cipher < 0)
        return false;
    symmetric_CBC cbc{};
    bool ok = cbc_start(cipher, iv.data(), Bytes(key), static_cast<int>(key.size()), 0, &cbc) == CRYPT_OK;
    if (ok) {
        const auto n = static_cast<unsigned long>(length);
        // `length` must be a whole number of blocks; Transform passes only the block-aligned
        // prefix.
        ok = (encrypt ? cbc_encrypt(in, out, n, &cbc) : cbc_decrypt(in, out, n, &cbc)) == CRYPT_OK;
        cbc_done(&cbc);
    }
    // The CBC state holds its own key schedule and chaining value, so it is wiped whether or not
    // the start succeeded.
    zeromem(&cbc, sizeof cbc);
    return ok;
}

// Both directions share everything but the chaining direction; the tail's key stream is always an encryption
// of the last cipher block, which is in `ciphertext` either way.
void Transform(std::string_view source, std::string& destination, std::string_view passPhrase, bool encrypt)
{
    destination.clear();
    const std::string key = CollectionKey(passPhrase);
    TRc6 rc6(key);
    TBlock iv{};
    // The initial value is RC6 of 16 zero bytes, made in place; a refused key leaves `destination`
    // empty.
    if (!rc6.Ok() || !rc6.Encrypt(iv.data(), iv.data()))
        return;

    std::string out(source.size(), '\0');
    // For 37 bytes, whole = 37 - 37 % 16 = 32: two blocks are chained and 5 bytes form the tail.
    const std::size_t whole = source.size() - source.size() % CollectionBlockSize;
    if (!CbcBlocks(key, iv, Bytes(source), Bytes(out), whole, encrypt))
        return;

    if (whole < source.size()) {
        const std::string_view ciphertext = encrypt ? std::string_view(out) : source;
        // With no whole block, for example a 10-byte source, the key stream is RC6 of the initial
        // value, that is RC6(RC6(0)).
        TBlock stream = iv;
        if (whole > 0) {
            const auto* last = Bytes(ciphertext) + whole - CollectionBlockSize;
            std::copy(last, last + CollectionBlockSize, stream.begin());
        }
        if (!rc6.Encrypt(stream.data(), stream.data()))
            return;
        for (std::size_t i = whole; i < source.size(); ++i)
            out[i] = static_cast<char>(static_cast<unsigned char>(source[i]) ^ stream[i - whole]);
    }
    // `destination` is written only here, so every early return above leaves it empty, and an
    // empty source yields an empty result.
    destination = std::move(out);
}

} // namespace

std::string DigestHex(std::string_view stream)
{
    hash_state md;
    std::array<unsigned char, 20> digest{};
    rmd160_init(&md);
    rmd160_process(&md, Bytes(stream), static_cast<unsigned long>(stream.size()));
    rmd160_done(&md, digest.data());

    std::string hex;
    hex.reserve(2 * digest.size());
    // High nibble first, so a byte 0x3A becomes "3A" and the 20-byte digest becomes 40 characters.
    for (unsigned char b : digest) {
        hex.push_back(HexDigits[b >> 4]);
        hex.push_back(HexDigits[b & 0x0F]);
    }
    return hex;
}

std::string CollectionKey(std::string_view passPhrase)
{
    hash_state md;
    // Sized to the 20-byte SHA-1 digest beforehand so sha1_done can write straight into the
    // string.
    std::string key(CollectionKeySize, '\0');
    sha1_init(&md);
    sha1_process(&md, Bytes(passPhrase), static_cast<unsigned long>(passPhrase.size()));
    sha1_done(&md, Bytes(key));
    // The hash state still holds pass-phrase material and is wiped before it goes out of scope.
    zeromem(&md, sizeof md);
    return key;
}

std::string Rc6EncryptBlock(std::string_view key, std::string_view block)
{
    TRc6 rc6(key);
    std::string out(CollectionBlockSize, '\0');
    // An empty string stands for failure: the block must be exactly 16 bytes and the key must be
    // accepted.
    if (block.size() != CollectionBlockSize || !rc6.Ok() || !rc6.Encrypt(Bytes(block), Bytes(out)))
        return {};
    return out;
}

void EncipherStream(std::string_view source, std::string& destination, std::string_view passPhrase)
{
    Transform(source, destination, passPhrase, true);
}

void DecipherStream(std::string_view source, std::string& destination, std::string_view passPhrase)
{
    Transform(source, destination, passPhrase, false);
}

} // namespace quillon
