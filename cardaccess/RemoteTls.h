// TLS under the remote reader client's frames: the client's choice of TLS and files, the handshake with
// the service's certificate and host name checked, and why a TLS connection failed, in words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quillon {

/// How a remote reader client reaches the service: plain TCP, or TLS with these files. A plain struct so
/// that the window can keep it in its settings and the command line fill it from its options.
struct TRemoteTlsOptions
{
    bool Enabled = false;
    /// PEM bundle that the service's certificate must chain to; empty: the system's trust store.
    std::string CaFile;
    /// PEM certificate and key that identify this client, for services that admit certificate holders only.
    std::string CertFile;
    std::string KeyFile;
};

/// Why a TLS connection to the service failed; each has its own text (TlsFailureText).
enum class TTlsFailure
{
    None,
    /// The CA, certificate or key file of this client cannot be used.
    ClientFiles,
    /// The service's certificate does not chain to a trusted CA, has expired, ...
    NotTrusted,
    /// The service's certificate is valid but made out to another host.
    HostMismatch,
    /// The service turned this client's certificate down, or wanted one and got none.
    ClientCertificateRefused,
    /// The address answers without TLS: a plain service.
    PlainService,
    /// No handshake within the limit, or any other TLS failure.
    Other,
};

/// A short, stable name of the failure for a status bar ("certificate not trusted"); empty for None.
const char* TlsFailureText(TTlsFailure failure);

struct TSslFree
{
    void operator()(SSL* ssl) const;
};
using TSslSession = std::unique_ptr<SSL, TSslFree>;

/// The client's TLS context, made once from its options and used for every connection.
class TRemoteTls
{
public:
    ~TRemoteTls();
    TRemoteTls(const TRemoteTls&) = delete;
    TRemoteTls& operator=(const TRemoteTls&) = delete;

    /// Null with `reason` set when a file cannot be used.
    static std::unique_ptr<TRemoteTls> Create(const TRemoteTlsOptions& options, std::string& reason);

    /// The handshake on a connected blocking `socket` for the service named `host`, within
    /// `timeoutMs`. Null with `failure` and `reason` set when it fails.
    TSslSession Connect(int socket, const std::string& host, uint32_t timeoutMs, TTlsFailure& failure,
                        std::string& reason) const;

private:
    TRemoteTls() = default;
    SSL_CTX* Context = nullptr;
};

/// Reads what has arrived: the start of a reply (`first`) waiting as the socket's receive time-out says, a
/// further piece up to `timeoutMs`. > 0 bytes, 0 when the service closed the connection, -1 when nothing came
/// in time, -2 for a failure (`failure` and `reason` set; a refused client certificate shows here, since the
/// service checks it after the client's side of the handshake is done).
ssize_t TlsReceive(SSL* ssl, char* target, size_t room, uint32_t timeoutMs, bool first, TTlsFailure& failure,
                   std::string& reason);
/// Sends all of `bytes` (a blocking send); false with `reason` set otherwise.
bool TlsSend(SSL* ssl, std::string_view bytes, std::string& reason);

} // namespace quillon
