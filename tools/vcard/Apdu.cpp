// Parsing of command APDUs and serialising of responses.
#include "Apdu.h"

namespace quillon::vcard {

TBytes TCommandApdu::HeaderWithLc() const
{
    // Lc goes in only when there is data. Extended form writes 00 and two length bytes: 300 bytes
    // of data give 00 01 2C.
    TBytes out{cla, ins, p1, p2};
    if (!data.empty()) {
        if (extended) {
            out.push_back(0x00);
            out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
        }
        out.push_back(static_cast<std::uint8_t>(data.size()));
    }
    return out;
}

std::optional<TCommandApdu> ParseCommand(const TBytes& raw)
{
    if (raw.size() < 4)
        return std::nullopt;
    TCommandApdu c;
    c.cla = raw[0];
    c.ins = raw[1];
    c.p1 = raw[2];
    c.p2 = raw[3];
    const std::size_t body = raw.size() - 4;
    if (body == 0)
        return c;
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(raw[4 + i]); };
    if (body == 1) {
        // A single body byte is a short Le, where 00 means 256.
        c.le = at(0) == 0 ? 256 : at(0);
        return c;
    }
    if (at(0) != 0) {
        // Short Lc: data, then an optional one-byte Le.
        const std::size_t lc = at(0);
        // A body of 1 + Lc bytes is case 3, one of 2 + Lc bytes is case 4 with a trailing Le. For
        // example, Lc 08 and 8 data bytes with Le make a 10-byte body.
        if (body == 1 + lc || body == 2 + lc) {
            c.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
            if (body == 2 + lc)
                c.le = at(1 + lc) == 0 ? 256 : at(1 + lc);
            return c;
        }
        return std::nullopt;
    }
    // A first body byte 00 followed by more bytes opens the extended form.
    c.extended = true;
    // A three-byte body 00 hh ll is an extended Le alone, where 0000 means 65536.
    if (body == 3) {
        const std::uint32_t le = at(1) << 8 | at(2);
        c.le = le == 0 ? 65536 : le;
        return c;
    }
    if (body < 3)
        return std::nullopt;
    const std::size_t lc = at(1) << 8 | at(2);
    // An extended Lc of zero is refused because it would carry no data.
    if (lc == 0)
        return std::nullopt;
    // After 00 and the two Lc bytes come Lc data bytes, then optionally a two-byte Le.
    if (body == 3 + lc || body == 5 + lc) {
        c.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
        if (body == 5 + lc) {
            const std::uint32_t le = at(3 + lc) << 8 | at(4 + lc);
            c.le = le == 0 ? 65536 : le;
        }
        return c;
    }
    return std::nullopt;
}

TBytes TResponse::Serialise() const
{
    TBytes out = data;
    // SW1 then SW2: 6985 goes out as 69 85 after the data.
    out.push_back(static_cast<std::uint8_t>(sw >> 8));
    out.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return out;
}

} // namespace quillon::vcard
