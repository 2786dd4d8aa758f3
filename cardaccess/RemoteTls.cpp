// The remote reader client's TLS, on OpenSSL: context, handshake, reads and writes with time limits, and the
// sorting of OpenSSL's errors into the reasons a user can act on.
#include "RemoteTls.h"

#include "TlsSocketBio.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace quillon {
namespace {

// Writes a time limit in whole seconds when it divides evenly, else in milliseconds: 5000 gives "5
// s", 2500 gives "2500 ms".
std::string DurationText(uint32_t ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The last queued OpenSSL reason ("tlsv1 alert unknown ca"); the queue is cleared.
std::string OpenSslReason(unsigned long& code)
{
    // The code is handed back so callers can sort failures by ERR_GET_REASON. The queue is cleared
    // so that the next SSL_get_error or OpenSslReason on this thread sees only new errors. With
    // nothing queued, `code` is 0 and the text is empty.
    code = ERR_peek_last_error();
    ERR_clear_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? text : "";
}

// True only when `socket` is ready for `events` before the deadline. The time left is worked out
// again on each pass, so a poll cut short by a signal (EINTR) resumes with what remains rather
// than the full limit. A deadline already passed polls with 0, a single check that does not block.
// Any other poll error returns false, the same as a time-out.
bool WaitFor(int socket, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// Recognises a dotted IPv4 address or an IPv6 literal. The scratch buffer holds 16 bytes, the size
// of an IPv6 address, and its contents are not used. A bracketed form such as "[::1]" is not a
// literal here.
bool IsAddressLiteral(const std::string& host)
{
    unsigned char scratch[16];
    return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// What the service's alert after the client's side of the handshake says about this client's certificate.
bool IsClientCertificateAlert(int reason)
{
    // Each listed alert reason counts as the service turning this client's certificate down. Any
    // other reason, 0 included, gives false.
    switch (reason) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
        return true;
    default:
        return false;
    }
}

// The TLS 1.3 certificate-required alert means no certificate was sent, so it gets its own words.
// Every other alert is reported with OpenSSL's text in `detail`.
void ClientCertificateRefused(unsigned long code, const std::string& detail, TTlsFailure& failure, std::string& reason)
{
    failure = TTlsFailure::ClientCertificateRefused;
    reason = ERR_GET_REASON(code) == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED
                 ? "the service requires a client certificate"
                 : "the service refused the client certificate (" + detail + ")";
}

} // namespace

// Each enumerator has a fixed text. Other falls out of the switch to the generic "TLS failure".
const char* TlsFailureText(TTlsFailure failure)
{
    switch (failure) {
    case TTlsFailure::None:
        return "";
    case TTlsFailure::ClientFiles:
        return "TLS files unusable";
    case TTlsFailure::NotTrusted:
        return "certificate not trusted";
    case TTlsFailure::HostMismatch:
        return "host name mismatch";
    case TTlsFailure::ClientCertificateRefused:
        return "client certificate refused";
    case TTlsFailure::PlainService:
        return "plain service on a TLS address";
    case TTlsFailure::Other:
        break;
    }
    return "TLS failure";
}

void TSslFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

// Also runs when Create gives up part way, because its unique_ptr owns the object; Context may
// then still be null.
TRemoteTls::~TRemoteTls()
{
    SSL_CTX_free(Context);
}

std::unique_ptr<TRemoteTls> TRemoteTls::Create(const TRemoteTlsOptions& options, std::string& reason)
{
    // The object is owned from the start, so each early return below frees it, and any context
    // made so far, through the destructor.
    std::unique_ptr<TRemoteTls> tls(new TRemoteTls);
    // Starts with an empty queue so that OpenSslReason reports a reason from these calls, not one
    // left behind by earlier work on this thread.
    ERR_clear_error();
    unsigned long code = 0;
    tls->Context = SSL_CTX_new(TLS_client_method());
    SSL_CTX* context = tls->Context;
    if (context == nullptr) {
        reason = "TLS: " + OpenSslReason(code);
        return nullptr;
    }
    // Minimum and maximum are both TLS 1.3, so a service that offers only older versions fails the
    // handshake.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // Without a callback, SSL_VERIFY_PEER makes the handshake fail when the service's certificate
    // does not verify. Connect then reads the cause from SSL_get_verify_result.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A whole record in one receive, as a plain reply is: without it every record costs two.
    SSL_CTX_set_read_ahead(context, 1);
    // An empty CaFile uses OpenSSL's default verify paths. Otherwise only the named PEM bundle is
    // loaded, with no CA directory.
    const bool trusted = options.CaFile.empty()
                             ? SSL_CTX_set_default_verify_paths(context) == 1
                             : SSL_CTX_load_verify_locations(context, options.CaFile.c_str(), nullptr) == 1;
    if (!trusted) {
        reason = "CA file " + options.CaFile + ": " + OpenSslReason(code);
        return nullptr;
    }
    // Certificate and key go together: if only one of them is given, this is refused before any
    // file is read.
    if (options.CertFile.empty() != options.KeyFile.empty()) {
        reason = "a client certificate needs its key, and a key its certificate";
        return nullptr;
    }
    if (!options.CertFile.empty()) {
        // The chain file may hold intermediate certificates after the client's own, and these are
        // sent with it.
        if (SSL_CTX_use_certificate_chain_file(context, options.CertFile.c_str()) != 1) {
            reason = "client certificate " + options.CertFile + ": " + OpenSslReason(code);
            return nullptr;
        }
        // The key is read as PEM only. The certificate was loaded first, so OpenSSL can compare
        // the key with it here; a X509_R_KEY_VALUES_MISMATCH is reported as a key that does not
        // belong to the certificate.
        if (SSL_CTX_use_PrivateKey_file(context, options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            const std::string detail = OpenSslReason(code);
            reason = "client key " + options.KeyFile +
                     (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ? " does not belong to " + options.CertFile
                                                                         : ": " + detail);
            return nullptr;
        }
        // Checks the key against the certificate once more. OpenSSL's text is dropped and the
        // queue cleared, because the message only says that the two do not match.
        if (SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            reason = "client key " + options.KeyFile + " does not belong to " + options.CertFile;
            return nullptr;
        }
    }
    return tls;
}

TSslSession TRemoteTls::Connect(int socket, const std::string& host, uint32_t timeoutMs, TTlsFailure& failure,
                                std::string& reason) const
{
    // Starts as Other, so every return that does not set it reports Other; only a completed
    // handshake sets None.
    failure = TTlsFailure::Other;
    ERR_clear_error();
    // The session takes its verify mode, trust and client certificate from Context. If SSL_new
    // fails or tlsbio::Attach cannot join the session to the socket, the result is "cannot start
    // TLS".
    TSslSession ssl(SSL_new(Context));
    if (!ssl || !tlsbio::Attach(ssl.get(), socket)) {
        unsigned long code = 0;
        reason = "cannot start TLS: " + OpenSslReason(code);
        return nullptr;
    }
    // The certificate must be made out to the name (or address) the user gave, not merely be signed by the CA.
    if (IsAddressLiteral(host)) {
        // For an address literal, the certificate must carry that IP address. No server name is
        // sent, since that extension carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        // The server name tells the service which name is wanted. SSL_set1_host makes verification
        // demand that name, and a mismatch shows as X509_V_ERR_HOSTNAME_MISMATCH below.
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }

    // One deadline covers the whole handshake, however many round trips it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // SSL_connect is driven step by step: each WANT_READ or WANT_WRITE below is waited for under
    // the deadline. The setting is turned back off on success, before the session is handed out.
    tlsbio::SetDontWait(ssl.get(), true);
    for (;;) {
        const int done = SSL_connect(ssl.get());
        if (done == 1) {
            failure = TTlsFailure::None;
            tlsbio::SetDontWait(ssl.get(), false);
            return ssl;
        }
        const int error = SSL_get_error(ssl.get(), done);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // Waits in the direction OpenSSL asks for. If the deadline passes, `failure` stays
            // Other.
            if (!WaitFor(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                ERR_clear_error();
                reason = "no TLS handshake within " + DurationText(timeoutMs);
                return nullptr;
            }
            continue;
        }
        // Checked from most to least specific. The verify result comes first because it names the
        // certificate's exact problem. Next come the service's alerts about this client's
        // certificate, then the signs of a peer that does not speak TLS, and last a bare
        // system-call failure. For example, a plain service that answers with its own bytes is
        // read as a record with a wrong version, giving PlainService.
        const long verified = SSL_get_verify_result(ssl.get());
        unsigned long code = 0;
        const std::string detail = OpenSslReason(code);
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            failure = TTlsFailure::HostMismatch;
            reason = "the service's certificate is not made out to " + host;
        } else if (verified != X509_V_OK) {
            failure = TTlsFailure::NotTrusted;
            reason = std::string("the service's certificate is not trusted (") +
                     X509_verify_cert_error_string(verified) + ")";
        } else if (code != 0 && IsClientCertificateAlert(ERR_GET_REASON(code))) {
            ClientCertificateRefused(code, detail, failure, reason);
        } else if (code != 0 && (ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER ||
                                 ERR_GET_REASON(code) == SSL_R_PACKET_LENGTH_TOO_LONG ||
                                 ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            failure = TTlsFailure::PlainService;
            // An early EOF can also come from a service that drops clients by their address, so
            // this text names both causes.
            reason = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                         ? "the service closed the connection at the TLS handshake (a plain service on a TLS "
                           "address, or one that does not admit this client's address)"
                         : "the service does not speak TLS (a plain service on a TLS address)";
        } else if (error == SSL_ERROR_SYSCALL) {
            // A plain service resets the connection as soon as it reads the handshake as a frame length.
            failure = TTlsFailure::PlainService;
            // Without a queued reason, a reset or closed socket during the handshake is taken as a
            // plain service or a refused address.
            reason = "the service closed the connection at the TLS handshake (a plain service on a TLS address, "
                     "or one that does not admit this client's address)";
        } else {
            // Anything else stays Other and carries OpenSSL's text, or "unknown reason" when none
            // was queued.
            reason = "TLS handshake failed (" + (detail.empty() ? std::string("unknown reason") : detail) + ")";
        }
        return nullptr;
    }
}

ssize_t TlsReceive(SSL* ssl, char* target, size_t room, uint32_t timeoutMs, bool first, TTlsFailure& failure,
                   std::string& reason)
{
    // The deadline bounds only the wait for a further piece. Bytes OpenSSL already holds
    // (tlsbio::Buffered, filled by read-ahead) are read without polling, since the socket would
    // not become readable for them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The start of a reply is a blocking read under the socket's own time-out, as on a plain connection;
        // a further piece is waited for here.
        if (!first && !tlsbio::Buffered(ssl) && !WaitFor(SSL_get_fd(ssl), POLLIN, deadline))
            return -1;
        // Only the first piece uses a blocking read. A further piece is read without waiting, so a
        // record that is not yet complete ends in WANT_READ and the loop polls again within the
        // deadline.
        tlsbio::SetDontWait(ssl, !first);
        // The error queue is cleared after every failure (OpenSslReason), so it is empty here.
        const int got = SSL_read(ssl, target, static_cast<int>(std::min<size_t>(room, INT_MAX)));
        if (got > 0)
            return got;
        const int error = SSL_get_error(ssl, got);
        // On the first piece this means the socket's own receive time-out ran out, so -1 is
        // returned. On a further piece it means part of a record is still missing, so the loop
        // waits for the rest.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            if (first)
                return -1;
            continue;
        }
        // A close_notify from the service is an orderly close, reported as 0.
        if (error == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            return 0;
        }
        unsigned long code = 0;
        const std::string detail = OpenSslReason(code);
        // A refused client certificate first shows on a read after Connect has succeeded, so it is
        // sorted here with the same words as in Connect.
        if (code != 0 && IsClientCertificateAlert(ERR_GET_REASON(code))) {
            ClientCertificateRefused(code, detail, failure, reason);
            return -2;
        }
        // A connection closed without close_notify counts as closed (0), whether OpenSSL queued
        // nothing or an unexpected-EOF reason.
        if (error == SSL_ERROR_SYSCALL && (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
            return 0;
        if (code != 0 && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return 0;
        // Any other read failure is Other and returns -2, the same as a refused certificate.
        failure = TTlsFailure::Other;
        reason = "TLS: " + (detail.empty() ? std::string("connection failed") : detail);
        return -2;
    }
}

bool TlsSend(SSL* ssl, std::string_view bytes, std::string& reason)
{
    // Switches back to blocking, because a preceding TlsReceive for a further piece may have left
    // the session set not to wait.
    tlsbio::SetDontWait(ssl, false);
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0)
        return true;
    unsigned long code = 0;
    const std::string detail = OpenSslReason(code);
    // OpenSSL's reason is used when one was queued, else the generic "TLS write failed".
    reason = "connection lost: " + (detail.empty() ? std::string("TLS write failed") : detail);
    return false;
}

} // namespace quillon
