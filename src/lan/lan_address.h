#pragma once
// Choosing the PC's LAN address.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/netif.h"

namespace lq::lan {

inline constexpr const char* kNoLANAddress = "LAN IPv4 address not found. Connect the PC to Wi-Fi/LAN first";

// True when the address (4 or 16 bytes) has an IPv4 form inside 10/8,
// 172.16/12 or 192.168/16.
bool isPrivateIPv4(const std::vector<std::uint8_t>& address);

// The choice over a list of interfaces in system order: the first private
// address of an up, non-loopback interface, else the first other usable one.
Result<std::string> chooseLANIP(const std::vector<platform::NetInterface>& interfaces);

// chooseLANIP over the system's interfaces.
Result<std::string> detectLANIP();

}  // namespace lq::lan
