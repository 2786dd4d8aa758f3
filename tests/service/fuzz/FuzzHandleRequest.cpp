// libFuzzer target: any request payload through the daemon's dispatcher on a fake card layer.
// Every input must get a reply that starts with a 4-byte result field, and nothing may read or
// write outside its buffers (run under ASan and UBSan).
#include "DMUnit.h"
#include "FakePcsc.h"
#include "WireCodec.h"
#include "WireMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quillon::test::TFakePcsc pcsc;
    // Live handles of this connection for the fuzzer to find: the first context and the first card the fake hands
    // out, obtained through the dispatcher, which serves no other handle.
    quillon::TDunmeres dunmeres(pcsc);
    dunmeres.HandleRequest(quillon::Encode(quillon::TEstablishContextRequest{quillon::pcsc::SCOPE_USER}));
    dunmeres.HandleRequest(quillon::Encode(quillon::TConnectRequest{
        quillon::test::TFakePcsc::FIRST_CONTEXT, "Fake Reader 0", quillon::pcsc::SHARE_EXCLUSIVE, 3}));
    const std::string reply = dunmeres.HandleRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view rest = reply;
    if (quillon::TakeField(rest).size() != 4)
        std::abort();
    return 0;
}
