// Parsing and matching of the allowed-client list.
#include "AddressFilter.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quillon {
namespace {

// IPv4 networks are kept as IPv4-mapped IPv6 ones, so one comparison serves both families.
constexpr int MAPPED_PREFIX_BITS = 96;

// Zeros every bit after the first `prefixBits`. With 100, bytes 0 to 11 stay, byte 12 is masked
// with F0, and bytes 13 to 15 become zero.
void ClearHostBits(in6_addr& address, int prefixBits)
{
    for (int byte = 0; byte < 16; ++byte) {
        const int keep = prefixBits - byte * 8;
        if (keep >= 8)
            continue;
        address.s6_addr[byte] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    }
}

} // namespace

// `address` is in host order. The result is ::ffff:a.b.c.d, whose last four bytes are in network
// order after htonl.
in6_addr TAddressFilter::MapIpv4(uint32_t address)
{
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xFF;
    mapped.s6_addr[11] = 0xFF;
    const uint32_t network = htonl(address);
    std::memcpy(&mapped.s6_addr[12], &network, 4);
    return mapped;
}

// Entries are split on commas, spaces and tabs. `Networks` is replaced only when every entry
// parses, so a failure keeps the previous list; empty text gives an empty list.
bool TAddressFilter::Parse(std::string_view text, std::string& error)
{
    std::vector<TNetwork> parsed;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(", \t", pos);
        if (start == std::string_view::npos)
            break;
        size_t end = text.find_first_of(", \t", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view entry = text.substr(start, end - start);
        pos = end;

        const size_t slash = entry.find('/');
        const std::string address(entry.substr(0, slash));
        // A colon anywhere in the address part selects IPv6.
        const bool v6 = address.find(':') != std::string::npos;
        const int maxBits = v6 ? 128 : 32;
        int prefix = maxBits;
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            // The prefix must be all digits and within the family's range; a slash with nothing
            // after it fails.
            if (bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 ||
                prefix > maxBits) {
                error = "bad network prefix in \"" + std::string(entry) + "\"";
                return false;
            }
        }
        TNetwork network{};
        if (v6) {
            if (inet_pton(AF_INET6, address.c_str(), &network.Address) != 1) {
                error = "not an IPv6 address or network: \"" + std::string(entry) + "\"";
                return false;
            }
            network.PrefixBits = prefix;
        } else {
            in_addr parsedAddress{};
            if (inet_pton(AF_INET, address.c_str(), &parsedAddress) != 1) {
                error = "not an IPv4 address or network: \"" + std::string(entry) + "\"";
                return false;
            }
            network.Address = MapIpv4(ntohl(parsedAddress.s_addr));
            // The IPv4 prefix is shifted past the 96 mapped bits; for example, /24 becomes 120.
            network.PrefixBits = MAPPED_PREFIX_BITS + prefix;
        }
        ClearHostBits(network.Address, network.PrefixBits);
        parsed.push_back(network);
    }
    Networks = std::move(parsed);
    return true;
}

bool TAddressFilter::Allows(uint32_t address) const
{
    return Allows(MapIpv4(address));
}

bool TAddressFilter::Allows(const in6_addr& address) const
{
    // An empty list allows every client.
    if (Networks.empty())
        return true;
    for (const TNetwork& network : Networks) {
        // The client is masked with each network's prefix in turn and compared byte for byte.
        in6_addr masked = address;
        ClearHostBits(masked, network.PrefixBits);
        if (std::memcmp(&masked, &network.Address, sizeof masked) == 0)
            return true;
    }
    return false;
}

} // namespace quillon
