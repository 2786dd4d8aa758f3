// The list of IPv4 clients or networks the daemon accepts connections from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// IPv4 addresses and networks ("192.0.2.7", "10.0.0.0/8"). An empty filter allows every address.
class TAddressFilter
{
public:
    /// Parses entries separated by commas or blanks. False with `error` naming the bad entry;
    /// the filter is then left unchanged.
    bool Parse(std::string_view text, std::string& error);
    /// `address` in host byte order.
    bool Allows(uint32_t address) const;
    bool Empty() const { return Networks.empty(); }

private:
    struct TNetwork
    {
        uint32_t Address; ///< host byte order, host bits cleared
        uint32_t Mask;
    };
    std::vector<TNetwork> Networks;
};

} // namespace quillon
