#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/netif.h"

namespace lq::platform {

Result<std::vector<NetInterface>> listInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Result<std::vector<NetInterface>>::failure(std::string("route ip+net: ") + std::strerror(errno));
    std::vector<NetInterface> out;
    // getifaddrs gives one entry per address; group them by interface while
    // keeping the order in which each interface first appears.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        NetInterface* itf = nullptr;
        for (auto& i : out)
            if (i.name == a->ifa_name) itf = &i;
        if (itf == nullptr) {
            out.push_back(NetInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0,
                                       (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
            itf = &out.back();
        }
        if (a->ifa_addr == nullptr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
            itf->addresses.emplace_back(b, b + 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
            itf->addresses.emplace_back(b, b + 16);
        }
    }
    ::freeifaddrs(list);
    return Result<std::vector<NetInterface>>::success(std::move(out));
}

}  // namespace lq::platform
#endif
