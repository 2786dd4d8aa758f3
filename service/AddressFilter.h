// The list of IPv4 and IPv6 clients or networks the daemon accepts connections from.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// Addresses and networks of either family ("192.0.2.7", "10.0.0.0/8", "2001:db8::/32", "::1"). An empty
/// filter allows every address. IPv4 entries also match the same clients seen through an IPv6 listener.
class TAddressFilter
{
public:
    /// Parses entries separated by commas or blanks. False with `error` naming the bad entry;
    /// the filter is then left unchanged.
    bool Parse(std::string_view text, std::string& error);
    /// `address` in host byte order.
    bool Allows(uint32_t address) const;
    /// IPv4 clients as IPv4-mapped addresses (::ffff:a.b.c.d).
    bool Allows(const in6_addr& address) const;
    bool Empty() const { return Networks.empty(); }

    /// ::ffff:a.b.c.d for the IPv4 address in host byte order.
    static in6_addr MapIpv4(uint32_t address);

private:
    struct TNetwork
    {
        in6_addr Address; ///< host bits cleared
        int PrefixBits;
    };
    std::vector<TNetwork> Networks;
};

} // namespace quillon
