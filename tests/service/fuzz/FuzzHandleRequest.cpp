// libFuzzer target: any request payload through the daemon's dispatcher on a fake card layer.
// Every input must get a reply that starts with a 4-byte result field, and nothing may read or
// write outside its buffers (run under ASan and UBSan).
#include "DMUnit.h"
#include "FakePcsc.h"
#include "WireCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quillon::test::TFakePcsc pcsc;
    // Live handles for the fuzzer to find: the first context and the first card the fake hands out.
    uint32_t context = 0;
    uint32_t card = 0;
    uint32_t protocol = 0;
    pcsc.EstablishContext(quillon::pcsc::SCOPE_USER, context);
    pcsc.Connect(context, "Fake Reader 0", quillon::pcsc::SHARE_EXCLUSIVE, 3, card, protocol);

    quillon::TDunmeres dunmeres(pcsc);
    const std::string reply = dunmeres.HandleRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view rest = reply;
    if (quillon::TakeField(rest).size() != 4)
        std::abort();
    return 0;
}
