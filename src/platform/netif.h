#pragma once
// Network interfaces as the system reports them, in its order.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace lq::platform {

struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    // Each address as raw bytes: 4 for IPv4, 16 for IPv6.
    std::vector<std::vector<std::uint8_t>> addresses;
    // The system's IPv4 default route leaves through it (the one of lowest
    // metric where there are several): the way to the home router, where
    // host-only adapters of virtual machines have none.
    bool defaultRoute = false;
};

Result<std::vector<NetInterface>> listInterfaces();

}  // namespace lq::platform
