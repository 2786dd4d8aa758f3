// Keeps a write to a connection the peer has closed from killing the program: OpenSSL writes to its socket
// without MSG_NOSIGNAL, and a library must not change the process's signal handling for its host.
#pragma once

#include <signal.h>

#include <ctime>

namespace quillon {

/// While it lives, SIGPIPE is blocked on this thread; one raised meanwhile is taken and dropped, so the write
/// fails with EPIPE instead.
class TNoSigPipe
{
public:
    TNoSigPipe()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        WasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &Previous);
    }
    ~TNoSigPipe()
    {
        if (!WasPending) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                sigtimedwait(&pipe, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
    }
    TNoSigPipe(const TNoSigPipe&) = delete;
    TNoSigPipe& operator=(const TNoSigPipe&) = delete;

private:
    sigset_t Previous;
    bool WasPending = false;
};

} // namespace quillon
