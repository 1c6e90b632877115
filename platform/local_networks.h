#pragma once
#include <cstdint>
#include <vector>

namespace platform {

// One IPv4 address of a network adapter; both values in host byte order.
struct ipv4_network {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;

    std::uint32_t broadcast() const { return address | ~mask; }
    // The host lies in this network.
    bool holds(std::uint32_t host) const { return (host & mask) == (address & mask); }
};

// The IPv4 addresses of the adapters that are up and not loopback, in the system's order.
// 0, or the errno value of the failed query.
int local_ipv4_networks(std::vector<ipv4_network>& out);

}  // namespace platform
