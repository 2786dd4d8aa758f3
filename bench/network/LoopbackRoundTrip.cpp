// The floor of any network reader exchange: round trips of a 4-byte frame over loopback TCP,
// printed as nanoseconds per round trip so a driver script can set it beside the remote runs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

bool ReadAll(int fd, unsigned char* data, size_t size)
{
    while (size > 0) {
        ssize_t got = recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

void NoDelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 5000;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback listener");
        return 2;
    }
    // The echo side is another process, as the daemon is for a runner.
    pid_t echo = fork();
    if (echo == 0) {
        int peer = accept(listener, nullptr, nullptr);
        NoDelay(peer);
        unsigned char frame[4];
        while (ReadAll(peer, frame, sizeof frame))
            if (send(peer, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame))
                break;
        _exit(0);
    }
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("loopback connect");
        return 2;
    }
    NoDelay(client);
    unsigned char frame[4] = {0, 0, 0, 0};
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (send(client, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame) ||
            !ReadAll(client, frame, sizeof frame)) {
            std::fprintf(stderr, "loopback round trip failed\n");
            return 2;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    close(client);
    waitpid(echo, nullptr, 0);
    close(listener);
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / count));
    return 0;
}
