// libFuzzer target: hostile bytes as a serialised record table or as a whole collection file. Nothing may read
// outside its input, and a table that loads must come back unchanged after it is written out and read again.
#include "CollectionFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The first input byte picks what the rest is: 0 a plaintext block, which the cipher would otherwise hide from the
// fuzzer; anything else a file, whose block number is that byte.
constexpr std::uint8_t ModePlaintext = 0;

void CheckRoundTrip(const quillon::TRecordTable& table)
{
    quillon::TRecordTable again;
    if (!quillon::LoadTable(quillon::SerialiseTable(table), again) || again.Count() != table.Count())
        std::abort();
    for (std::size_t i = 0; i < table.Count(); ++i) {
        const auto& a = table.Records()[i];
        const auto& b = again.Records()[i];
        if (a.RecId != b.RecId || a.cmt != b.cmt || a.script != b.script || a.cmt.size() > quillon::CmtFieldSize)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    quillon::TRecordTable table;
    if (data[0] == ModePlaintext) {
        if (quillon::LoadTable(rest, table))
            CheckRoundTrip(table);
        else if (!table.Empty())
            std::abort();
        return 0;
    }
    (void)quillon::VerifyCollectionBytes(rest);
    if (quillon::ReadCollectionBlock(rest, data[0], table))
        CheckRoundTrip(table);
    else if (!table.Empty())
        std::abort();
    return 0;
}
