// Cost of one remote exchange in the client: a TRemoteReaders::Transmit against a stand-in daemon on
// loopback, beside a bare loopback round trip of a frame of the same size to the same server.
#include "TestWireServer.h"
#include "WireMessages.h"
#include "lib_RemoteReader.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using namespace quillon;

const std::string SELECT("\x00\xA4\x04\x00\x00", 5);

std::optional<std::string> AnswerOk(const std::string&)
{
    return EncodeField(Encode(TTransmitReply{0, std::string("\x90\x00", 2)}));
}

test::TTestWireServer& Server()
{
    static test::TTestWireServer server(AnswerOk);
    return server;
}

void BM_LoopbackRoundTrip(benchmark::State& state)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Server().Port());
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TTransmitRequest request;
    request.Card = 0x00010000;
    request.PciProtocol = 2;
    request.Command = SELECT;
    const std::string frame = EncodeField(Encode(request));
    const size_t replySize = AnswerOk("")->size();
    char reply[64];
    for (auto _ : state) {
        ::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL);
        size_t have = 0;
        while (have < replySize) {
            const ssize_t received = ::recv(socket, reply + have, replySize - have, 0);
            if (received <= 0) {
                state.SkipWithError("connection lost");
                break;
            }
            have += static_cast<size_t>(received);
        }
    }
    ::close(socket);
}

void BM_RemoteTransmit(benchmark::State& state)
{
    TRemoteReaders client("127.0.0.1", std::to_string(Server().Port()));
    uint8_t response[258];
    for (auto _ : state) {
        uint32_t length = sizeof response;
        const int32_t result = client.Transmit(0x00010000, 2, reinterpret_cast<const uint8_t*>(SELECT.data()),
                                               static_cast<uint32_t>(SELECT.size()), response, length);
        if (result != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}

// Run with --benchmark_enable_random_interleaving=true so that the repetitions of the two alternate and
// the noise of a shared machine falls on both; compare the medians.
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RemoteTransmit)->UseRealTime()->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
