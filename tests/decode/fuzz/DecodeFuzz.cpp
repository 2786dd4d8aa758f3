// Fuzz target for the TLV and ATR decoders: any bytes are taken apart and written as text and JSON, with the tag
// table loaded so that every value form is reached. Nothing may read past the input or crash.
#include "Atr.h"
#include "Tlv.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace {

const quillon::decode::TTagTable& Tags()
{
    static const quillon::decode::TTagTable table = [] {
        quillon::decode::TTagTable loaded;
        std::string error;
        if (!loaded.Load(std::string(QUILLON_DECODE_DATA) + "/tags.ini", error))
            __builtin_trap();
        return loaded;
    }();
    return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    quillon::decode::TTlvStyle style;
    style.Tags = &Tags();
    style.ReferenceYear = 2026;
    const auto tree = quillon::decode::ParseTlv(input);
    // Every node lies inside the input and inside its parent.
    for (const auto& node : tree.Nodes) {
        if (node.ValueOffset > size || node.Length > size - node.ValueOffset)
            __builtin_trap();
        if (node.Parent >= 0) {
            const auto& parent = tree.Nodes[static_cast<size_t>(node.Parent)];
            if (node.ValueOffset + node.Length > parent.ValueOffset + parent.Length)
                __builtin_trap();
        }
    }
    std::string out;
    quillon::decode::WriteTlvText(out, input, tree, style);
    quillon::decode::WriteTlvJson(out, input, tree, style);
    const auto atr = quillon::decode::DecodeAtr(input);
    quillon::decode::WriteAtrText(out, atr);
    quillon::decode::WriteAtrJson(out, input, atr);
    return 0;
}
