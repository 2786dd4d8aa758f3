// The floor for quillon-cli's benchmark: the same commands through a bare loop of SCardTransmit on the
// same reader and card, with nothing of ours in between.
//   quillon-bench-bare READER COUNT COMMAND_HEX EXPECTED_SW
// Connects like the runner does (exclusive, T=0 or T=1), sends COMMAND_HEX COUNT times, checks each status
// word and prints the microseconds per command to stderr. Exit status 1 on any failure.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool ParseHex(const std::string& text, std::vector<BYTE>& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2)
            return false;
        bytes.push_back(static_cast<BYTE>(value));
    }
    return true;
}

int Fail(const char* what, LONG rv)
{
    std::fprintf(stderr, "%s: %08lX\n", what, static_cast<unsigned long>(rv));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s READER COUNT COMMAND_HEX EXPECTED_SW\n", argv[0]);
        return 2;
    }
    const std::string reader = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    std::vector<BYTE> command;
    std::vector<BYTE> expected;
    if (count <= 0 || !ParseHex(argv[3], command) || !ParseHex(argv[4], expected) || expected.size() != 2) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }

    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS)
        return Fail("SCardEstablishContext", rv);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                      &protocol);
    if (rv != SCARD_S_SUCCESS)
        return Fail("SCardConnect", rv);
    const SCARD_IO_REQUEST sendPci{protocol, sizeof(SCARD_IO_REQUEST)};

    int status = 0;
    BYTE response[258];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        DWORD length = sizeof response;
        rv = SCardTransmit(card, &sendPci, command.data(), static_cast<DWORD>(command.size()), nullptr, response,
                           &length);
        if (rv != SCARD_S_SUCCESS) {
            status = Fail("SCardTransmit", rv);
            break;
        }
        if (length < 2 || response[length - 2] != expected[0] || response[length - 1] != expected[1]) {
            std::fprintf(stderr, "command %ld: unexpected status word\n", i + 1);
            status = 1;
            break;
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    if (status == 0)
        std::fprintf(stderr, "%.1f us per command\n",
                     std::chrono::duration<double, std::micro>(stop - start).count() / static_cast<double>(count));
    SCardDisconnect(card, SCARD_UNPOWER_CARD);
    SCardReleaseContext(context);
    return status;
}
