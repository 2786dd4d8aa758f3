// Certificates and keys made when a test runs (none is kept in the repository): a CA, a service certificate for
// localhost, 127.0.0.1 and ::1, and client certificates good, expired and from another CA, as PEM files in a
// temporary folder that goes with the object.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillon::test {

class TTestPki
{
public:
    /// Paths of one certificate and its key.
    struct TIdentity
    {
        std::string Cert;
        std::string Key;
    };

    TTestPki()
    {
        // mkdtemp fills in the trailing six X characters in place, so the pattern lives in a
        // writable string, and Dir is set from it only after the call succeeds.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-pki-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        Dir = pattern;

        // The CA is self-signed: with a null issuer and issuer key, MakeCert takes the issuer name
        // from the CA itself and signs with caKey. fromDays 0 and toDays 30 make it valid from a
        // minute ago until 30 days from now.
        const TKey caKey = NewKey();
        const TCert ca = MakeCert("Quillon Test CA", caKey.get(), nullptr, nullptr, true, "", 0, 30);
        CaFile = WriteCert("ca.pem", ca.get());
        // A second, unrelated root. Its only use is to sign ForeignClient, so that one client
        // chains to a root other than the one in CaFile.
        const TKey otherCaKey = NewKey();
        const TCert otherCa = MakeCert("Other Test CA", otherCaKey.get(), nullptr, nullptr, true, "", 0, 30);
        OtherCaFile = WriteCert("other-ca.pem", otherCa.get());

        // The alternative names use OpenSSL's configuration syntax; in "IP:::1" the address after
        // the "IP:" prefix is the IPv6 loopback. WrongName comes from the right CA but names no
        // local host.
        Service = Issue("service", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", ca.get(), caKey.get(), 0, 30);
        WrongName = Issue("wrong-name", "elsewhere.example", "DNS:elsewhere.example", ca.get(), caKey.get(), 0, 30);
        // Client certificates pass an empty altNames, so they carry no subject alternative name
        // extension at all.
        Client = Issue("client", "bench 7", "", ca.get(), caKey.get(), 0, 30);
        OtherClient = Issue("other-client", "bench 8", "", ca.get(), caKey.get(), 0, 30);
        ForeignClient = Issue("foreign-client", "stranger", "", otherCa.get(), otherCaKey.get(), 0, 30);
        // With -30 and -1, notBefore falls 30 days and a minute in the past and notAfter exactly
        // one day in the past, so the chain is sound but the date check fails.
        ExpiredClient = Issue("expired-client", "old bench", "", ca.get(), caKey.get(), -30, -1);
    }
    ~TTestPki()
    {
        // The error_code overload keeps remove_all from throwing inside a destructor; a folder
        // already gone is simply ignored.
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    TTestPki(const TTestPki&) = delete;
    TTestPki& operator=(const TTestPki&) = delete;

    std::filesystem::path Dir;
    std::string CaFile;
    std::string OtherCaFile;
    TIdentity Service;
    TIdentity WrongName;
    TIdentity Client;
    /// A second admitted client, from the same CA.
    TIdentity OtherClient;
    TIdentity ForeignClient;
    TIdentity ExpiredClient;

private:
    struct TKeyFree
    {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct TCertFree
    {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
    using TCert = std::unique_ptr<X509, TCertFree>;

    static TKey NewKey()
    {
        // P-256: quick to make, and what a small CA would use.
        TKey key(EVP_EC_gen("P-256"));
        // EVP_EC_gen returns null on failure, and a null key would crash the later X509_set_pubkey
        // and signing calls.
        if (!key)
            throw std::runtime_error("key generation failed");
        return key;
    }

    static void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX context;
        // The context names the issuer and the subject. The "hash" subject key identifier is
        // computed from the subject's public key, so MakeCert must set the key before it adds that
        // extension.
        X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr)
            throw std::runtime_error("bad certificate extension");
        // X509_add_ext stores its own copy of the extension, so the local one is freed at once;
        // the -1 appends it after the existing ones.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // Signed by `issuer`/`issuerKey`, or by itself when they are null; valid from `fromDays` to `toDays` from now.
    static TCert MakeCert(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                          const std::string& altNames, long fromDays, long toDays)
    {
        // A function-local static, shared by every TTestPki in the process. Each certificate takes
        // the next number starting at 1, so no two certificates from one issuer repeat a serial.
        static long serial = 1;
        TCert cert(X509_new());
        // X.509 version numbers are zero-based, so 2 selects v3, which the extensions require.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
        // Every certificate is backdated by 60 seconds so that one made now is already valid when
        // a peer checks it in the same second. For example, fromDays 0 gives now minus 60 s.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400 - 60);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
        X509_set_pubkey(cert.get(), key);
        X509_NAME* subject = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1, -1,
                                   0);
        // When issuer is null the certificate is its own signer, so its issuer name equals its
        // subject name and the extension context points at itself.
        X509* signer = issuer != nullptr ? issuer : cert.get();
        X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
        // Leaf certificates carry an explicit CA:FALSE, so none of them can act as an issuer for
        // another certificate. Only CAs also get the key usage that allows signing certificates.
        AddExtension(cert.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        if (isCa)
            AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!altNames.empty())
            AddExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
        // X509_sign returns the signature size, or 0 on failure. When issuerKey is null, the
        // certificate is signed with its own key.
        if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
            throw std::runtime_error("signing failed");
        return cert;
    }

    // Each identity gets its own fresh P-256 key. It writes `file`.pem and `file`.key into Dir and
    // returns both paths in that order.
    TIdentity Issue(const std::string& file, const char* name, const std::string& altNames, X509* issuer,
                    EVP_PKEY* issuerKey, long fromDays, long toDays)
    {
        const TKey key = NewKey();
        const TCert cert = MakeCert(name, key.get(), issuer, issuerKey, false, altNames, fromDays, toDays);
        return {WriteCert(file + ".pem", cert.get()), WriteKey(file + ".key", key.get())};
    }

    std::string WriteCert(const std::string& name, X509* cert) const
    {
        const std::string path = (Dir / name).string();
        // A plain fopen creates the file with the process umask; only keys get the stricter mode
        // below.
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr || PEM_write_X509(file, cert) != 1)
            throw std::runtime_error("cannot write " + path);
        std::fclose(file);
        return path;
    }

    // Keys are private to their owner from the start, as the daemon demands.
    std::string WriteKey(const std::string& name, EVP_PKEY* key) const
    {
        const std::string path = (Dir / name).string();
        // The mode 0600 is applied as the file is created, so the key is never readable by others,
        // even for a moment. O_TRUNC overwrites an old file, and O_CLOEXEC keeps the descriptor
        // out of any child process.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
        // The null cipher and password arguments write the key in plain PEM, with no passphrase.
        if (file == nullptr || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw std::runtime_error("cannot write " + path);
        // fclose also closes the descriptor that fdopen took over.
        std::fclose(file);
        return path;
    }
};

} // namespace quillon::test
