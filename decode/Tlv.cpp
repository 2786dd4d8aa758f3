// BER-TLV parsing and the tree's text and JSON forms. Every length read from the input is checked against what is
// left before anything is read; what does not parse is shown as raw bytes with a note, never half-decoded.
#include "Tlv.h"

#include "HexText.h"
#include "IniFile.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace quillon::decode {

namespace {

constexpr uint8_t TAG_MORE_BYTES = 0x1F; ///< low five bits of a first tag byte that say more bytes follow
// Bit 6 of the first tag byte: the value of a constructed object is itself parsed as TLV.
constexpr uint8_t TAG_CONSTRUCTED = 0x20;
constexpr uint8_t LENGTH_INDEFINITE = 0x80;
constexpr int MAX_TAG_SIZE = 4;
// A long-form length takes at most four bytes, so it never exceeds 32 bits before the room check.
constexpr int MAX_LENGTH_BYTES = 4;

std::string Offset(size_t offset)
{
    return "at byte " + std::to_string(offset);
}

// Parses the objects between pos and end into nodes in tree order, each node followed by all its
// descendants, and recurses into constructed values with the value's end as the new end. On the
// first malformed object it writes note and returns false, and the nodes already appended stay for
// the caller to drop. Example: 6F 03 84 01 A0 gives 6F at depth 0 with Children 1, then 84 at
// depth 1 with value A0.
bool ParseLevel(std::span<const std::uint8_t> data, size_t pos, size_t end, int depth, int parent,
                std::vector<TTlvNode>& nodes, std::string& note, size_t& padding)
{
    // Padding is only taken after the first object of a level, so a leading 00 or FF is read as a
    // tag.
    bool any = false;
    while (pos < end) {
        // ISO 7816-4 lets 00 and FF fill the space between and after objects; neither starts a tag.
        if (any && (data[pos] == 0x00 || data[pos] == 0xFF)) {
            ++padding;
            ++pos;
            continue;
        }
        TTlvNode node;
        node.Offset = pos;
        node.Depth = depth;
        node.Parent = parent;
        const uint8_t first = data[pos];
        node.Constructed = (first & TAG_CONSTRUCTED) != 0;
        node.Tag = first;
        ++pos;
        // Low five bits all set mean the tag goes on. Each further byte is shifted in, and its bit
        // 8 says whether another follows, so 9F 38 ends after one more byte with tag 9F38.
        if ((first & TAG_MORE_BYTES) == TAG_MORE_BYTES) {
            for (;;) {
                if (pos >= end) {
                    note = "tag " + Offset(node.Offset) + " is cut short";
                    return false;
                }
                // Refuses tags longer than MAX_TAG_SIZE bytes before another byte is shifted in.
                if (++node.TagSize > MAX_TAG_SIZE) {
                    note = "tag " + Offset(node.Offset) + " is longer than " + std::to_string(MAX_TAG_SIZE) + " bytes";
                    return false;
                }
                const uint8_t next = data[pos++];
                node.Tag = (node.Tag << 8) | next;
                if ((next & 0x80) == 0)
                    break;
            }
        }
        if (pos >= end) {
            note = "tag " + TagHex(node.Tag) + " " + Offset(node.Offset) + " has no length";
            return false;
        }
        const uint8_t lengthByte = data[pos++];
        if (lengthByte == LENGTH_INDEFINITE) {
            note = "tag " + TagHex(node.Tag) + " " + Offset(node.Offset) + " has an indefinite length (80)";
            return false;
        }
        size_t length = lengthByte;
        // In the long form, the low seven bits count the length bytes that follow, big-endian: 82
        // 01 00 gives 256. 81 to 84 are taken, and anything above fails.
        if (lengthByte > LENGTH_INDEFINITE) {
            const int count = lengthByte & 0x7F;
            if (count > MAX_LENGTH_BYTES) {
                note = "tag " + TagHex(node.Tag) + " " + Offset(node.Offset) + " has a length field of " +
                       std::to_string(count) + " bytes";
                return false;
            }
            // The count is checked against the bytes left before any of them is read.
            if (static_cast<size_t>(count) > end - pos) {
                note = "the length of tag " + TagHex(node.Tag) + " " + Offset(node.Offset) + " is cut short";
                return false;
            }
            length = 0;
            for (int i = 0; i < count; ++i)
                length = (length << 8) | data[pos++];
        }
        // pos never passes end here, so end - pos cannot wrap. A value running past the level's
        // end, which for a child is the parent's value end, fails the whole level.
        if (length > end - pos) {
            note = "tag " + TagHex(node.Tag) + " " + Offset(node.Offset) + " has length " + std::to_string(length) +
                   ", beyond the " + std::to_string(end - pos) + " bytes left";
            return false;
        }
        node.ValueOffset = pos;
        node.Length = length;
        // Kept as an index rather than a reference, because the recursion below appends to nodes
        // and may reallocate.
        const size_t index = nodes.size();
        nodes.push_back(std::move(node));
        if (nodes[index].Constructed && length > 0) {
            // At the depth limit the node stays whole, with its value shown raw beside the note,
            // and nothing inside is parsed.
            if (depth + 1 >= MAX_TLV_DEPTH) {
                nodes[index].Note = "nested deeper than " + std::to_string(MAX_TLV_DEPTH) + " levels: not taken apart";
            } else {
                std::string inner;
                size_t innerPadding = 0;
                if (!ParseLevel(data, pos, pos + length, depth + 1, static_cast<int>(index), nodes, inner,
                                innerPadding)) {
                    // A value that does not parse as TLV loses the children appended so far and
                    // keeps its raw bytes with the reason; the parent level goes on.
                    nodes.resize(index + 1);
                    nodes[index].Note = "not TLV inside: " + inner;
                }
            }
            // Children counts every descendant, not just direct children, so the node's subtree is
            // the Children entries right after it. It is 0 when the inside failed or was not
            // parsed.
            nodes[index].Children = nodes.size() - index - 1;
        }
        // Steps over the whole value, constructed or not, since the recursion worked on its own
        // copy of pos.
        pos += length;
        any = true;
    }
    return true;
}

// ---- values

int ThisYear()
{
    // Gives the year in UTC, which is the reference for CPLC dates when the style gives none.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    return parts.tm_year + 1900;
}

bool IsBcd(std::span<const std::uint8_t> value)
{
    return std::all_of(value.begin(), value.end(), [](uint8_t b) { return (b >> 4) <= 9 && (b & 0xF) <= 9; });
}

int Bcd(uint8_t b)
{
    return (b >> 4) * 10 + (b & 0xF);
}

std::string IsoDate(int year, int month, int day)
{
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

bool ValidDate(int year, int month, int day)
{
    // February allows 29 here, and the leap test below refuses it outside leap years: 1900-02-29
    // fails, 2000-02-29 passes.
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month >= 1 && month <= 12 && day >= 1 && day <= DAYS[month - 1] && (month != 2 || day <= 28 || leap);
}

// YYMMDD (EMV: 00-49 is 20xx, 50-99 is 19xx) or YYYYMMDD, in BCD.
std::string DateText(std::span<const std::uint8_t> value)
{
    // Three bytes 24 05 31 give 2024-05-31 and 75 05 31 give 1975-05-31; four bytes 20 24 05 31
    // give 2024-05-31. Any other size, a nibble above 9 or an impossible day gives empty, which
    // leaves the value in hex.
    if (!IsBcd(value) || (value.size() != 3 && value.size() != 4))
        return {};
    int year = 0;
    if (value.size() == 3) {
        year = Bcd(value[0]);
        year += year < 50 ? 2000 : 1900;
    } else {
        year = Bcd(value[0]) * 100 + Bcd(value[1]);
    }
    const int month = Bcd(value[value.size() - 2]);
    const int day = Bcd(value[value.size() - 1]);
    return ValidDate(year, month, day) ? IsoDate(year, month, day) : std::string();
}

// The CPLC's dates are YDDD: the last digit of the year and the day in it. The decade is not in the data; the
// latest year with that last digit, not after the reference year, is taken, and the raw form is shown beside it.
std::string CplcDate(uint8_t high, uint8_t low, int referenceYear)
{
    // Both all-zero and all-FF mean the field was never written.
    if ((high == 0 && low == 0) || (high == 0xFF && low == 0xFF))
        return "not set";
    if (!IsBcd(std::span<const uint8_t>(&high, 1)) || !IsBcd(std::span<const uint8_t>(&low, 1)))
        return "not a date";
    const int digit = high >> 4;
    const int dayOfYear = (high & 0xF) * 100 + Bcd(low);
    // Steps back from the reference year to the latest year ending in the digit. With reference
    // 2024 and data 31 25: digit 3, day 125, year 2024 - 1 = 2023, shown as 2023-05-05. With digit
    // 7 the year is 2024 - 7 = 2017.
    int year = referenceYear - ((referenceYear % 10 - digit + 10) % 10);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (dayOfYear < 1 || dayOfYear > (leap ? 366 : 365))
        return "not a date";
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mday = dayOfYear;
    parts.tm_hour = 12;
    // timegm normalizes day 125 of January into the real month and day, and gmtime_r reads them
    // back.
    const std::time_t time = timegm(&parts);
    gmtime_r(&time, &parts);
    return IsoDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday) + " (day " + std::to_string(dayOfYear) +
           " of a year ending in " + std::to_string(digit) + ")";
}

std::string AsciiText(std::span<const std::uint8_t> value)
{
    // Only printable ASCII (20 to 7E) is shown, quoted; an empty value or any other byte gives
    // empty.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7F; }))
        return {};
    return "\"" + std::string(value.begin(), value.end()) + "\"";
}

std::string BcdText(std::span<const std::uint8_t> value)
{
    // Only an F fill at the end is dropped; any other non-decimal digit, including an F in the
    // middle, gives empty.
    std::string digits = HexText(value);
    // Numbers of odd length are padded with F at the end.
    while (!digits.empty() && digits.back() == 'F')
        digits.pop_back();
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return digits;
}

std::string NumberText(std::span<const std::uint8_t> value)
{
    // Reads an unsigned big-endian number; the eight-byte cap keeps it within uint64_t, so 01 00
    // gives 256.
    if (value.empty() || value.size() > 8)
        return {};
    uint64_t number = 0;
    for (const uint8_t b : value)
        number = (number << 8) | b;
    return std::to_string(number);
}

std::string OidText(std::span<const std::uint8_t> value)
{
    // Reads base-128 subidentifiers, with bit 8 set on all but the last byte of each, and splits
    // the first into two arcs. 2A 86 48 gives 42, split as 1.2, then 840 from (06 << 7) | 48, so
    // 1.2.840.
    std::vector<uint64_t> arcs;
    uint64_t arc = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        // Refuses an arc that would lose bits on the next shift instead of letting it wrap.
        if (arc > (UINT64_MAX >> 7))
            return {};
        arc = (arc << 7) | (value[i] & 0x7F);
        if ((value[i] & 0x80) != 0) {
            // A last byte with bit 8 set leaves the arc unfinished, so the whole value is not
            // taken as an OID.
            if (i + 1 == value.size())
                return {};
            continue;
        }
        if (arcs.empty()) {
            // The first arc is at most 2, and the second takes the rest: 81 gives 2.1, and 42
            // gives 1.2.
            const uint64_t top = std::min<uint64_t>(arc / 40, 2);
            arcs.push_back(top);
            arcs.push_back(arc - top * 40);
        } else {
            arcs.push_back(arc);
        }
        arc = 0;
    }
    if (arcs.empty())
        return {};
    std::string text;
    for (const uint64_t a : arcs)
        text += (text.empty() ? "" : ".") + std::to_string(a);
    // GlobalPlatform's arc 1.2.840.114283.
    static constexpr uint64_t GP[] = {1, 2, 840, 114283};
    if (arcs.size() >= 5 && std::equal(std::begin(GP), std::end(GP), arcs.begin())) {
        if (arcs[4] == 1 && arcs.size() == 5)
            text += " (GlobalPlatform card recognition data)";
        else if (arcs[4] == 2 && arcs.size() > 5) {
            std::string version;
            for (size_t i = 5; i < arcs.size(); ++i)
                version += (i == 5 ? "" : ".") + std::to_string(arcs[i]);
            text += " (GlobalPlatform card specification " + version + ")";
        } else if (arcs[4] == 3 && arcs.size() == 5)
            text += " (GlobalPlatform card identification scheme)";
        else if (arcs[4] == 4 && arcs.size() == 7 && arcs[5] < 100 && arcs[6] < 256) {
            char scp[48];
            std::snprintf(scp, sizeof scp, " (SCP%02u, i=%02X)", static_cast<unsigned>(arcs[5]),
                          static_cast<unsigned>(arcs[6]));
            text += scp;
        }
    }
    return text;
}

// A data object list names tags with one-byte lengths and no values: 9F 02 06 9F 37 04 gives 9F02
// (6) and 9F37 (4), each with the name the table gives. Anything cut short gives empty.
std::string DolText(std::span<const std::uint8_t> value, const TTagTable* tags)
{
    std::string text;
    size_t pos = 0;
    while (pos < value.size()) {
        uint32_t tag = value[pos++];
        if ((tag & TAG_MORE_BYTES) == TAG_MORE_BYTES) {
            int size = 1;
            for (;;) {
                if (pos >= value.size() || ++size > MAX_TAG_SIZE)
                    return {};
                const uint8_t next = value[pos++];
                tag = (tag << 8) | next;
                if ((next & 0x80) == 0)
                    break;
            }
        }
        if (pos >= value.size())
            return {};
        const unsigned length = value[pos++];
        // Parent 0 asks the table only for tags listed without parents.
        const TTagInfo* info = tags != nullptr ? tags->Find(tag, 0) : nullptr;
        text += (text.empty() ? "" : ", ") + TagHex(tag) + (info != nullptr ? " " + info->Name : "") + " (" +
                std::to_string(length) + ")";
    }
    return text;
}

std::string PrivilegesText(std::span<const std::uint8_t> value)
{
    // GlobalPlatform Card Specification, privileges: bit 8 of the first byte first.
    static constexpr const char* NAMES[3][8] = {
        {"Security Domain", "DAP Verification", "Delegated Management", "Card Lock", "Card Terminate",
         "Card Reset (Default Selected)", "CVM Management", "Mandated DAP Verification"},
        {"Trusted Path", "Authorized Management", "Token Verification", "Global Delete", "Global Lock",
         "Global Registry", "Final Application", "Global Service"},
        {"Receipt Generation", "Ciphered Load File Data Block", "Contactless Activation", "Contactless Self-Activation",
         "RFU", "RFU", "RFU", "RFU"}};
    // Accepts one byte or three. Each set bit names its privilege, highest bit first: 80 gives
    // "Security Domain", and 00 gives "none".
    if (value.size() != 1 && value.size() != 3)
        return {};
    std::string text;
    for (size_t i = 0; i < value.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
            if ((value[i] & (0x80 >> bit)) != 0)
                text += (text.empty() ? "" : ", ") + std::string(NAMES[i][bit]);
    return text.empty() ? "none" : text;
}

enum class TRole
{
    Unknown,
    LoadFile,
    Application,
    SecurityDomain,
};

// Names as literals returned by pointer: built into a std::string here, the compiler cuts "INSTALLED" into immediates
// whose first eight letters a spelling check of the binary takes for a word of their own.
const char* LifeCycleText(uint8_t state, TRole role)
{
    // GlobalPlatform Card Specification, life cycle coding of load files, applications, security domains and the
    // card (the issuer security domain carries the card's state).
    if (role == TRole::LoadFile)
        return state == 0x01 ? "LOADED" : "";
    // Bits 8, 2 and 1 set together mark a locked application or security domain.
    const bool locked = (state & 0x83) == 0x83;
    if (role == TRole::Application) {
        if (locked)
            return "LOCKED";
        if (state == 0x03)
            return "INSTALLED";
        // Bits 1 to 3 set with bit 8 clear mean selectable, and bits 4 to 7 carry the
        // application's own state: 07 gives SELECTABLE, and 0F adds the application-specific note.
        if ((state & 0x87) == 0x07)
            return (state & 0x78) != 0 ? "SELECTABLE, application-specific state" : "SELECTABLE";
        return "";
    }
    // The exact values come before the locked test, so FF gives TERMINATED here. For an
    // application, which is tested for locked first, FF gives LOCKED.
    switch (state) {
    case 0x01:
        return role == TRole::SecurityDomain ? "OP_READY (issuer security domain)" : "LOADED (load file) or OP_READY";
    case 0x03:
        return "INSTALLED";
    case 0x07:
        return role == TRole::SecurityDomain ? "SELECTABLE, or INITIALIZED (issuer security domain)"
                                             : "SELECTABLE, or INITIALIZED (card)";
    case 0x0F:
        return role == TRole::SecurityDomain ? "PERSONALIZED, or SECURED (issuer security domain)"
                                             : "PERSONALIZED, or SECURED (card)";
    case 0x7F:
        return "CARD_LOCKED";
    case 0xFF:
        return "TERMINATED";
    default:
        return locked ? "LOCKED" : "";
    }
}

std::string KeyInfoText(std::span<const std::uint8_t> value)
{
    // GlobalPlatform Card Specification, key types; 'FF' starts the extended format.
    struct TKeyType
    {
        uint8_t Type;
        const char* Name;
    };
    static constexpr TKeyType TYPES[] = {{0x80, "DES"},
                                         {0x81, "Triple DES (reserved)"},
                                         {0x82, "Triple DES in CBC mode"},
                                         {0x83, "DES in ECB mode"},
                                         {0x84, "DES in CBC mode"},
                                         {0x85, "TLS pre-shared key"},
                                         {0x88, "AES"},
                                         {0x90, "HMAC-SHA1"},
                                         {0x91, "HMAC-SHA1-160"},
                                         {0xA0, "RSA public exponent e"},
                                         {0xA1, "RSA modulus N (public)"},
                                         {0xA2, "RSA modulus N (private)"},
                                         {0xA3, "RSA private exponent d"},
                                         {0xA4, "RSA CRT P"},
                                         {0xA5, "RSA CRT Q"},
                                         {0xA6, "RSA CRT PQ"},
                                         {0xA7, "RSA CRT DP1"},
                                         {0xA8, "RSA CRT DQ1"},
                                         {0xB0, "ECC public key"},
                                         {0xB1, "ECC private key"},
                                         {0xB2, "ECC field parameter P"},
                                         {0xB3, "ECC parameter A"},
                                         {0xB4, "ECC parameter B"},
                                         {0xB5, "ECC parameter G"},
                                         {0xB6, "ECC parameter N"},
                                         {0xB7, "ECC parameter k"},
                                         {0xF0, "ECC key parameters reference"}};
    // Reads the key identifier, the key version, then type and length pairs with one-byte lengths:
    // 01 01 88 10 gives "key 01, version 01: AES 16 bytes". Fewer than four bytes, or an odd
    // count, gives empty.
    if (value.size() < 4)
        return {};
    char head[48];
    std::snprintf(head, sizeof head, "key %02X, version %02X:", value[0], value[1]);
    std::string text = head;
    // FF as the first type means the extended format, which is not taken apart.
    if (value[2] == 0xFF)
        return text + " extended format";
    if (value.size() % 2 != 0)
        return {};
    for (size_t i = 2; i + 1 < value.size(); i += 2) {
        const auto* type =
            std::find_if(std::begin(TYPES), std::end(TYPES), [&](const TKeyType& t) { return t.Type == value[i]; });
        char unknown[16];
        std::snprintf(unknown, sizeof unknown, "type %02X", value[i]);
        text += (i == 2 ? " " : ", ") + std::string(type != std::end(TYPES) ? type->Name : unknown) + " " +
                std::to_string(value[i + 1]) + " bytes";
    }
    return text;
}

struct TCplcField
{
    const char* Name;
    int Size;
    bool Date;
};

// GlobalPlatform Card Specification, GET DATA of the CPLC: 42 bytes in this order.
constexpr TCplcField CPLC_FIELDS[] = {{"IC fabricator", 2, false},
                                      {"IC type", 2, false},
                                      {"Operating system identifier", 2, false},
                                      {"Operating system release date", 2, true},
                                      {"Operating system release level", 2, false},
                                      {"IC fabrication date", 2, true},
                                      {"IC serial number", 4, false},
                                      {"IC batch identifier", 2, false},
                                      {"IC module fabricator", 2, false},
                                      {"IC module packaging date", 2, true},
                                      {"ICC manufacturer", 2, false},
                                      {"IC embedding date", 2, true},
                                      {"IC pre-personalizer", 2, false},
                                      {"IC pre-personalization date", 2, true},
                                      {"IC pre-personalization equipment identifier", 4, false},
                                      {"IC personalizer", 2, false},
                                      {"IC personalization date", 2, true},
                                      {"IC personalization equipment identifier", 4, false}};
// The field sizes above add up to this, so once the size is checked each subspan below stays
// inside the value.
constexpr size_t CPLC_SIZE = 42;

struct TShown
{
    std::string Meaning;
    std::vector<std::pair<std::string, std::string>> Parts; ///< name, value: lines of their own below the node
};

// Turns a primitive node's value into the form its table entry names. With no entry, or a form
// that does not fit the bytes, Meaning stays empty and only hex is shown. Parts is filled only for
// a CPLC.
TShown Show(const TTlvTree& tree, size_t index, std::span<const std::uint8_t> data, const TTagInfo* info,
            const TTlvStyle& style)
{
    TShown shown;
    const TTlvNode& node = tree.Nodes[index];
    const auto value = data.subspan(node.ValueOffset, node.Length);
    const TValueKind kind = info != nullptr ? info->Kind : TValueKind::Hex;
    // A fixed reference year from the style makes CPLC decades repeatable; otherwise the current
    // year is used.
    const int year = style.ReferenceYear != 0 ? style.ReferenceYear : ThisYear();
    switch (kind) {
    case TValueKind::Hex:
        break;
    case TValueKind::Ascii:
        shown.Meaning = AsciiText(value);
        break;
    case TValueKind::Bcd:
        shown.Meaning = BcdText(value);
        break;
    case TValueKind::Date:
        shown.Meaning = DateText(value);
        break;
    case TValueKind::Number:
        shown.Meaning = NumberText(value);
        break;
    case TValueKind::Oid:
        shown.Meaning = OidText(value);
        break;
    case TValueKind::Dol:
        shown.Meaning = DolText(value, style.Tags);
        break;
    case TValueKind::Privileges:
        shown.Meaning = PrivilegesText(value);
        break;
    case TValueKind::KeyInfo:
        shown.Meaning = KeyInfoText(value);
        break;
    case TValueKind::LifeCycle: {
        if (value.size() != 1)
            break;
        // What the entry is follows from its siblings: privileges make it an application or a security domain,
        // a load file has none.
        TRole role = TRole::Unknown;
        // A top-level node has no siblings to judge by, so its role stays Unknown.
        if (node.Parent >= 0) {
            const TTlvNode& parent = tree.Nodes[static_cast<size_t>(node.Parent)];
            bool privileges = false;
            bool securityDomain = false;
            bool loadFileOnly = false;
            // The parent's subtree is the Children nodes after it, and the Parent test keeps only
            // direct siblings, the node itself included.
            for (size_t i = static_cast<size_t>(node.Parent) + 1;
                 i <= static_cast<size_t>(node.Parent) + parent.Children; ++i) {
                const TTlvNode& sibling = tree.Nodes[i];
                if (sibling.Parent != node.Parent)
                    continue;
                if (sibling.Tag == 0xC5) {
                    privileges = true;
                    // Bit 8 of the first privilege byte is the Security Domain privilege.
                    securityDomain = sibling.Length > 0 && (data[sibling.ValueOffset] & 0x80) != 0;
                }
                // Tags CE and 84 among the siblings mark a load file, but only when there are no
                // privileges.
                loadFileOnly = loadFileOnly || sibling.Tag == 0xCE || sibling.Tag == 0x84;
            }
            if (privileges)
                role = securityDomain ? TRole::SecurityDomain : TRole::Application;
            else if (loadFileOnly)
                role = TRole::LoadFile;
        }
        shown.Meaning = LifeCycleText(value[0], role);
        break;
    }
    case TValueKind::Cplc: {
        if (value.size() != CPLC_SIZE) {
            shown.Meaning = "not the " + std::to_string(CPLC_SIZE) + " bytes of a CPLC";
            break;
        }
        size_t pos = 0;
        for (const TCplcField& field : CPLC_FIELDS) {
            const auto part = value.subspan(pos, static_cast<size_t>(field.Size));
            std::string text = HexText(part);
            // Each date field is two YDDD bytes, read against the reference year.
            if (field.Date)
                text += " = " + CplcDate(part[0], part[1], year);
            shown.Parts.emplace_back(field.Name, std::move(text));
            pos += static_cast<size_t>(field.Size);
        }
        break;
    }
    }
    return shown;
}

std::string LengthText(size_t length)
{
    return std::to_string(length) + (length == 1 ? " byte" : " bytes");
}

// Writes a leading comma, so the caller must already have opened the object with a first field.
void AppendJsonField(std::string& out, std::string_view name, std::string_view text)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += JsonString(text);
}

} // namespace

// Pads the tag to its byte count by magnitude: 6F gives "6F", 9F38 gives "9F38", and 1F8101 gives
// "1F8101".
std::string TagHex(uint32_t tag)
{
    char text[12];
    if (tag > 0xFFFFFF)
        std::snprintf(text, sizeof text, "%08X", tag);
    else if (tag > 0xFFFF)
        std::snprintf(text, sizeof text, "%06X", tag);
    else if (tag > 0xFF)
        std::snprintf(text, sizeof text, "%04X", tag);
    else
        std::snprintf(text, sizeof text, "%02X", tag);
    return text;
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            out += escaped;
        } else
            out += c;
    }
    return out + "\"";
}

// Parses the whole buffer as one level at depth 0 with no parent (-1). On failure the partial
// nodes and the padding are dropped, so the writers show all bytes raw with the Note.
TTlvTree ParseTlv(std::span<const std::uint8_t> data)
{
    TTlvTree tree;
    if (data.empty()) {
        tree.Note = "no data";
        return tree;
    }
    tree.Ok = ParseLevel(data, 0, data.size(), 0, -1, tree.Nodes, tree.Note, tree.Padding);
    if (!tree.Ok) {
        tree.Nodes.clear();
        tree.Padding = 0;
    }
    return tree;
}

// Reads sections such as "[Source in 6F,A5]": the part before " in " is the source, and the hex
// tags after it are the parents the entries below need; without " in " there are no parents. Each
// line "9F38=Name | dol" becomes an entry, and the optional word after " | " names the value form.
// A malformed header, key or form fails the whole load.
bool TTagTable::Load(const std::filesystem::path& tableFile, std::string& error)
{
    TIniFile ini;
    if (!ini.Load(tableFile.string(), error))
        return false;
    if (!ini.Existed) {
        error = "no tag table " + tableFile.string();
        return false;
    }
    entries_.clear();
    std::string source;
    std::vector<uint32_t> parents;
    // One pass over the lines: the INI layer gives the keys of a section, but the sections here repeat
    // sources with different parents, so they are taken in file order.
    for (const std::string& line : ini.Lines) {
        const size_t start = line.find_first_not_of(" \t");
        // Blank lines and ; or # comments are skipped before any header or key is looked for.
        if (start == std::string::npos || line[start] == ';' || line[start] == '#')
            continue;
        const size_t end = line.find_last_not_of(" \t\r");
        if (line[start] == '[' && line[end] == ']') {
            const std::string section = line.substr(start + 1, end - start - 1);
            const size_t in = section.find(" in ");
            source = section.substr(0, in);
            parents.clear();
            if (in != std::string::npos) {
                const std::string list = section.substr(in + 4);
                size_t from = 0;
                // Each comma-separated piece must be one to four hex bytes; an empty piece fails.
                while (from <= list.size()) {
                    const size_t comma = std::min(list.find(',', from), list.size());
                    const auto bytes = ParseHexText(std::string_view(list).substr(from, comma - from));
                    if (!bytes || bytes->empty() || bytes->size() > 4) {
                        error = tableFile.string() + ": [" + section + "]: expected parent tags in hex";
                        return false;
                    }
                    uint32_t tag = 0;
                    for (const uint8_t b : *bytes)
                        tag = (tag << 8) | b;
                    parents.push_back(tag);
                    from = comma + 1;
                }
            }
            continue;
        }
        const size_t equals = line.find('=');
        const auto key = equals == std::string::npos ? std::nullopt : ParseHexText(line.substr(0, equals));
        // A key line before any header has no source and is refused, as is a key of more than four
        // bytes.
        if (!key || key->empty() || key->size() > 4 || source.empty()) {
            error = tableFile.string() + ": not a tag line: " + line;
            return false;
        }
        TEntry entry;
        for (const uint8_t b : *key)
            entry.Tag = (entry.Tag << 8) | b;
        entry.Parents = parents;
        entry.Info.Source = source;
        std::string name = line.substr(equals + 1);
        TValueKind kind = TValueKind::Hex;
        // The last " | " splits off the form, so a name may itself contain " | ".
        if (const size_t bar = name.rfind(" | "); bar != std::string::npos) {
            static constexpr std::pair<std::string_view, TValueKind> KINDS[] = {{"hex", TValueKind::Hex},
                                                                                {"ascii", TValueKind::Ascii},
                                                                                {"bcd", TValueKind::Bcd},
                                                                                {"date", TValueKind::Date},
                                                                                {"number", TValueKind::Number},
                                                                                {"oid", TValueKind::Oid},
                                                                                {"dol", TValueKind::Dol},
                                                                                {"cplc", TValueKind::Cplc},
                                                                                {"lifecycle", TValueKind::LifeCycle},
                                                                                {"privileges", TValueKind::Privileges},
                                                                                {"keyinfo", TValueKind::KeyInfo}};
            std::string word = name.substr(bar + 3);
            word.erase(word.find_last_not_of(" \t\r") + 1);
            const auto* found =
                std::find_if(std::begin(KINDS), std::end(KINDS), [&](const auto& k) { return k.first == word; });
            if (found == std::end(KINDS)) {
                error = tableFile.string() + ": unknown value form '" + word + "' in: " + line;
                return false;
            }
            kind = found->second;
            name.resize(bar);
        }
        const size_t first = name.find_first_not_of(" \t");
        const size_t last = name.find_last_not_of(" \t\r");
        // A name of blanks only becomes empty.
        entry.Info.Name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        entry.Info.Kind = kind;
        entries_.push_back(std::move(entry));
    }
    return true;
}

// An entry whose parents include the parent tag wins at once. Otherwise the first parentless entry
// in file order is the answer, or null if there is none. Parent 0 only finds parentless entries.
const TTagInfo* TTagTable::Find(uint32_t tag, uint32_t parent) const
{
    const TTagInfo* anywhere = nullptr;
    for (const TEntry& entry : entries_) {
        if (entry.Tag != tag)
            continue;
        if (entry.Parents.empty()) {
            if (anywhere == nullptr)
                anywhere = &entry.Info;
        } else if (parent != 0 &&
                   std::find(entry.Parents.begin(), entry.Parents.end(), parent) != entry.Parents.end()) {
            return &entry.Info;
        }
    }
    return anywhere;
}

// Writes one line per node, indented two spaces per depth after the caller's indent, then any CPLC
// parts one level deeper. A failed tree becomes one line with the note and all bytes in hex.
void WriteTlvText(std::string& out, std::span<const std::uint8_t> data, const TTlvTree& tree, const TTlvStyle& style,
                  std::string_view indent)
{
    if (!tree.Ok) {
        out += indent;
        out += "Not BER-TLV (" + tree.Note + ")";
        if (!data.empty())
            out += ": " + HexText(data);
        out += '\n';
        return;
    }
    for (size_t i = 0; i < tree.Nodes.size(); ++i) {
        const TTlvNode& node = tree.Nodes[i];
        // Top-level nodes are looked up with parent 0, so only parentless table entries can name
        // them.
        const uint32_t parentTag = node.Parent >= 0 ? tree.Nodes[static_cast<size_t>(node.Parent)].Tag : 0;
        const TTagInfo* info = style.Tags != nullptr ? style.Tags->Find(node.Tag, parentTag) : nullptr;
        out += indent;
        out.append(static_cast<size_t>(node.Depth) * 2, ' ');
        out += TagHex(node.Tag);
        out += ' ';
        out += info != nullptr ? info->Name : "Unknown tag";
        out += ", ";
        out += LengthText(node.Length);
        // Constructed nodes show their bytes only when a note says they were not taken apart.
        if ((!node.Constructed || !node.Note.empty()) && node.Length > 0) {
            out += ": ";
            out += HexText(data.subspan(node.ValueOffset, node.Length));
        }
        if (!node.Note.empty()) {
            out += " (" + node.Note + ")";
        } else if (!node.Constructed) {
            const TShown shown = Show(tree, i, data, info, style);
            if (!shown.Meaning.empty())
                out += " = " + shown.Meaning;
            for (const auto& [name, value] : shown.Parts) {
                out += '\n';
                out += indent;
                out.append(static_cast<size_t>(node.Depth + 1) * 2, ' ');
                out += name + ": " + value;
            }
        }
        out += '\n';
    }
    // Counts only the padding between top-level objects, since the nested levels' padding stays in
    // ParseLevel's locals.
    if (tree.Padding > 0)
        out += std::string(indent) + "(" + LengthText(tree.Padding) + " of padding)\n";
}

// Writes the nodes as a JSON array of objects, with children nested under "children". A failed
// tree becomes one object holding the hex and the note.
void WriteTlvJson(std::string& out, std::span<const std::uint8_t> data, const TTlvTree& tree, const TTlvStyle& style)
{
    if (!tree.Ok) {
        out += "{\"hex\":" + JsonString(HexText(data));
        AppendJsonField(out, "note", "not BER-TLV: " + tree.Note);
        out += '}';
        return;
    }
    out += '[';
    // Nodes come in tree order: a node's children follow it, so an array closes when the depth falls back.
    int depth = 0;
    for (size_t i = 0; i < tree.Nodes.size(); ++i) {
        const TTlvNode& node = tree.Nodes[i];
        // Closes one child array and its parent object for each level the depth falls. For 6F{84}
        // then 90 the output is [{...6F...,"children":[{...84...}]},{...90...}].
        for (; depth > node.Depth; --depth)
            out += "]}";
        // No comma goes right after an opening bracket, so the first element of each array has
        // none.
        if (i > 0 && out.back() != '[')
            out += ',';
        const uint32_t parentTag = node.Parent >= 0 ? tree.Nodes[static_cast<size_t>(node.Parent)].Tag : 0;
        const TTagInfo* info = style.Tags != nullptr ? style.Tags->Find(node.Tag, parentTag) : nullptr;
        out += "{\"tag\":" + JsonString(TagHex(node.Tag));
        if (info != nullptr)
            AppendJsonField(out, "name", info->Name);
        out += ",\"length\":" + std::to_string(node.Length);
        if (!node.Constructed || !node.Note.empty())
            AppendJsonField(out, "value", HexText(data.subspan(node.ValueOffset, node.Length)));
        if (!node.Note.empty()) {
            AppendJsonField(out, "note", node.Note);
        } else if (!node.Constructed) {
            const TShown shown = Show(tree, i, data, info, style);
            if (!shown.Meaning.empty())
                AppendJsonField(out, "meaning", shown.Meaning);
            if (!shown.Parts.empty()) {
                out += ",\"parts\":{";
                for (size_t p = 0; p < shown.Parts.size(); ++p)
                    out += (p == 0 ? "" : ",") + JsonString(shown.Parts[p].first) + ":" +
                           JsonString(shown.Parts[p].second);
                out += '}';
            }
        }
        // The object stays open while its children follow; the closing loops above and below end
        // it.
        if (node.Constructed && node.Note.empty() && node.Children > 0) {
            out += ",\"children\":[";
            ++depth;
            continue;
        }
        // A constructed node of length 0 gets an empty children array.
        if (node.Constructed && node.Note.empty())
            out += ",\"children\":[]";
        out += '}';
    }
    // Closes the arrays still open after the last node.
    for (; depth > 0; --depth)
        out += "]}";
    out += ']';
}

} // namespace quillon::decode
