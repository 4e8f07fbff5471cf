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

// The LAN address for this run and the other addresses it could have been.
struct LANChoice {
    std::string address;
    std::vector<std::string> others;  // "10.8.0.2 (tun0)", in system order
};

// The address the phone reaches the PC by. `wanted` (from --lan-ip or
// LQ_LAN_IP; "" for none) is taken when it is an address of an up interface;
// otherwise the first usable address of the interface that carries the
// default route, as the others (a virtual machine's host-only adapter, a VPN)
// lead nowhere the phone is; without one, chooseLANIP's rule.
Result<LANChoice> chooseLANAddress(const std::vector<platform::NetInterface>& interfaces, const std::string& wanted);

// chooseLANAddress over the system's interfaces.
Result<LANChoice> detectLANAddress(const std::string& wanted);

}  // namespace lq::lan
