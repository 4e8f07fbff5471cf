/*
 * Lists the adapters by asking Windows for the whole list in one buffer, then copying each adapter
 * and its unicast addresses into a NetInterface. A separate routing lookup gives the index that
 * marks the default route. winsock2.h has to come before anything that includes windows.h, whose
 * older socket declarations clash with it, so the include order is fixed.
 */
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/netif.h"
#include "platform/text_win.h"

namespace lq::platform {

Result<std::vector<NetInterface>> listInterfaces() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 15 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        // When the buffer is too small the call stores the needed size in `size`, and the next
        // turn resizes to it. After four such answers rc is still ERROR_BUFFER_OVERFLOW and is
        // reported as a failure below.
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                  &size);
    }
    // No adapters at all is an empty list, not an error.
    if (rc == ERROR_NO_DATA) return Result<std::vector<NetInterface>>::success({});
    if (rc != NO_ERROR)
        return Result<std::vector<NetInterface>>::failure("GetAdaptersAddresses: " + systemErrorText(rc));

    // The interface the system would send to a public address through: a
    // routing table lookup, nothing is sent.
    DWORD routeIndex = 0;
    const bool haveRoute = GetBestInterface(htonl(0x08080808), &routeIndex) == NO_ERROR;
    std::vector<NetInterface> out;
    // The entries and the strings and addresses they point to lie inside `buffer`, so it must stay
    // alive and unresized during this loop.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        NetInterface itf;
        itf.name = a->FriendlyName != nullptr ? utf8FromWide(a->FriendlyName) : std::string();
        itf.up = a->OperStatus == IfOperStatusUp;
        itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        // routeIndex means something only when the lookup succeeded, hence the test of haveRoute
        // first.
        itf.defaultRoute = haveRoute && a->IfIndex == routeIndex;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr) continue;
            if (sa->sa_family == AF_INET) {
                auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                itf.addresses.emplace_back(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                itf.addresses.emplace_back(b, b + 16);
            }
        }
        out.push_back(std::move(itf));
    }
    return Result<std::vector<NetInterface>>::success(std::move(out));
}

}  // namespace lq::platform
#endif
