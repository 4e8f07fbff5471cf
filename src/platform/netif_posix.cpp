/*
 * Lists the interfaces by folding getifaddrs' one-entry-per-address list into one NetInterface per
 * name, then marks the one that carries the IPv4 default route. The route comes from a separate
 * source, the kernel's routing table text, and the two are joined by interface name.
 */
#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errno_text.h"
#include "platform/netif.h"

namespace lq::platform {
namespace {

// The interface of the IPv4 default route of lowest metric, from the
// kernel's routing table ("" when there is none, or elsewhere than Linux).
std::string defaultRouteInterface() {
    // Where this file does not exist the stream fails, neither loop nor header read yields
    // anything, and the result is "".
    std::ifstream in("/proc/net/route");
    std::string line, best;
    long bestMetric = LONG_MAX;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        // A line with fewer than eight fields is skipped.
        if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        const long flagBits = std::strtol(flags.c_str(), nullptr, 16);
        // A default route has both destination and mask zero. Flags are hexadecimal: "0003" gives
        // 3, and 3 & 1 is 1, so that route is up and counts.
        if (dest != "00000000" || mask != "00000000" || (flagBits & 1) == 0) continue;  // 1: RTF_UP
        const long m = std::strtol(metric.c_str(), nullptr, 10);
        // Strictly less, so the first of equal metrics wins: with 600, 100, 100 the second line is
        // kept.
        if (m < bestMetric) {
            bestMetric = m;
            best = iface;
        }
    }
    return best;
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return Result<std::vector<NetInterface>>::failure(std::string("route ip+net: ") + errnoText(errno));
    std::vector<NetInterface> out;
    // getifaddrs gives one entry per address; group them by interface while
    // keeping the order in which each interface first appears.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Looked up afresh for each entry, because push_back may move the elements and leave an
        // older pointer dangling.
        NetInterface* itf = nullptr;
        for (auto& i : out)
            if (i.name == a->ifa_name) itf = &i;
        if (itf == nullptr) {
            out.push_back(
                NetInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}, false});
            itf = &out.back();
        }
        // An interface without an address is still listed, with `addresses` empty.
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
    const std::string route = defaultRouteInterface();
    for (auto& i : out) i.defaultRoute = !route.empty() && i.name == route;
    return Result<std::vector<NetInterface>>::success(std::move(out));
}

}  // namespace lq::platform
#endif
