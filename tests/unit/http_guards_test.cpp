// The small pieces that keep a crowd on the LAN from crowding out the phone
// and the console: peer addresses, the preferred peer, the line limiter.
#include <gtest/gtest.h>

#include <string>

#include "http/log_limit.h"
#include "http/preferred_peer.h"

using namespace lq::http;
using namespace std::chrono_literals;

TEST(PeerAddress, DropsThePortOnly) {
    struct Case {
        const char* peer;
        const char* address;
    } cases[] = {
        {"10.0.0.3:40000", "10.0.0.3"}, {"[fe80::1]:40000", "[fe80::1]"}, {"[::1]:1", "[::1]"},
        {"10.0.0.3", "10.0.0.3"},       {"fe80::1", "fe80::1"},           {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(peerAddress(c.peer), c.address) << c.peer;
}

TEST(PreferredPeer, MatchesEveryPortOfItsAddressOnly) {
    PreferredPeer p;
    EXPECT_FALSE(p.matches("10.0.0.3:1"));
    EXPECT_FALSE(p.matches(""));
    p.set("10.0.0.3:40000");
    EXPECT_EQ(p.address(), "10.0.0.3");
    EXPECT_TRUE(p.matches("10.0.0.3:1"));
    EXPECT_FALSE(p.matches("10.0.0.30:1"));
    EXPECT_FALSE(p.matches("[fe80::1]:1"));
    p.set("[fe80::1]:5");
    EXPECT_TRUE(p.matches("[fe80::1]:1"));
    EXPECT_FALSE(p.matches("10.0.0.3:1"));
    p.set("");
    EXPECT_FALSE(p.matches("[fe80::1]:1"));
}

TEST(LineLimiter, OneLinePerKeyAMinuteAndAFewInAllWithWhatWasHeld) {
    LineLimiter limit({.perKey = 60s, .linesPerWindow = 3, .keys = 4});
    const auto t0 = LineLimiter::Clock::now();
    auto v = limit.note("a", t0);
    EXPECT_TRUE(v.print);
    EXPECT_EQ(v.heldHere, 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.note("a", t0 + 1s).print);
    EXPECT_TRUE(limit.note("b", t0 + 2s).print);
    EXPECT_TRUE(limit.note("c", t0 + 3s).print);
    // Three lines in this minute: a fourth key waits and is counted.
    EXPECT_FALSE(limit.note("d", t0 + 4s).print);
    // The table of keys is full: a fifth is only counted, as another's.
    EXPECT_FALSE(limit.note("e", t0 + 5s).print);
    // A minute on, each key gets its line again, with what it held back.
    v = limit.note("a", t0 + 61s);
    EXPECT_TRUE(v.print);
    EXPECT_EQ(v.heldHere, 5);
    EXPECT_EQ(v.heldElsewhere, 1);
    v = limit.note("d", t0 + 62s);
    EXPECT_TRUE(v.print);
    EXPECT_EQ(v.heldHere, 1);
    EXPECT_EQ(v.heldElsewhere, 0);
    // Keys whose minute is over make room for new ones.
    EXPECT_TRUE(limit.note("e", t0 + 130s).print);
}
