// Parsing and matching of the allowed-client list.
#include "AddressFilter.h"

#include <arpa/inet.h>

#include <charconv>

namespace quillon {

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
        int prefix = 32;
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 || prefix > 32) {
                error = "bad network prefix in \"" + std::string(entry) + "\"";
                return false;
            }
        }
        in_addr parsedAddress{};
        if (inet_pton(AF_INET, address.c_str(), &parsedAddress) != 1) {
            error = "not an IPv4 address or network: \"" + std::string(entry) + "\"";
            return false;
        }
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        parsed.push_back({ntohl(parsedAddress.s_addr) & mask, mask});
    }
    Networks = std::move(parsed);
    return true;
}

bool TAddressFilter::Allows(uint32_t address) const
{
    if (Networks.empty())
        return true;
    for (const TNetwork& network : Networks) {
        if ((address & network.Mask) == network.Address)
            return true;
    }
    return false;
}

} // namespace quillon
