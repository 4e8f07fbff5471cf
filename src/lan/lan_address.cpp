/*
 * Picks the IPv4 address to use on the LAN from the system's interface list. Both choosers first
 * reduce the interfaces to a flat list of usable addresses in system order, then select from it by
 * text, by default route or by private range. detectLANAddress feeds the real interface list into
 * chooseLANAddress, so the choice itself depends on its arguments alone. When nothing fits, the
 * result is a failure and not an empty address.
 */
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

namespace {

// A usable IPv4 address of an up, non-loopback interface (not 127/8, not
// link-local), in system order.
struct Candidate {
    std::string text;
    // Points into the caller's interface list, which must outlive the candidate.
    const platform::NetInterface* itf;
    bool isPrivate;
};

std::vector<Candidate> candidates(const std::vector<platform::NetInterface>& interfaces) {
    std::vector<Candidate> all;
    for (const auto& itf : interfaces) {
        if (!itf.up || itf.loopback) continue;
        for (const auto& addr : itf.addresses) {
            auto v4 = ipv4Form(addr);
            if (!v4 || (*v4)[0] == 127) continue;
            std::string text = dotted(*v4);
            if (text.rfind("169.254.", 0) == 0) continue;
            all.push_back({text, &itf, isPrivateIPv4(addr)});
        }
    }
    return all;
}

// The first private candidate, else the first other one; null for none.
const Candidate* firstPreferred(const std::vector<Candidate>& all) {
    for (const auto& c : all)
        if (c.isPrivate) return &c;
    return all.empty() ? nullptr : &all.front();
}

}  // namespace

Result<std::string> chooseLANIP(const std::vector<platform::NetInterface>& interfaces) {
    const auto all = candidates(interfaces);
    // The pointer leads into `all`, so the text is copied into the result before the list goes
    // away.
    const Candidate* c = firstPreferred(all);
    if (c == nullptr) return Result<std::string>::failure(kNoLANAddress);
    return Result<std::string>::success(c->text);
}

Result<LANChoice> chooseLANAddress(const std::vector<platform::NetInterface>& interfaces, const std::string& wanted) {
    const auto all = candidates(interfaces);
    std::string chosen;
    if (!wanted.empty()) {
        for (const auto& c : all)
            if (c.text == wanted) chosen = wanted;
        if (chosen.empty()) {
            std::string list;
            for (const auto& c : all) list += (list.empty() ? "" : ", ") + c.text;
            return Result<LANChoice>::failure(
                "the chosen LAN address " + wanted +
                " is not an IPv4 address of this PC (its addresses: " + (list.empty() ? "none" : list) + ")");
        }
    } else {
        const Candidate* best = nullptr;
        for (const auto& c : all)
            if (c.itf->defaultRoute && (best == nullptr || (c.isPrivate && !best->isPrivate))) best = &c;
        if (best == nullptr) best = firstPreferred(all);
        if (best == nullptr) return Result<LANChoice>::failure(kNoLANAddress);
        chosen = best->text;
    }
    LANChoice out{chosen, {}};
    // Entries are left out by text, so an address found on two interfaces does not appear among
    // the others once chosen.
    for (const auto& c : all)
        if (c.text != chosen) out.others.push_back(c.text + " (" + c.itf->name + ")");
    return Result<LANChoice>::success(std::move(out));
}

Result<LANChoice> detectLANAddress(const std::string& wanted) {
    auto list = platform::listInterfaces();
    if (list.error) return Result<LANChoice>::failure(list.error);
    return chooseLANAddress(list.value, wanted);
}

}  // namespace lq::lan
