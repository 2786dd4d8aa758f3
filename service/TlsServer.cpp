// TLS server context and per-connection handshake of the daemon, on OpenSSL.
#include "TlsServer.h"

#include "TlsSocketBio.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace quillon {
namespace {

// First bytes of every TLS record that opens a handshake: content type, then the major version.
constexpr unsigned char TLS_RECORD_HANDSHAKE = 0x16;
constexpr unsigned char TLS_MAJOR_VERSION = 0x03;

std::string Seconds(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket; false when the deadline passes or the server stops first.
bool WaitFor(int socket, short events, int stopEvent, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd fds[2] = {{socket, events, 0}, {stopEvent, POLLIN, 0}};
        const int ready = ::poll(fds, 2, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

} // namespace

std::string TlsErrorText(const char* fallback)
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fallback;
}

void TSslDeleter::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

TTlsServer::~TTlsServer()
{
    SSL_CTX_free(Context);
}

std::unique_ptr<TTlsServer> TTlsServer::Load(const TDMTlsSettings& settings, std::string& error)
{
    std::unique_ptr<TTlsServer> server(new TTlsServer);
    ERR_clear_error();
    server->Context = SSL_CTX_new(TLS_server_method());
    SSL_CTX* context = server->Context;
    if (context == nullptr) {
        error = "TLS: " + TlsErrorText("cannot create the context");
        return nullptr;
    }
    // Both ends are ours: nothing older than 1.3 needs to be spoken, and 1.3 leaves no weak choices to make.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // Clients open one long-lived connection per session: resumption would only keep secrets in memory.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    // A whole record in one receive, as a plain frame is: without it every record costs two.
    SSL_CTX_set_read_ahead(context, 1);

    if (SSL_CTX_use_certificate_chain_file(context, settings.Certificate.c_str()) != 1) {
        error = "TlsCertificate " + settings.Certificate + ": " + TlsErrorText("cannot be used");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, settings.Key.c_str(), SSL_FILETYPE_PEM) != 1) {
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        error = "TlsKey " + settings.Key +
                (mismatch ? " does not belong to TlsCertificate " + settings.Certificate
                          : ": " + TlsErrorText("cannot be used"));
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        error = "TlsKey " + settings.Key + " does not belong to TlsCertificate " + settings.Certificate;
        ERR_clear_error();
        return nullptr;
    }
    if (!settings.ClientCA.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.ClientCA.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(context, settings.ClientCA.c_str(), nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            error = "TlsClientCA " + settings.ClientCA + ": " + TlsErrorText("no CA certificate in it");
            return nullptr;
        }
        // Tells the client which CA's certificate to present.
        SSL_CTX_set_client_CA_list(context, names);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        server->RequireClient = true;
    }
    return server;
}

TSslPtr TTlsServer::Accept(int socket, int limitMs, int stopEvent, std::string& reason) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // A plain client would otherwise get OpenSSL's parse error for its frame; look at the first bytes so the
    // log can say what happened.
    unsigned char first[2] = {};
    ssize_t peeked = 0;
    for (;;) {
        if (!WaitFor(socket, POLLIN, stopEvent, deadline)) {
            reason = "no handshake within " + Seconds(limitMs);
            return nullptr;
        }
        peeked = ::recv(socket, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (peeked <= 0) {
            reason = "closed before the handshake";
            return nullptr;
        }
        if (first[0] != TLS_RECORD_HANDSHAKE || (peeked > 1 && first[1] != TLS_MAJOR_VERSION)) {
            reason = "plain text on a TLS port";
            return nullptr;
        }
        break;
    }

    TSslPtr ssl(SSL_new(Context));
    if (!ssl || !tlsbio::Attach(ssl.get(), socket)) {
        reason = TlsErrorText("cannot start TLS");
        return nullptr;
    }
    // The handshake runs under its own deadline; the connection afterwards waits as a plain one does.
    tlsbio::SetDontWait(ssl.get(), true);
    ERR_clear_error();
    for (;;) {
        const int done = SSL_accept(ssl.get());
        if (done == 1) {
            tlsbio::SetDontWait(ssl.get(), false);
            return ssl;
        }
        const int error = SSL_get_error(ssl.get(), done);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stopEvent, deadline)) {
                reason = "handshake not complete within " + Seconds(limitMs);
                ERR_clear_error();
                return nullptr;
            }
            continue;
        }
        const long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK) {
            reason = std::string("client certificate: ") + X509_verify_cert_error_string(verified);
            ERR_clear_error();
        } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
            reason = TlsErrorText("closed during the handshake");
        } else {
            reason = TlsErrorText("handshake failed");
        }
        return nullptr;
    }
}

} // namespace quillon
