// The remote reader client and the daemon under TLS over loopback, with certificates made for the run: who is
// admitted, what each side says when a handshake fails, silent and plain clients, and IPv6.
#include "DMUnit.h"
#include "FakePcsc.h"
#include "TestClient.h"
#include "TestPki.h"
#include "WireCodec.h"
#include "lib_RemoteReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Built once on first use and shared by every test and by the REFUSAL_CASES lambdas; C++ makes
// this function-local static initialisation thread-safe.
const test::TTestPki& Pki()
{
    static const test::TTestPki pki;
    return pki;
}

// The worked example of a state query and its exact reply, as the plain protocol carries them.
const std::string STATE_REQUEST("\x0A\x00\x00\x00SCardState\x04\x00\x00\x00\x00\x00\x01\x00", 22);

// Each test calls Start once before using Server or Client. Server is declared last, so it is
// destroyed first, while Pcsc and the log it writes into still exist.
class TlsLoopbackTest : public ::testing::Test
{
protected:
    void Start(TDMSettings settings)
    {
        // As the daemon runs: a client gone mid-write must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Port 0 lets the operating system pick a free port, which Client reads back through
        // LocalPort.
        settings.Port = 0;
        // Only tests that set their own address, the IPv6 ones, skip this IPv4 loopback default.
        if (settings.ListenAddress.empty())
            settings.ListenAddress = "127.0.0.1";
        Server = std::make_unique<TDM>(Pcsc, settings);
        // The daemon calls this from its own threads, so every access to Log goes through
        // LogMutex.
        Server->OnLog = [this](const std::string& line) {
            std::lock_guard lock(LogMutex);
            Log.push_back(line);
        };
        std::string error;
        ASSERT_TRUE(Server->Activate(error)) << error;
    }

    // Every call in this file keeps the default, so the daemon always gets the run's CA for
    // checking client certificates.
    static TDMSettings TlsSettings(const test::TTestPki::TIdentity& service, bool clientCertificates = true)
    {
        TDMSettings settings;
        settings.Tls.Certificate = service.Cert;
        settings.Tls.Key = service.Key;
        if (clientCertificates)
            settings.Tls.ClientCA = Pki().CaFile;
        return settings;
    }

    // Needs Start first, because the port comes from the running server. The 3 s limits bound how
    // long a refused connection can stall a test.
    std::unique_ptr<TRemoteReaders> Client(const std::string& host, TRemoteTlsOptions tls)
    {
        TRemoteReaderOptions options;
        options.ConnectTimeoutMs = 3000;
        options.ReplyTimeoutMs = 3000;
        options.Tls = std::move(tls);
        return std::make_unique<TRemoteReaders>(host, std::to_string(Server->LocalPort()), options);
    }

    // A null client sends no certificate. The default CA argument is evaluated at each call, so it
    // reads the shared Pki.
    static TRemoteTlsOptions Identity(const test::TTestPki::TIdentity* client, std::string ca = Pki().CaFile)
    {
        TRemoteTlsOptions tls;
        tls.Enabled = true;
        tls.CaFile = std::move(ca);
        if (client != nullptr) {
            tls.CertFile = client->Cert;
            tls.KeyFile = client->Key;
        }
        return tls;
    }

    // The lines of the log so far, once `count` disconnect lines are in (the worker writes them after the
    // client has seen its connection end).
    std::string LogAfterDisconnects(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            {
                std::lock_guard lock(LogMutex);
                size_t disconnects = 0;
                std::string all;
                for (const std::string& line : Log) {
                    // The comparison yields a bool that adds 0 or 1.
                    disconnects += line.find(" Disconnect: ") != std::string::npos;
                    all += line + "\n";
                }
                if (disconnects >= count || std::chrono::steady_clock::now() > deadline)
                    return all;
            }
            // The lock is released at the end of the inner block, so the daemon can log during the
            // sleep.
            std::this_thread::sleep_for(5ms);
        }
    }

    test::TFakePcsc Pcsc;
    std::mutex LogMutex;
    std::vector<std::string> Log;
    std::unique_ptr<TDM> Server;
};

TEST_F(TlsLoopbackTest, CertificateHolderGetsThePlainProtocolsExactRepliesUnderTls)
{
    Start(TlsSettings(Pki().Service));
    // Set before Connect, so the fake reports these four bytes as the card's ATR, which the
    // expected reply ends with.
    Pcsc.Atr = {0x3B, 0x02, 0x14, 0x50};
    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    // The card of the worked example, obtained over this connection: a handle serves only the client that has it.
    auto client = Client("localhost", Identity(&Pki().Client));
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), 0) << client->LastError();
    ASSERT_EQ(client->Connect(context, "Fake Reader 0", pcsc::SHARE_SHARED, 3, card, protocol), 0);
    ASSERT_EQ(card, 0x00010000u);

    const auto reply = client->Exchange(STATE_REQUEST);
    ASSERT_TRUE(reply) << client->LastError();
    // Result 0, state, protocol T=1, the 4-byte ATR: the worked example's reply, byte for byte.
    const std::string expected("\x04\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x06\x00\x00\x00"
                               "\x04\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x3B\x02\x14\x50",
                               32);
    EXPECT_EQ(*reply, expected);
    EXPECT_TRUE(client->Exchange({})) << "the keep-alive is answered under TLS too";
    EXPECT_EQ(client->LastTlsFailure(), TTlsFailure::None);
}

TEST_F(TlsLoopbackTest, LongestCommandAndAnswerTravelWholeUnderTls)
{
    Start(TlsSettings(Pki().Service));
    Pcsc.ResponseData.assign(65536, 0xA5);
    auto client = Client("localhost", Identity(&Pki().Client));
    uint32_t context = 0, card = 0, protocol = 0;
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), 0) << client->LastError();
    ASSERT_EQ(client->Connect(context, "Fake Reader 0", pcsc::SHARE_SHARED, 3, card, protocol), 0);
    // A 3E command of 65,535 data bytes: header, 00, FFFF, then the data; TLS records split it on the way.
    std::vector<uint8_t> command(wire::MAX_EXTENDED_COMMAND - 2, 0x5A);
    command[4] = 0x00;
    command[5] = 0xFF;
    command[6] = 0xFF;
    std::vector<uint8_t> response(wire::MAX_EXTENDED_ANSWER);
    uint32_t responseLength = static_cast<uint32_t>(response.size());
    ASSERT_EQ(client->Transmit(card, protocol, command.data(), static_cast<uint32_t>(command.size()), response.data(),
                               responseLength),
              0)
        << client->LastError();
    EXPECT_EQ(Pcsc.LastCommand, command);
    // The answer is the 65,536 bytes of 0xA5 at 0 to 65535, followed by the fake's status bytes
    // starting at 65536.
    ASSERT_EQ(responseLength, wire::MAX_EXTENDED_ANSWER);
    EXPECT_EQ(response[0], 0xA5);
    EXPECT_EQ(response[65535], 0xA5);
    EXPECT_EQ(response[65536], 0x90);
}

// Under TLS the client is its certificate: another admitted client on the same address cannot take up what a
// dropped connection held, and the holder of the same certificate carries on with it.
TEST_F(TlsLoopbackTest, OnlyTheSameCertificateTakesUpWhatADroppedConnectionHeld)
{
    TDMSettings settings = TlsSettings(Pki().Service);
    // A short idle limit makes the drop happen quickly, and a long grace period keeps the waiting
    // session alive for the rest of the test.
    settings.IdleLimitMs = 300;
    settings.GraceMs = 60000;
    Start(settings);
    auto holder = Client("localhost", Identity(&Pki().Client));
    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(holder->EstablishContext(pcsc::SCOPE_USER, context), 0) << holder->LastError();
    ASSERT_EQ(holder->Connect(context, "Fake Reader 0", pcsc::SHARE_EXCLUSIVE, 3, card, protocol), 0);
    // No keep-alive: the daemon drops the idle connection and keeps its handles waiting.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Waits up to 3 s for both the drop and the parked session; the assert below reports if that
    // never happened.
    while ((Server->ConnectionCount() != 0 || Server->WaitingSessions() != 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Server->WaitingSessions(), 1u);

    // Captures the holder's card and protocol by reference, so the other client presents the very
    // same handle values.
    const auto transmit = [&](TRemoteReaders& client) {
        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        uint8_t response[258];
        uint32_t length = sizeof response;
        return client.Transmit(card, protocol, select, sizeof select, response, length);
    };
    auto other = Client("localhost", Identity(&Pki().OtherClient));
    EXPECT_EQ(transmit(*other), pcsc::E_INVALID_HANDLE);
    // The refused attempt must leave the waiting session in place for its holder.
    EXPECT_EQ(Server->WaitingSessions(), 1u);

    // The holder's first exchange finds its connection dead; the next reconnects and carries on.
    int32_t result = transmit(*holder);
    if (result == pcsc::REMOTE_NO_REPLY)
        result = transmit(*holder);
    EXPECT_EQ(result, pcsc::S_SUCCESS);
    // Taking the session back up removes it from the waiting set.
    EXPECT_EQ(Server->WaitingSessions(), 0u);
}

struct TRefusalCase
{
    const char* Name;
    /// Service identity: the right one, or one made out to another host.
    bool WrongServiceName;
    /// Client identity (null: none) and the CA the client trusts.
    const test::TTestPki::TIdentity* (*ClientIdentity)();
    bool ClientTrustsOtherCa;
    // True starts the daemon with default settings and no service certificate, so a TLS client
    // meets plain text.
    bool PlainService;
    TTlsFailure Failure;
    // ClientReason and ServiceLog are matched as substrings of the client's LastError and of the
    // daemon's log.
    const char* ClientReason;
    const char* ServiceLog;
};

class TlsRefusalTest : public TlsLoopbackTest, public ::testing::WithParamInterface<TRefusalCase>
{
};

TEST_P(TlsRefusalTest, FailsWithItsOwnReasonOnBothSides)
{
    const TRefusalCase& c = GetParam();
    Start(c.PlainService ? TDMSettings{} : TlsSettings(c.WrongServiceName ? Pki().WrongName : Pki().Service));
    const auto* identity = c.ClientIdentity();
    auto client = Client("localhost", Identity(identity, c.ClientTrustsOtherCa ? Pki().OtherCaFile : Pki().CaFile));
    uint32_t context = 0;
    // The refused handshake surfaces as no reply to the first request.
    EXPECT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::REMOTE_NO_REPLY);
    EXPECT_EQ(client->LastTlsFailure(), c.Failure) << client->LastError();
    EXPECT_THAT(client->LastError(), ::testing::HasSubstr(c.ClientReason));
    EXPECT_EQ(Pcsc.OpenContexts(), 0u) << "nothing may run for a client that is not admitted";
    // The daemon writes its reason before the disconnect line, so waiting for one disconnect is
    // enough.
    EXPECT_THAT(LogAfterDisconnects(1), ::testing::HasSubstr(c.ServiceLog));
}

const TRefusalCase REFUSAL_CASES[] = {
    {"NoClientCertificate", false, [] { return static_cast<const test::TTestPki::TIdentity*>(nullptr); }, false, false,
     TTlsFailure::ClientCertificateRefused, "requires a client certificate", "TLS handshake failed ("},
    {"ClientFromAnotherCa", false, [] { return &Pki().ForeignClient; }, false, false,
     TTlsFailure::ClientCertificateRefused, "refused the client certificate",
     "client certificate: unable to get local issuer certificate"},
    {"ExpiredClient", false, [] { return &Pki().ExpiredClient; }, false, false, TTlsFailure::ClientCertificateRefused,
     "refused the client certificate", "client certificate: certificate has expired"},
    {"ServiceNotTrusted", false, [] { return &Pki().Client; }, true, false, TTlsFailure::NotTrusted,
     "certificate is not trusted", "TLS handshake failed ("},
    {"HostNameMismatch", true, [] { return &Pki().Client; }, false, false, TTlsFailure::HostMismatch,
     "not made out to localhost", "TLS handshake failed ("},
    {"TlsClientOnPlainPort", false, [] { return &Pki().Client; }, false, true, TTlsFailure::PlainService,
     "plain service on a TLS address", "Bad request (TLS handshake on a plain port)"},
};

// Test names come from Name, which gtest requires to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, TlsRefusalTest, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& c) { return std::string(c.param.Name); });

TEST_F(TlsLoopbackTest, PlainClientOnTlsPortIsClosedAndLogged)
{
    Start(TlsSettings(Pki().Service));
    test::TTestClient plain(Server->LocalPort());
    ASSERT_TRUE(plain.Connected);
    // A length-prefixed request sent in the clear where a TLS handshake is expected.
    ASSERT_TRUE(plain.Send(EncodeField(STATE_REQUEST)));
    EXPECT_TRUE(plain.ClosedWithin(2000));
    EXPECT_EQ(Pcsc.OpenContexts(), 0u);
    EXPECT_THAT(LogAfterDisconnects(1), ::testing::HasSubstr("TLS handshake failed (plain text on a TLS port)"));
}

TEST_F(TlsLoopbackTest, SilentClientIsDroppedAtTheHandshakeLimitWhileOthersAreServed)
{
    TDMSettings settings = TlsSettings(Pki().Service);
    // The limit and the time check below are both 500 ms. Serving the other client inside that
    // window shows it did not wait for the silent one to be dropped.
    settings.HandshakeLimitMs = 500;
    settings.MaxWorkers = 2;
    Start(settings);
    test::TTestClient silent(Server->LocalPort());
    ASSERT_TRUE(silent.Connected);
    // Taken after the silent connection is open, so the measured time covers only the second
    // client's work.
    const auto start = std::chrono::steady_clock::now();

    auto client = Client("127.0.0.1", Identity(&Pki().Client));
    uint32_t context = 0;
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS) << client->LastError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the silent client held up the other one";

    // The daemon must end the silent connection within 2 s of this point.
    EXPECT_TRUE(silent.ClosedWithin(2000));
    EXPECT_THAT(LogAfterDisconnects(1), ::testing::HasSubstr("TLS handshake failed (no handshake within 500 ms)"));
}

TEST_F(TlsLoopbackTest, Ipv6LoopbackEndToEndUnderTls)
{
    TDMSettings settings = TlsSettings(Pki().Service);
    settings.ListenAddress = "::1";
    std::string error;
    // Restricting admission to ::1 makes this test fail if the client arrived from any other
    // address.
    ASSERT_TRUE(settings.AllowedClients.Parse("::1/128", error)) << error;
    Start(settings);
    // The fake answers with these two bytes, followed by the 90 00 checked below.
    Pcsc.ResponseData = {0x6F, 0x00};
    auto client = Client("::1", Identity(&Pki().Client));
    uint32_t context = 0;
    ASSERT_EQ(client->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS) << client->LastError();
    uint32_t card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(client->Connect(context, "Fake Reader 0", pcsc::SHARE_EXCLUSIVE, 3, card, protocol), 0);
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    uint8_t response[258];
    uint32_t length = sizeof response;
    ASSERT_EQ(client->Transmit(card, protocol, select, sizeof select, response, length), pcsc::S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(response, response + length), (std::vector<uint8_t>{0x6F, 0x00, 0x90, 0x00}));
    // Destroying the client closes its connection, which produces the disconnect line the log wait
    // below needs.
    client.reset();
    EXPECT_THAT(LogAfterDisconnects(1), ::testing::HasSubstr("Connect: ::1"));
}

TEST_F(TlsLoopbackTest, DualStackListenerFiltersIpv4ClientsByTheirIpv4Address)
{
    // Default settings without certificates, so both sides speak the plain protocol, and the
    // clients pass empty TLS options.
    TDMSettings settings;
    settings.ListenAddress = "::";
    std::string error;
    ASSERT_TRUE(settings.AllowedClients.Parse("::1", error)) << error;
    Start(settings);
    auto v6 = Client("::1", {});
    uint32_t context = 0;
    EXPECT_EQ(v6->EstablishContext(pcsc::SCOPE_USER, context), pcsc::S_SUCCESS) << v6->LastError();
    auto v4 = Client("127.0.0.1", {});
    // Only ::1 is admitted, so the IPv4 client on the same listener gets no reply.
    EXPECT_EQ(v4->EstablishContext(pcsc::SCOPE_USER, context), pcsc::REMOTE_NO_REPLY);
    // A count of 0 returns at once, so the Refused line must already be logged by the time
    // EstablishContext gave up; it names the peer in IPv4 form.
    EXPECT_THAT(LogAfterDisconnects(0), ::testing::HasSubstr("Refused: 127.0.0.1"));
}

TEST(TlsFiles, UnusableServiceFilesStopTheStartWithTheFileNamed)
{
    test::TFakePcsc pcsc;
    TDMSettings settings;
    settings.ListenAddress = "127.0.0.1";
    settings.Port = 0;
    settings.Tls.Certificate = Pki().Service.Cert;
    // The service certificate is paired with another identity's key, a pair that does not match.
    settings.Tls.Key = Pki().Client.Key;
    TDM server(pcsc, settings);
    std::string error;
    // The failed start is reported through error rather than by throwing.
    EXPECT_FALSE(server.Activate(error));
    EXPECT_THAT(error, ::testing::HasSubstr("does not belong to"));
}

} // namespace
} // namespace quillon
