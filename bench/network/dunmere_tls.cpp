// What TLS costs on top of the plain protocol through the daemon on loopback, with a card layer that answers at
// once so that only the transport is measured: one APDU on an open connection, and one new connection (TCP,
// the handshake with a client certificate, one keep-alive) per iteration. Run through dunmere_tls.sh, which
// alternates the variants and prints medians, unpinned and pinned to one CPU.
#include "DMUnit.h"
#include "FakePcsc.h"
#include "TestPki.h"
#include "lib_RemoteReader.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>
#include <string>

namespace {

using namespace quillon;

enum TTransport : int64_t
{
    Plain = 0,
    Tls = 1,
};

const test::TTestPki& Pki()
{
    static const test::TTestPki pki;
    return pki;
}

// One daemon per transport for the whole run, as a service would be.
class TDaemon
{
public:
    explicit TDaemon(bool tls)
    {
        std::signal(SIGPIPE, SIG_IGN);
        Pcsc.ResponseData.assign(32, 0xA5);
        TDMSettings settings;
        settings.ListenAddress = "127.0.0.1";
        settings.Port = 0;
        if (tls) {
            settings.Tls.Certificate = Pki().Service.Cert;
            settings.Tls.Key = Pki().Service.Key;
            settings.Tls.ClientCA = Pki().CaFile;
        }
        Server = std::make_unique<TDM>(Pcsc, settings);
        Server->Activate(Error);
    }

    std::unique_ptr<TRemoteReaders> Client(bool tls) const
    {
        TRemoteReaderOptions options;
        if (tls) {
            options.Tls.Enabled = true;
            options.Tls.CaFile = Pki().CaFile;
            options.Tls.CertFile = Pki().Client.Cert;
            options.Tls.KeyFile = Pki().Client.Key;
        }
        return std::make_unique<TRemoteReaders>("127.0.0.1", std::to_string(Server->LocalPort()), options);
    }

    test::TFakePcsc Pcsc;
    std::unique_ptr<TDM> Server;
    std::string Error;
};

TDaemon& Daemon(bool tls)
{
    static TDaemon plain(false);
    static TDaemon secured(true);
    return tls ? secured : plain;
}

void BM_ApduThroughDaemon(benchmark::State& state)
{
    const bool tls = state.range(0) == Tls;
    TDaemon& daemon = Daemon(tls);
    if (!daemon.Error.empty()) {
        state.SkipWithError(daemon.Error.c_str());
        return;
    }
    auto client = daemon.Client(tls);
    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    if (client->EstablishContext(pcsc::SCOPE_USER, context) != 0 ||
        client->Connect(context, "Fake Reader 0", pcsc::SHARE_SHARED, 3, card, protocol) != 0) {
        state.SkipWithError(client->LastError().c_str());
        return;
    }
    // SELECT by AID: a typical short command.
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
    uint8_t response[258];
    for (auto _ : state) {
        uint32_t length = sizeof response;
        if (client->Transmit(card, protocol, select, sizeof select, response, length) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    client->Disconnect(card, pcsc::LEAVE_CARD);
    client->ReleaseContext(context);
}

void BM_NewConnection(benchmark::State& state)
{
    const bool tls = state.range(0) == Tls;
    TDaemon& daemon = Daemon(tls);
    if (!daemon.Error.empty()) {
        state.SkipWithError(daemon.Error.c_str());
        return;
    }
    for (auto _ : state) {
        auto client = daemon.Client(tls);
        if (!client->Exchange({})) {
            state.SkipWithError(client->LastError().c_str());
            break;
        }
    }
}

BENCHMARK(BM_ApduThroughDaemon)->ArgName("tls")->Arg(Plain)->Arg(Tls)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnection)->ArgName("tls")->Arg(Plain)->Arg(Tls)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
