/*
 * Checks how a LAN address is picked from a list of network interfaces. The tests build the
 * interface lists by hand from small helpers, so results do not depend on the machine they run on.
 * They cover the private-range test first, then the choice from addresses alone, and finally the
 * choice that also weighs the default route and an address wanted by the user. The order of
 * interfaces and of addresses within them matters in the expected results.
 */
#include "lan/lan_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using lq::platform::NetInterface;
using Bytes = std::vector<std::uint8_t>;

Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
// The 16-byte IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
Bytes mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Sets only the first and last of 16 bytes, so v6(0xfd, 1) stands for fd00::1.
Bytes v6(std::uint8_t first, std::uint8_t last) {
    Bytes b(16, 0);
    b[0] = first;
    b[15] = last;
    return b;
}

// These helpers fill NetInterface by position, so a change in the order of its fields has to be
// followed here. They differ only in the name and the flags: down() clears the first flag and
// loop() sets the second.
NetInterface up(std::vector<Bytes> addrs) { return {"if", true, false, std::move(addrs), false}; }
NetInterface down(std::vector<Bytes> addrs) { return {"if", false, false, std::move(addrs), false}; }
NetInterface loop(std::vector<Bytes> addrs) { return {"lo", true, true, std::move(addrs), false}; }
NetInterface named(const char* name, std::vector<Bytes> addrs, bool defaultRoute = false) {
    return {name, true, false, std::move(addrs), defaultRoute};
}

TEST(IsPrivateIPv4, Ranges) {
    // The rows sit on both sides of each range edge: 172.16 and 172.31 are inside, 172.15 and
    // 172.32 are outside. A mapped address is judged by its last four bytes, but only behind an
    // exact ff ff prefix, so the row with ff fe is false. Addresses of 3 or 0 bytes must be
    // answered with false as well.
    struct Case {
        Bytes address;
        bool want;
    } cases[] = {
        {v4(10, 0, 0, 1), true},
        {v4(10, 255, 255, 255), true},
        {v4(172, 15, 0, 1), false},
        {v4(172, 16, 0, 1), true},
        {v4(172, 31, 255, 254), true},
        {v4(172, 32, 0, 1), false},
        {v4(192, 168, 1, 20), true},
        {v4(192, 167, 1, 1), false},
        {v4(193, 168, 1, 1), false},
        {v4(100, 64, 0, 7), false},
        {v4(11, 0, 0, 1), false},
        {mapped(10, 8, 0, 2), true},
        {mapped(8, 8, 8, 8), false},
        {v6(0xfd, 1), false},
        {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 0, 0, 1}, false},
        {Bytes{10, 0, 0}, false},
        {Bytes{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Joins the bytes as decimal numbers for the failure message; an empty address shows as an
        // empty text.
        for (auto b : c.address) shown += std::to_string(b) + ",";
        EXPECT_EQ(lq::lan::isPrivateIPv4(c.address), c.want) << shown;
    }
}

TEST(ChooseLANIP, Table) {
    const std::string none = lq::lan::kNoLANAddress;
    // The rows fix an order of preference: the first private IPv4 address in the list wins even
    // behind a public one, and the first other usable IPv4 address is the fallback. Link-local and
    // loopback addresses, and anything on a down or loopback interface, do not count even when
    // nothing else is left.
    struct Case {
        const char* name;
        std::vector<NetInterface> interfaces;
        std::string want;  // address, or the error text
        bool ok;
    } cases[] = {
        {"up interface after a down one", {down({v4(10, 0, 0, 5)}), up({v4(192, 168, 1, 20)})}, "192.168.1.20", true},
        {"first private in system order", {up({v4(10, 8, 0, 2)}), up({v4(192, 168, 1, 20)})}, "10.8.0.2", true},
        {"private beats an earlier public", {up({v4(203, 0, 113, 5)}), up({v4(172, 16, 0, 1)})}, "172.16.0.1", true},
        {"private beats a public on the same interface", {up({v4(8, 8, 8, 8), v4(10, 1, 2, 3)})}, "10.1.2.3", true},
        {"first public is the fallback", {up({v4(100, 64, 0, 7)}), up({v4(203, 0, 113, 5)})}, "100.64.0.7", true},
        {"172.15 and 172.32 are not private", {up({v4(172, 15, 0, 1), v4(172, 32, 0, 1)})}, "172.15.0.1", true},
        {"IPv4-mapped counts as IPv4", {up({v6(0xfe, 1), mapped(192, 168, 0, 9)})}, "192.168.0.9", true},
        {"IPv6 skipped, public fallback kept", {up({v6(0x20, 1), v4(198, 51, 100, 1)})}, "198.51.100.1", true},
        {"loopback address on a normal interface", {up({v4(127, 0, 0, 2), v4(100, 64, 0, 7)})}, "100.64.0.7", true},
        {"only link-local", {up({v4(169, 254, 3, 4), mapped(169, 254, 9, 9)})}, none, false},
        {"only IPv6", {up({v6(0xfe, 1), v6(0x20, 2)})}, none, false},
        {"only the loopback interface", {loop({v4(127, 0, 0, 1), v4(10, 0, 0, 1)})}, none, false},
        {"private address on a down interface", {down({v4(192, 168, 1, 2)})}, none, false},
        {"no interfaces", {}, none, false},
        {"odd-sized address skipped", {up({Bytes{10, 0, 0}, v4(10, 0, 0, 9)})}, "10.0.0.9", true},
    };
    for (const auto& c : cases) {
        auto got = lq::lan::chooseLANIP(c.interfaces);
        if (c.ok) {
            EXPECT_TRUE(got.ok()) << c.name << ": " << got.error.message();
            EXPECT_EQ(got.value, c.want) << c.name;
        } else {
            EXPECT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error.message(), c.want) << c.name;
            // A failed choice must also leave the value empty, not holding a rejected candidate.
            EXPECT_EQ(got.value, "") << c.name;
        }
    }
}

}  // namespace

// A host-only adapter of a virtual machine listed before the Wi-Fi: the
// interface with the default route wins, and the user's choice wins over it.
TEST(ChooseLANAddress, DefaultRouteFirstAndTheUsersChoiceOverAll) {
    // The default route sits on the second interface, and its private address is listed second
    // there. An automatic choice therefore has to pass over both the earlier interface and the
    // earlier address.
    const std::vector<NetInterface> list = {
        named("vboxnet0", {v4(192, 168, 56, 1)}),
        named("wlan0", {v4(100, 64, 0, 9), v4(192, 168, 1, 20)}, true),
        named("tun0", {v4(10, 8, 0, 2)}),
    };
    struct Case {
        std::vector<NetInterface> interfaces;
        // An empty string asks for the automatic choice.
        std::string wanted;
        std::string address;  // "" for an error
        // Every address not chosen, in list order, with its interface name in brackets. Other
        // addresses of the chosen interface belong here too, as wlan0 shows.
        std::vector<std::string> others;
    } cases[] = {
        {list, "", "192.168.1.20", {"192.168.56.1 (vboxnet0)", "100.64.0.9 (wlan0)", "10.8.0.2 (tun0)"}},
        {list, "10.8.0.2", "10.8.0.2", {"192.168.56.1 (vboxnet0)", "100.64.0.9 (wlan0)", "192.168.1.20 (wlan0)"}},
        {list, "192.168.9.9", "", {}},
        // Without a default route, the first private address as before.
        {{named("vboxnet0", {v4(192, 168, 56, 1)}), named("wlan0", {v4(192, 168, 1, 20)})},
         "",
         "192.168.56.1",
         {"192.168.1.20 (wlan0)"}},
        // A default route over a public address only: that address.
        {{named("tun0", {v4(10, 8, 0, 2)}), named("eth0", {v4(100, 64, 0, 7)}, true)},
         "",
         "100.64.0.7",
         {"10.8.0.2 (tun0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted + " -> " + c.address);
        auto got = lq::lan::chooseLANAddress(c.interfaces, c.wanted);
        if (c.address.empty()) {
            // ASSERT guards the reads that follow. The expected message is written out for the
            // single failing row, so another failing row would need a text of its own. It lists
            // the available addresses in interface order.
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error.message(),
                      "the chosen LAN address 192.168.9.9 is not an IPv4 address of this PC "
                      "(its addresses: 192.168.56.1, 100.64.0.9, 192.168.1.20, 10.8.0.2)");
            continue;
        }
        ASSERT_FALSE(got.error) << got.error.message();
        EXPECT_EQ(got.value.address, c.address);
        EXPECT_EQ(got.value.others, c.others);
    }
}
