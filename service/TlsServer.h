// The daemon's TLS layer: a TLS 1.3 server context from PEM files and the handshake of one accepted
// connection under a deadline, so that a silent or plain-text client cannot hold a worker.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quillon {

/// Where the daemon's certificate, key and (optionally) the client CA bundle are.
struct TDMTlsSettings
{
    /// PEM certificate (chain) of the service; empty: no TLS.
    std::string Certificate;
    /// PEM private key of the certificate.
    std::string Key;
    /// PEM bundle of the CA whose client certificates are admitted; empty: no client certificate asked for.
    std::string ClientCA;

    bool Enabled() const { return !Certificate.empty(); }
};

/// One SSL object per connection; frees it on destruction.
struct TSslDeleter
{
    void operator()(SSL* ssl) const;
};
using TSslPtr = std::unique_ptr<SSL, TSslDeleter>;

/// A loaded server context, shared read-only by every worker.
class TTlsServer
{
public:
    ~TTlsServer();
    TTlsServer(const TTlsServer&) = delete;
    TTlsServer& operator=(const TTlsServer&) = delete;

    /// Loads the certificate, the key (and that they belong together) and the client CA bundle.
    /// Null with `error` set when any of them cannot be used.
    static std::unique_ptr<TTlsServer> Load(const TDMTlsSettings& settings, std::string& error);

    /// Runs the server side of the handshake on the blocking `socket`, within `limitMs` and until
    /// `stopEvent` becomes readable. Null with `reason` set ("no handshake within 5 s", "plain text on a TLS
    /// port", "client certificate: certificate has expired", ...) when the client is not admitted.
    TSslPtr Accept(int socket, int limitMs, int stopEvent, std::string& reason) const;

    bool ClientCertificateRequired() const { return RequireClient; }

private:
    TTlsServer() = default;
    SSL_CTX* Context = nullptr;
    bool RequireClient = false;
};

/// The last queued OpenSSL error as text ("no certificate or crl found"), the queue cleared; `fallback` when empty.
std::string TlsErrorText(const char* fallback);

} // namespace quillon
