#include "lan/lan_address.h"

#include <optional>

namespace lq::lan {
namespace {

std::optional<std::vector<std::uint8_t>> ipv4Form(const std::vector<std::uint8_t>& a) {
    if (a.size() == 4) return a;
    if (a.size() == 16) {
        for (int i = 0; i < 10; ++i)
            if (a[i] != 0) return std::nullopt;
        if (a[10] != 0xff || a[11] != 0xff) return std::nullopt;
        return std::vector<std::uint8_t>(a.begin() + 12, a.end());
    }
    return std::nullopt;
}

std::string dotted(const std::vector<std::uint8_t>& v4) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
}

}  // namespace

bool isPrivateIPv4(const std::vector<std::uint8_t>& address) {
    auto v4 = ipv4Form(address);
    if (!v4) return false;
    auto b0 = (*v4)[0], b1 = (*v4)[1];
    return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
}

Result<std::string> chooseLANIP(const std::vector<platform::NetInterface>& interfaces) {
    std::string fallback;
    for (const auto& itf : interfaces) {
        if (!itf.up || itf.loopback) continue;
        for (const auto& addr : itf.addresses) {
            auto v4 = ipv4Form(addr);
            if (!v4 || (*v4)[0] == 127) continue;
            std::string text = dotted(*v4);
            if (text.rfind("169.254.", 0) == 0) continue;
            if (isPrivateIPv4(addr)) return Result<std::string>::success(text);
            if (fallback.empty()) fallback = text;
        }
    }
    if (!fallback.empty()) return Result<std::string>::success(fallback);
    return Result<std::string>::failure(kNoLANAddress);
}

Result<std::string> detectLANIP() {
    auto list = platform::listInterfaces();
    if (list.error) return Result<std::string>::failure(list.error);
    return chooseLANIP(list.value);
}

}  // namespace lq::lan
