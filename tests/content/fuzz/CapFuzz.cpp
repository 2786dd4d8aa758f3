// Fuzz target for the CAP file reader: the input is read as a JAR of its own, and also laid over a valid CAP file
// built here (bytes XORed in from an offset the input chooses, the file cut where it says), so that the damage
// reaches past the zip directory into the components. Nothing may read past the input or crash.
#include "CapBuilder.h"
#include "CapFile.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quillon;
    content::TCapFile cap;
    std::string reason;
    content::TCapLimits limits;
    limits.MaxLoadFileSize = 1 << 16;
    if (content::ReadCapFile(std::span<const uint8_t>(data, size), cap, reason, limits))
        (void)cap.LoadFileDataBlock(true, true);

    static const test::TCapBytes valid = test::CapFileBytes(
        {0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01}, {{0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01, 0x01}}, 64, false);
    if (size < 4)
        return 0;
    test::TCapBytes jar = valid;
    const size_t offset = (static_cast<size_t>(data[0]) << 8 | data[1]) % jar.size();
    const size_t keep = jar.size() - (static_cast<size_t>(data[2]) << 8 | data[3]) % 64;
    for (size_t i = 4; i < size && offset + i - 4 < jar.size(); ++i)
        jar[offset + i - 4] ^= data[i];
    jar.resize(keep);
    if (content::ReadCapFile(jar, cap, reason, limits))
        (void)cap.LoadFileDataBlock(true, true);
    return 0;
}
