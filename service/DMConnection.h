// The daemon's connection: one accepted client, plain or TLS, and the helpers that the connection loop and the
// server share for their log lines. Internal to the daemon.
#pragma once

#include "TlsServer.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

/// A connection log line: "COUNT DATE TIME WHAT: PEER".
std::string FormatLine(int32_t count, const std::string& what, const std::string& peer);

// One accepted connection, plain or TLS: the connection loop reads and writes through it alone, so the frames
// are the same bytes either way, and so are the waits: a blocking receive under the idle limit for the start
// of a request, reads of what is there for the rest of it.
class TDMConnection
{
public:
    TDMConnection(int socket, TSslPtr ssl) : Socket(socket), Ssl(std::move(ssl)) {}
    ~TDMConnection();
    TDMConnection(const TDMConnection&) = delete;
    TDMConnection& operator=(const TDMConnection&) = delete;

    /// Bytes already there, at once: > 0 bytes, 0 closed, -1 with errno EAGAIN when nothing has arrived.
    ssize_t ReceiveNow(char* target, size_t room) { return Receive(target, room, true); }

    /// The start of the next request, waiting up to the idle limit: > 0 bytes, else the connection is over.
    ssize_t ReceiveWaiting(char* target, size_t room) { return Receive(target, room, false); }

    /// Decrypted bytes waiting inside the TLS layer, which a poll of the socket cannot see.
    bool Buffered() const;

    /// The whole of `bytes`, or false with `reason` set; a client that reads nothing fails it after the idle limit.
    bool SendAll(std::string_view bytes, std::string& reason);

    /// SHA-256 of the client's certificate in hex; empty without TLS or without a client certificate.
    std::string CertificateDigest() const;

    const int Socket;

private:
    ssize_t Receive(char* target, size_t room, bool dontWait)
    {
        if (!Ssl)
            return ::recv(Socket, target, room, dontWait ? MSG_DONTWAIT : 0);
        return ReceiveTls(target, room, dontWait);
    }
    ssize_t ReceiveTls(char* target, size_t room, bool dontWait);

    TSslPtr Ssl;
};

} // namespace quillon
