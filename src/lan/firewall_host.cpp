// The facts of this system that the firewall step needs where there is no
// Windows Firewall.
#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include "lan/firewall.h"
#include "platform/files.h"

namespace lq::lan {

std::optional<int> interfacePrefixLength(const std::string& ip) {
    in_addr want{};
    if (::inet_pton(AF_INET, ip.c_str(), &want) != 1) return std::nullopt;
    ifaddrs* list = nullptr;
    // On success the list belongs to this function, so the loop ends through its own condition
    // instead of returning from inside, and the free after it is reached on a match too.
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<int> found;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        // getifaddrs may leave the address or netmask of an entry null, so both are tested before
        // the family is read.
        if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (addr->sin_addr.s_addr != want.s_addr) continue;
        auto* mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
        found = std::popcount(ntohl(mask->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return found;
}

LinuxFirewallHost systemLinuxFirewallHost() {
    LinuxFirewallHost host;
    host.root = ::geteuid() == 0;
    host.prefixLength = interfacePrefixLength;
    host.readFile = [](const std::string& path) -> std::optional<std::string> {
        std::string text;
        if (!files::readFile(path, text).ok()) return std::nullopt;
        return text;
    };
    return host;
}

}  // namespace lq::lan
#endif
