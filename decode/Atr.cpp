// ATR decoding after ISO 7816-3 (interface bytes) and ISO 7816-4 (historical bytes, compact TLV).
#include "Atr.h"

#include "HexText.h"
#include "Tlv.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>

namespace quillon::decode {

namespace {

constexpr uint8_t TS_DIRECT = 0x3B;
constexpr uint8_t TS_INVERSE = 0x3F;

// ISO 7816-3, clock rate conversion integer Fi with fmax (MHz), and baud rate adjustment integer Di; 0 is RFU.
constexpr int FI[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr double FMAX[16] = {4, 5, 6, 8, 12, 16, 20, 0, 0, 5, 7.5, 10, 15, 20, 0, 0};
constexpr int DI[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// Formats into a 256-byte buffer, so any text longer than 255 characters is cut. The attribute
// lets the compiler check the arguments against the format.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Entry 0 of `names` names bit 8 (0x80) and entry 7 names bit 1. Set bits with a null name are
// skipped. The result is empty when no named bit is set.
std::string Bits(uint8_t value, const char* const names[8])
{
    std::string text;
    for (int bit = 0; bit < 8; ++bit)
        if (names[bit] != nullptr && (value & (0x80 >> bit)) != 0)
            text += (text.empty() ? "" : ", ") + std::string(names[bit]);
    return text;
}

// High nibble indexes FI and FMAX, low nibble indexes DI. Example: 0x11 gives Fi=372 and Di=1, so
// a factor of 372, 3571200/372 = 9600 bit/s, and fmax 5 MHz.
std::string Ta1(uint8_t value)
{
    const int fi = FI[value >> 4];
    const int di = DI[value & 0xF];
    // A 0 from either table marks a reserved code. For example, high nibble 7 gives FI[7] = 0, and
    // the two nibbles are shown raw.
    if (fi == 0 || di == 0)
        return Format("Fi/Di: %X/%X, a reserved value", value >> 4, value & 0xF);
    const double factor = static_cast<double>(fi) / di;
    return Format("Fi=%d, Di=%d: %g clock cycles per bit (baud-rate factor F/D), %.0f bit/s at 3.57 MHz; "
                  "fmax %g MHz",
                  fi, di, factor, 3571200 / factor, FMAX[value >> 4]);
}

// Low nibble is the specific protocol, bit 8 says whether the mode can change, and bit 5 says
// where Fi/Di come from.
std::string Ta2(uint8_t value)
{
    return Format("specific mode T=%d; %s; %s", value & 0xF,
                  (value & 0x80) != 0 ? "the card cannot change mode" : "the card can change to negotiable mode",
                  (value & 0x10) != 0 ? "Fi/Di implicit, not from TA1" : "Fi/Di from TA1");
}

std::string Tc1(uint8_t value)
{
    // N=255 is the one value that shortens the guard time. Any other N adds to 12 ETU, so N=2
    // gives 14 ETU.
    if (value == 0xFF)
        return "extra guard time N=255: the least character guard time (12 ETU with T=0, 11 ETU with T=1)";
    return Format("extra guard time N=%d: %d ETU between the leading edges of two characters", value, 12 + value);
}

// The high nibble's bits 0x10, 0x20, 0x40 and 0x80 announce TA, TB, TC and TD of group `next`; the
// low nibble is the protocol. Example: 0x81 with next=2 reads "protocol T=1; follow: TD2".
std::string Td(uint8_t value, int next)
{
    std::string follows;
    static constexpr const char* NAMES[4] = {"TA", "TB", "TC", "TD"};
    for (int i = 0; i < 4; ++i)
        if ((value & (0x10 << i)) != 0)
            follows += (follows.empty() ? "" : ", ") + std::string(NAMES[i]) + std::to_string(next);
    // When nothing follows, the first %s carries the whole ending and the second is empty.
    return Format("protocol T=%d%s%s", value & 0xF,
                  follows.empty() ? "; no more interface bytes" : "; follow: ", follows.c_str());
}

// Bits 8-7 (value >> 6, always 0..3) index the clock stop texts. Bits 1 to 3 name voltage classes
// A, B and C.
std::string Ta15(uint8_t value)
{
    static constexpr const char* CLOCK[4] = {"clock stop not supported", "clock stop in state L",
                                             "clock stop in state H", "clock stop in either state"};
    std::string classes;
    static constexpr const char* CLASSES[3] = {"A (5 V)", "B (3 V)", "C (1.8 V)"};
    for (int i = 0; i < 3; ++i)
        if ((value & (1 << i)) != 0)
            classes += (classes.empty() ? "" : ", ") + std::string(CLASSES[i]);
    return std::string(CLOCK[value >> 6]) + "; classes " + (classes.empty() ? "none given" : classes);
}

// Groups 1 and 2 have fixed meanings; only TC2 also depends on the protocol. From group 3 on, the
// meaning comes from the protocol of the TD that announced the group. `kind` is only ever 'A', 'B'
// or 'C'.
std::string Interface(char kind, int index, int protocol, uint8_t value)
{
    if (kind == 'A' && index == 1)
        return Ta1(value);
    if (kind == 'B' && index == 1)
        return value == 0 ? "no programming voltage (deprecated byte)" : "programming voltage (deprecated byte)";
    if (kind == 'C' && index == 1)
        return Tc1(value);
    if (kind == 'A' && index == 2)
        return Ta2(value);
    if (kind == 'B' && index == 2)
        return "programming voltage PI2 (deprecated byte)";
    if (kind == 'C' && index == 2)
        return protocol == 0 ? Format("T=0 work waiting time WI=%d: 960 x %d x Fi clock cycles", value, value)
                             : Format("for T=%d", protocol);
    if (protocol == 1) {
        if (kind == 'A')
            return Format("T=1 IFSC: the card takes blocks of %d bytes", value);
        if (kind == 'B')
            return Format("T=1 block waiting time BWI=%d, character waiting time CWI=%d", value >> 4, value & 0xF);
        // Only TC is left at this point, and only its bit 1 is decoded.
        return (value & 1) != 0 ? "T=1 error detection: CRC" : "T=1 error detection: LRC";
    }
    if (protocol == 15) {
        if (kind == 'A')
            return Ta15(value);
        if (kind == 'B')
            return value == 0 ? "no standard or proprietary use of contact C6 (SPU)" : "use of contact C6 (SPU)";
    }
    // Other protocols, and TC under T=15, get only the protocol they belong to.
    return Format("for T=%d", protocol);
}

std::string LifeCycleStatus(uint8_t value)
{
    // ISO 7816-4, life cycle status byte.
    if (value == 0x00)
        return "life cycle: no information given";
    if (value == 0x01)
        return "life cycle: creation state";
    if (value == 0x03)
        return "life cycle: initialisation state";
    // The mask 0xFD ignores bit 2, so 05 and 07 read as activated and 04 and 06 as deactivated. 0C
    // to 0F are termination, and 02 and 08 to 0B fall through to reserved.
    if ((value & 0xFD) == 0x05)
        return "life cycle: operational state (activated)";
    if ((value & 0xFD) == 0x04)
        return "life cycle: operational state (deactivated)";
    if ((value & 0xFC) == 0x0C)
        return "life cycle: termination state";
    return value >= 0x10 ? "life cycle: proprietary" : "life cycle: reserved value";
}

std::string CardCapability(int index, uint8_t value)
{
    // ISO 7816-4, card capabilities: first and second software function tables, then the third.
    static constexpr const char* FIRST[8] = {
        "DF selection by full DF name", "by partial DF name",         "by path",
        "by file identifier",           "implicit DF selection",      "short EF identifier supported",
        "record number supported",      "record identifier supported"};
    // `index` is the byte's position inside the tag-7 object. Bytes from the fourth on get only a
    // generic text.
    if (index == 0) {
        const std::string text = Bits(value, FIRST);
        return "selection methods: " + (text.empty() ? std::string("none") : text);
    }
    if (index == 1) {
        static constexpr const char* WRITE[4] = {"one-time write", "proprietary", "write OR", "write AND"};
        // A data unit is 1 << units quartets: units 0 gives "1 quartet", units 1 gives "2
        // quartets". The write function comes from bits 7-6.
        const int units = value & 0xF;
        return Format("data coding: EFs of BER-TLV structure %s; write functions: %s; FF as first tag byte %s; data "
                      "unit of %d quartet%s",
                      (value & 0x80) != 0 ? "supported" : "not supported", WRITE[(value >> 5) & 3],
                      (value & 0x10) != 0 ? "valid" : "invalid (padding)", 1 << std::min(units, 15),
                      units == 0 ? "" : "s");
    }
    if (index == 2) {
        std::string text = (value & 0x80) != 0 ? "command chaining" : "no command chaining";
        text += (value & 0x40) != 0 ? "; extended Lc and Le fields" : "; no extended Lc and Le fields";
        if ((value & 0x20) != 0)
            text += "; extended length information in EF.ATR/INFO";
        // Bits 5-4 tell who assigns channels: 2 the card, 1 the reader, 3 both. The low three bits
        // plus one give the count, and 7 means 8 or more. Example: 0x13 gives "assigned by the
        // card, 4 channels".
        const int assignment = (value >> 3) & 3;
        text += assignment == 0
                    ? "; no logical channels"
                    : std::string("; logical channels assigned by ") + ((assignment & 2) != 0 ? "the card" : "") +
                          (assignment == 3 ? " and " : "") + ((assignment & 1) != 0 ? "the reader" : "");
        const int channels = value & 7;
        if (assignment != 0)
            text += channels == 7 ? ", 8 or more channels" : Format(", %d channels", channels + 1);
        return text;
    }
    return "card capabilities (further byte)";
}

std::string CardServiceData(uint8_t value)
{
    static constexpr const char* BITS[8] = {"application selection by full DF name",
                                            "by partial DF name",
                                            "BER-TLV data objects in EF.DIR",
                                            "BER-TLV data objects in EF.ATR/INFO",
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};
    // Bits 4-2 name the access method. Only 4, 0 and 2 are defined here; any other value reads
    // RFU.
    const int access = (value >> 1) & 7;
    const char* read = access == 4 ? "READ BINARY" : access == 0 ? "READ RECORD(S)" : access == 2 ? "GET DATA" : "RFU";
    std::string text = Bits(value, BITS);
    return "card service data: " + (text.empty() ? std::string() : text + "; ") + "EF.DIR and EF.ATR/INFO by " + read +
           ((value & 1) != 0 ? "; card without MF" : "; card with MF");
}

// Takes the high nibble of a compact-TLV header byte.
const char* CompactTagName(int tag)
{
    switch (tag) {
    case 0x1:
        return "country code";
    case 0x2:
        return "issuer identification number";
    case 0x3:
        return "card service data";
    case 0x4:
        return "initial access data";
    case 0x5:
        return "card issuer's data";
    case 0x6:
        return "pre-issuing data";
    case 0x7:
        return "card capabilities";
    case 0x8:
        return "status indicator";
    case 0xF:
        return "application identifier";
    default:
        return "unknown tag";
    }
}

// The caller must have checked that `length` bytes from `pos` lie inside `atr`; callers pass 1 to
// 3. Both status bytes carry the same combined SW1 SW2 text.
void StatusIndicator(std::vector<TAtrByte>& bytes, std::span<const std::uint8_t> atr, size_t pos, size_t length,
                     const std::string& name)
{
    // ISO 7816-4: one byte is the life cycle status, two are SW1 SW2, three are both.
    size_t at = pos;
    if (length == 1 || length == 3) {
        bytes.push_back({at, atr[at], name, LifeCycleStatus(atr[at])});
        ++at;
    }
    if (length >= 2) {
        const uint16_t sw = static_cast<uint16_t>((atr[at] << 8) | atr[at + 1]);
        const std::string meaning = sw == 0x9000 ? "status 9000: normal processing" : Format("status %04X", sw);
        bytes.push_back({at, atr[at], name, meaning + " (SW1)"});
        bytes.push_back({at + 1, atr[at + 1], name, meaning + " (SW2)"});
    }
}

// Compact-TLV objects of the historical bytes in [pos, end); false with a note when one runs past the end.
bool CompactTlv(std::vector<TAtrByte>& bytes, std::vector<uint8_t>& capabilities, std::span<const std::uint8_t> atr,
                size_t pos, size_t end, std::string& note)
{
    // Each header byte holds the tag in its high nibble and a length of 0 to 15 in its low nibble.
    // The data follows directly.
    while (pos < end) {
        const int tag = atr[pos] >> 4;
        const size_t length = atr[pos] & 0xF;
        bytes.push_back(
            {pos, atr[pos], "Tag",
             Format("compact TLV: tag %X (%s), %zu byte%s", tag, CompactTagName(tag), length, length == 1 ? "" : "s")});
        // Because pos < end, end - pos - 1 cannot wrap. Example: with two bytes left after the
        // header (end - pos = 3), a length of 5 fails. The header itself is still listed.
        if (length > end - pos - 1) {
            note = Format("the compact TLV object at byte %zu runs past the historical bytes", pos);
            return false;
        }
        ++pos;
        // Tag 8 is read as a status indicator only for 1 to 3 bytes; other lengths are listed byte
        // by byte.
        if (tag == 0x8 && length >= 1 && length <= 3) {
            StatusIndicator(bytes, atr, pos, length, "Status");
        } else {
            for (size_t i = 0; i < length; ++i) {
                std::string meaning;
                if (tag == 0x7) {
                    if (i == 0)
                        capabilities.clear();
                    meaning = CardCapability(static_cast<int>(i), atr[pos + i]);
                    capabilities.push_back(atr[pos + i]);
                } else if (tag == 0x3 && i == 0)
                    meaning = CardServiceData(atr[pos + i]);
                else if (tag == 0xF)
                    meaning = i == 0 ? "AID " + HexText(atr.subspan(pos, length)) : "AID";
                else if (atr[pos + i] >= 0x20 && atr[pos + i] < 0x7F)
                    meaning = Format("%s '%c'", CompactTagName(tag), atr[pos + i]);
                else
                    meaning = CompactTagName(tag);
                bytes.push_back({pos + i, atr[pos + i], "Data", meaning});
            }
        }
        pos += length;
    }
    return true;
}

// The category byte chooses the layout. The caller has already checked that `count` bytes fit in
// `atr`. Nothing is added when there are no historical bytes.
void Historical(TAtr& out, std::span<const std::uint8_t> atr, size_t pos, size_t count, std::string& note)
{
    if (count == 0)
        return;
    const uint8_t category = atr[pos];
    const size_t end = pos + count;
    if (category == 0x00) {
        out.Bytes.push_back({pos, category, "Category", "compact TLV objects, then a status indicator of 3 bytes"});
        // Category 00 needs the category byte plus a 3-byte status indicator, so 4 bytes at least.
        // Shorter data is only listed.
        if (count < 4) {
            note = "category 00 needs at least 3 bytes of status indicator";
            for (size_t i = pos + 1; i < end; ++i)
                out.Bytes.push_back({i, atr[i], "Hist", "historical byte"});
            return;
        }
        // The last three bytes are held back for the status indicator. They are decoded only when
        // the compact-TLV objects before them end cleanly.
        if (CompactTlv(out.Bytes, out.CardCapabilities, atr, pos + 1, end - 3, note))
            StatusIndicator(out.Bytes, atr, end - 3, 3, "Status");
        return;
    }
    // PC/SC part 3: a contactless reader describes a storage card by an RID, a standard and a card name in an
    // object 4F of 12 bytes, which is not compact TLV.
    static constexpr uint8_t PCSC_RID[] = {0xA0, 0x00, 0x00, 0x03, 0x06};
    // 15 bytes means category, tag 4F, length 0C and the 12 bytes that length gives. The first 5
    // of those 12 must be the PC/SC RID.
    if (category == 0x80 && count == 15 && atr[pos + 1] == 0x4F && atr[pos + 2] == 0x0C &&
        std::equal(std::begin(PCSC_RID), std::end(PCSC_RID), atr.begin() + static_cast<std::ptrdiff_t>(pos + 3))) {
        out.Bytes.push_back({pos, category, "Category", "contactless storage card (PC/SC part 3)"});
        out.Bytes.push_back({pos + 1, atr[pos + 1], "Tag", "application identifier presence indicator"});
        out.Bytes.push_back({pos + 2, atr[pos + 2], "Length", "12 bytes"});
        for (size_t i = 0; i < 5; ++i)
            out.Bytes.push_back({pos + 3 + i, atr[pos + 3 + i], "RID", "registered application provider: PC/SC"});
        // After the RID come one standard byte, a two-byte card name (big-endian) and 4 reserved
        // bytes, at pos+8 to pos+14.
        const uint8_t standard = atr[pos + 8];
        const char* standardName = standard == 0x03   ? "ISO 14443 A, part 3"
                                   : standard == 0x07 ? "ISO 14443 B, part 3"
                                   : standard == 0x0B ? "ISO 15693, part 3"
                                   : standard == 0x11 ? "FeliCa"
                                                      : "a standard of the PC/SC list";
        out.Bytes.push_back({pos + 8, standard, "Standard", standardName});
        const int card = (atr[pos + 9] << 8) | atr[pos + 10];
        const char* cardName = card == 0x0001   ? "MIFARE Classic 1K"
                               : card == 0x0002 ? "MIFARE Classic 4K"
                               : card == 0x0003 ? "MIFARE Ultralight"
                                                : "a card name of the PC/SC list";
        out.Bytes.push_back({pos + 9, atr[pos + 9], "Card", Format("card name %04X: %s", card, cardName)});
        out.Bytes.push_back({pos + 10, atr[pos + 10], "Card", Format("card name %04X: %s", card, cardName)});
        for (size_t i = 11; i < 15; ++i)
            out.Bytes.push_back({pos + i, atr[pos + i], "RFU", "reserved"});
        return;
    }
    // Any other category 80 is compact TLV up to the end. A failure is already recorded in `note`,
    // so the result is not needed.
    if (category == 0x80) {
        out.Bytes.push_back({pos, category, "Category", "compact TLV objects (a status indicator among them)"});
        CompactTlv(out.Bytes, out.CardCapabilities, atr, pos + 1, end, note);
        return;
    }
    const char* meaning = category == 0x10                       ? "the next byte is a DIR data reference"
                          : category >= 0x81 && category <= 0x8F ? "reserved category"
                                                                 : "proprietary historical bytes";
    out.Bytes.push_back({pos, category, "Category", meaning});
    for (size_t i = pos + 1; i < end; ++i) {
        const bool printable = atr[i] >= 0x20 && atr[i] < 0x7F;
        out.Bytes.push_back({i, atr[i], "Hist", printable ? Format("'%c'", atr[i]) : "historical byte"});
    }
}

// pcsc-tools' patterns: hex digits and blanks, '.' for any character, [...] for a set with ranges.
bool PatternMatches(std::string_view pattern, std::string_view text)
{
    // Each pattern character, and each whole [...] set, consumes exactly one text character.
    // Example: "3B 0." matches "3B 01" and "3B 0F".
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p, ++t) {
        if (t >= text.size())
            return false;
        const char c = pattern[p];
        if (c == '.')
            continue;
        if (c == '[') {
            const size_t close = pattern.find(']', p);
            if (close == std::string_view::npos)
                return false;
            bool found = false;
            for (size_t q = p + 1; q < close; ++q) {
                // A range needs both ends before the ']': in "[0-9]", q points at '0', q+1 at '-'
                // and q+2 at '9'.
                if (q + 2 < close && pattern[q + 1] == '-') {
                    found = found || (text[t] >= pattern[q] && text[t] <= pattern[q + 2]);
                    q += 2;
                } else
                    found = found || pattern[q] == text[t];
            }
            if (!found)
                return false;
            p = close;
            continue;
        }
        // Only pattern letters are upper-cased before comparing; the text is compared as given.
        if (std::toupper(static_cast<unsigned char>(c)) != text[t])
            return false;
    }
    // The pattern must use up the whole text; a pattern that matches only a prefix fails.
    return t == text.size();
}

} // namespace

// Walks TS, T0, the interface byte groups, the historical bytes and TCK in that order, adding one
// entry per byte. The first structural gap ends decoding with `Note` set. `Ok` is assigned only on
// the full path, and only when no note was raised.
TAtr DecodeAtr(std::span<const std::uint8_t> atr)
{
    TAtr out;
    std::string note;
    // Records which byte the ATR stopped short of and returns the bytes decoded so far.
    const auto missing = [&](const std::string& what) {
        out.Note = "the ATR ends where " + what + " should be";
        return out;
    };
    if (atr.empty())
        return missing("TS");
    if (atr[0] != TS_DIRECT && atr[0] != TS_INVERSE) {
        out.Bytes.push_back({0, atr[0], "TS", "not an initial character (3B or 3F)"});
        out.Note = "TS must be 3B or 3F";
        return out;
    }
    out.Bytes.push_back({0, atr[0], "TS", atr[0] == TS_DIRECT ? "direct convention" : "inverse convention"});
    if (atr.size() < 2)
        return missing("T0");
    const uint8_t t0 = atr[1];
    // The low nibble of T0 counts the historical bytes; its high nibble is Y1, the presence bits
    // of group 1.
    const size_t historicalCount = t0 & 0xF;
    {
        std::string follows;
        static constexpr const char* NAMES[4] = {"TA1", "TB1", "TC1", "TD1"};
        for (int i = 0; i < 4; ++i)
            if ((t0 & (0x10 << i)) != 0)
                follows += (follows.empty() ? "" : ", ") + std::string(NAMES[i]);
        out.Bytes.push_back({1, t0, "T0",
                             Format("%zu historical bytes; %s", historicalCount,
                                    follows.empty() ? "no interface bytes" : ("follow: " + follows).c_str())});
    }
    // `y` bits 1 to 4 announce TA, TB, TC and TD of group `index`. Group 1 has no TD before it, so
    // `protocol` starts at T=0.
    size_t pos = 2;
    uint8_t y = t0 >> 4;
    int index = 1;
    int protocol = 0; // the protocol of the TD that announced these bytes
    bool needsTck = false;
    while (true) {
        // Interface bytes always come in the order TA, TB, TC within a group, then TD.
        for (int k = 0; k < 3; ++k) {
            if ((y & (1 << k)) == 0)
                continue;
            const char kind = static_cast<char>('A' + k);
            const std::string name = std::string("T") + kind + std::to_string(index);
            if (pos >= atr.size())
                return missing(name);
            out.Bytes.push_back({pos, atr[pos], name, Interface(kind, index, protocol, atr[pos])});
            ++pos;
        }
        if ((y & 8) == 0)
            break;
        const std::string name = "TD" + std::to_string(index);
        if (pos >= atr.size())
            return missing(name);
        const uint8_t td = atr[pos];
        out.Bytes.push_back({pos, td, name, Td(td, index + 1)});
        ++pos;
        // The TD's low nibble sets the protocol that the next group's bytes are decoded for.
        protocol = td & 0xF;
        // T=15 only carries global interface bytes; it is no protocol to offer.
        if (protocol != 15 && std::find(out.Protocols.begin(), out.Protocols.end(), protocol) == out.Protocols.end())
            out.Protocols.push_back(protocol);
        // A TCK is required once any TD names a protocol other than 0, including T=15. Example:
        // TD1=80 then TD2=01 gives protocols 0 and 1 and needs TCK.
        needsTck = needsTck || protocol != 0;
        y = td >> 4;
        ++index;
    }
    // An ATR without TD implies T=0 only.
    if (out.Protocols.empty())
        out.Protocols.push_back(0);
    // pos never exceeds atr.size() here, so the subtraction cannot wrap. A short count lists the
    // rest as raw historical bytes.
    if (historicalCount > atr.size() - pos) {
        out.Note = Format("T0 announces %zu historical bytes, %zu are left", historicalCount, atr.size() - pos);
        for (; pos < atr.size(); ++pos)
            out.Bytes.push_back({pos, atr[pos], "Hist", "historical byte"});
        return out;
    }
    Historical(out, atr, pos, historicalCount, note);
    pos += historicalCount;
    if (needsTck) {
        if (pos >= atr.size()) {
            out.Note = "the ATR offers a protocol other than T=0 but has no check byte TCK";
            return out;
        }
        // XOR of every byte from T0 through TCK must be 0; TS is excluded. `expected` is the XOR
        // of T0 through the last historical byte.
        uint8_t check = 0;
        for (size_t i = 1; i <= pos; ++i)
            check ^= atr[i];
        out.HasTck = true;
        out.TckOk = check == 0;
        const uint8_t expected = static_cast<uint8_t>(check ^ atr[pos]);
        out.Bytes.push_back(
            {pos, atr[pos], "TCK",
             out.TckOk ? std::string("check byte, correct") : Format("check byte, WRONG: should be %02X", expected)});
        if (!out.TckOk)
            note = Format("wrong check byte TCK: %02X, should be %02X", atr[pos], expected);
        ++pos;
    }
    // Trailing bytes are always listed, but they are noted only when nothing else went wrong
    // first.
    if (pos < atr.size() && note.empty())
        note = Format("%zu bytes after the end of the ATR", atr.size() - pos);
    for (; pos < atr.size(); ++pos)
        out.Bytes.push_back({pos, atr[pos], "Extra", "after the end of the ATR"});
    out.Note = note;
    out.Ok = note.empty();
    return out;
}

// Builds the ATR as space-separated hex to match against. Only the first list that opens is read;
// later lists are ignored even when it has no match. `listFound` tells an empty result apart from
// no list at all.
std::vector<std::string> LookUpKnownAtr(std::span<const std::uint8_t> atr,
                                        const std::vector<std::filesystem::path>& lists, bool& listFound)
{
    std::string text;
    for (const uint8_t b : atr)
        text += (text.empty() ? "" : " ") + HexText(std::span<const uint8_t>(&b, 1));
    listFound = false;
    for (const auto& list : lists) {
        std::ifstream in(list);
        if (!in)
            continue;
        listFound = true;
        // Several entries may match (an exact ATR and a pattern): every one's descriptions are kept, in order.
        std::vector<std::string> names;
        bool matching = false;
        std::string line;
        while (std::getline(in, line)) {
            // Strips the carriage return of CRLF line ends so the pattern can match to its end.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line[0] == '#')
                continue;
            // Indented lines describe the most recent pattern line; they are kept only while that
            // pattern matched.
            if (line[0] == '\t' || line[0] == ' ') {
                const size_t start = line.find_first_not_of(" \t");
                if (matching && start != std::string::npos)
                    names.push_back(line.substr(start));
                continue;
            }
            // A non-indented line is a new pattern. It sets whether the description lines after it
            // are kept.
            matching = PatternMatches(line, text);
        }
        return names;
    }
    return {};
}

void WriteAtrText(std::string& out, const TAtr& atr)
{
    for (const TAtrByte& byte : atr.Bytes) {
        char head[32];
        // Each line shows the byte's hex, the name padded to 8 columns, then the meaning.
        std::snprintf(head, sizeof head, "%02X  %-8s ", byte.Value, byte.Name.c_str());
        out += head;
        out += byte.Meaning;
        out += '\n';
    }
    std::string protocols;
    for (const int protocol : atr.Protocols)
        protocols += (protocols.empty() ? "T=" : ", T=") + std::to_string(protocol);
    if (!protocols.empty())
        out += "Protocols: " + protocols + "\n";
    if (!atr.Note.empty())
        out += "Not a valid ATR: " + atr.Note + "\n";
    // "Not in the list" appears only when a list was opened and nothing matched; with no list,
    // nothing is said.
    if (!atr.KnownNames.empty()) {
        out += "Known as:\n";
        for (const std::string& name : atr.KnownNames)
            out += "  " + name + "\n";
    } else if (atr.ListFound) {
        out += "Not in the list of known ATRs\n";
    }
}

// "known_as" is written as an empty array when a list was read but had no match. It is left out
// when there was no list, and "tck_correct" only when the ATR has a TCK.
void WriteAtrJson(std::string& out, std::span<const std::uint8_t> data, const TAtr& atr)
{
    out += "{\"atr\":" + JsonString(HexText(data)) + ",\"valid\":" + (atr.Ok ? "true" : "false");
    if (!atr.Note.empty())
        out += ",\"note\":" + JsonString(atr.Note);
    out += ",\"protocols\":[";
    for (size_t i = 0; i < atr.Protocols.size(); ++i)
        out += (i == 0 ? "" : ",") + std::to_string(atr.Protocols[i]);
    out += "],\"bytes\":[";
    for (size_t i = 0; i < atr.Bytes.size(); ++i) {
        const TAtrByte& byte = atr.Bytes[i];
        out += (i == 0 ? "{" : ",{") + std::string("\"offset\":") + std::to_string(byte.Offset) +
               ",\"hex\":" + JsonString(HexText(std::span<const uint8_t>(&byte.Value, 1))) +
               ",\"name\":" + JsonString(byte.Name) + ",\"meaning\":" + JsonString(byte.Meaning) + "}";
    }
    out += "]";
    if (atr.HasTck)
        out += std::string(",\"tck_correct\":") + (atr.TckOk ? "true" : "false");
    if (atr.ListFound || !atr.KnownNames.empty()) {
        out += ",\"known_as\":[";
        for (size_t i = 0; i < atr.KnownNames.size(); ++i)
            out += (i == 0 ? "" : ",") + JsonString(atr.KnownNames[i]);
        out += "]";
    }
    out += "}";
}

} // namespace quillon::decode
