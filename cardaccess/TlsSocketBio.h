// The socket under a TLS connection of the reader service and its client, in place of OpenSSL's own: it
// writes with MSG_NOSIGNAL (a peer that has gone must give an error, not SIGPIPE, whatever the host program
// does with signals), and each read either waits like the plain protocol's blocking receive (the socket's
// time-outs apply) or takes only what is there, so TLS costs the same system calls per frame as plain TCP.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>

namespace quillon::tlsbio {

struct TState
{
    int Socket = -1;
    /// Reads and writes return at once instead of waiting (handshakes under a deadline, piece reads).
    bool DontWait = false;
};

inline bool Retryable(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

inline int Write(BIO* bio, const char* data, int length)
{
    auto* state = static_cast<TState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t sent =
        ::send(state->Socket, data, static_cast<size_t>(length), MSG_NOSIGNAL | (state->DontWait ? MSG_DONTWAIT : 0));
    if (sent < 0 && Retryable(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

inline int Read(BIO* bio, char* target, int room)
{
    auto* state = static_cast<TState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(state->Socket, target, static_cast<size_t>(room), state->DontWait ? MSG_DONTWAIT : 0);
    if (got < 0 && Retryable(errno))
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

inline long Control(BIO* bio, int command, long, void* pointer)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD: {
        const int socket = static_cast<TState*>(BIO_get_data(bio))->Socket;
        if (pointer != nullptr)
            *static_cast<int*>(pointer) = socket;
        return socket;
    }
    default:
        return 0;
    }
}

inline int Destroy(BIO* bio)
{
    delete static_cast<TState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

inline const BIO_METHOD* Method()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quillon socket");
        BIO_meth_set_write(made, Write);
        BIO_meth_set_read(made, Read);
        BIO_meth_set_ctrl(made, Control);
        BIO_meth_set_destroy(made, Destroy);
        return made;
    }();
    return method;
}

/// Puts `socket` under `ssl` for reading and writing; false when OpenSSL is out of memory.
inline bool Attach(SSL* ssl, int socket)
{
    BIO* bio = BIO_new(Method());
    if (bio == nullptr)
        return false;
    BIO_set_data(bio, new TState{socket, false});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

/// Whether the next reads and writes of `ssl` wait (false) or return at once (true).
inline void SetDontWait(SSL* ssl, bool dontWait)
{
    static_cast<TState*>(BIO_get_data(SSL_get_rbio(ssl)))->DontWait = dontWait;
}

/// Bytes that OpenSSL has already taken from the socket and not handed out: a poll of the socket cannot see them.
inline bool Buffered(const SSL* ssl)
{
    return SSL_has_pending(ssl) == 1;
}

} // namespace quillon::tlsbio
