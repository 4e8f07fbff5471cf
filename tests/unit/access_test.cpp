// Who may reach what: the address and Host rules on their own, then both
// real route tables through the real router, from the PC and from the LAN.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/routes.h"
#include "http/access.h"
#include "http/router.h"
#include "temp_folder.h"
#include "test_request.h"

using namespace lq;
using namespace lq::http;

namespace {

// Bodies compared whole, trailing newline included. They tell apart three refusals that share
// status 403, so a row also fails when the right status comes from the wrong check.
const std::string kPC = "this page is only available on this PC (http://127.0.0.1:8765/)\n";
const std::string kCross = "cross-site request refused\n";
const std::string kUnpaired = "this phone is not paired: scan the QR code on the PC's screen\n";

// The accepted rows cover the whole 127 block, letter case, an empty port and the IPv6 spellings:
// in "[::FFFF:7f00:1]" the group 7f00 holds 127 and 0 and the group 1 holds 0 and 1, so it maps to
// the usual IPv4 loopback. The refused rows stay close to these, such as an octet of 256, a
// leading zero or a port of six digits.
TEST(AccessRules, LoopbackNames) {
    struct Case {
        const char* host;
        bool loopback;
    } hosts[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8765", true},
        {"127.9.8.7:1", true},
        {"localhost", true},
        {"LocalHost:8765", true},
        {"localhost:", true},
        {"[::1]", true},
        {"[::1]:8765", true},
        {"[0:0:0:0:0:0:0:1]:8765", true},
        {"[::ffff:127.0.0.1]:8766", true},
        {"[::FFFF:7f00:1]", true},
        // Names an attacker can point anywhere, and malformed forms.
        {"evil.example:8765", false},
        {"", false},
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"evil.example@127.0.0.1", false},
        {"127.0.0.1:8765:1", false},
        {"127.1", false},
        {"0127.0.0.1", false},
        {"127.0.0.256", false},
        {"127.0.0.1:abc", false},
        {"127.0.0.1:123456", false},
        {"10.77.0.2:8765", false},
        {"0.0.0.0", false},
        {"[::]", false},
        {"[::2]", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[localhost]", false},
        {"[::ffff:10.0.0.1]", false},
        {"[::127.0.0.1]", false},
        {"[1::2::1]", false},
        {"[::1:]", false},
        {"[0:0:0:0:0:0:0:0:1]", false},
        {"[fe80::1%25lo]", false},
    };
    for (const auto& c : hosts) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;

    struct Peer {
        const char* addr;
        bool loopback;
    } peers[] = {
        {"127.0.0.1:50000", true},       {"127.3.2.1:1", true},  {"[::1]:5", true},
        {"[::ffff:127.0.0.2]:5", true},  {"10.77.0.3:5", false}, {"[fe80::1]:5", false},
        {"[::ffff:10.77.0.3]:5", false}, {"unknown", false},
    };
    for (const auto& c : peers) EXPECT_EQ(isLoopbackPeer(c.addr), c.loopback) << c.addr;
}

// Gives each test a fresh AppState on its own folder, with both route tables built over it. A
// change let through by either server therefore stays for the requests that follow in the same
// test.
class AccessThroughRouter : public ::testing::Test {
protected:
    // The LAN address, certificate bytes and pairing are in place before the tables are built and
    // before a test asks for the key. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        state_ = std::make_unique<host::AppState>(dir_);
        state_->lanIP = "10.77.0.2";
        state_->caDer = "ca";
        ASSERT_TRUE(state_->pairing.open(dir_).ok());
        setup_ = host::setupRoutes(*state_);
        app_ = host::appRoutes(*state_);
    }
    // Declared first so that it goes last: members are destroyed in reverse order, so the folder
    // is removed after the route tables and the state are gone.
    lq::test::TempFolder dir_{"lq-access-test-"};
    std::unique_ptr<host::AppState> state_;
    RouteTable setup_, app_;
};

constexpr const char* kLAN = "10.77.0.3:40000";
constexpr const char* kLoop = "127.0.0.1:40000";

// The rows run in order over one state, so a status can rest on the rows before it: the paired
// phone gets 404 for /marker/image because no earlier row stores a picture, and 204 for
// /signal/offer because no offer was accepted. A new row that stores something can change the
// results below it.
TEST_F(AccessThroughRouter, WhoMayReachWhat) {
    const std::string key = state_->pairing.key();
    const std::string setCookie = state_->pairing.setCookie();
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    const std::string amongOthers = "a=b; " + cookie + "; c=d";
    // Changes just the last character and keeps the length: an ending 7 becomes 0, an ending 0
    // becomes 1. The result differs from the real cookie whatever the pairing holds.
    const std::string wrongDigit = cookie.substr(0, cookie.size() - 1) + (cookie.back() == '0' ? "1" : "0");
    const std::string wrongName = "lanternquill-pair=" + cookie.substr(cookie.find('=') + 1);
    // The key itself under the real cookie name. Its row expects 403, which holds the rule that a
    // key is traded for a cookie through "?pair=" and does not work as one.
    const std::string keyAsCookie = std::string(certs::kPairCookie) + "=" + key;
    // Peer, Host and Origin vary independently. From the loopback peer with the Host
    // evil.example:8765, for instance, /frame/status expects 403 with kPC, while "/" expects 200,
    // because the setup page is open under other names too.
    struct Case {
        bool app;  // which server
        const char* method;
        const char* target;
        const char* peer;
        std::vector<Header> headers;
        int status;
        std::string body;  // checked when not empty
    } cases[] = {
        // Setup server: the LAN gets the setup page and the profile, nothing else,
        // whatever the spelling of the path.
        {false, "GET", "/", kLAN, {{"Host", "10.77.0.2:8765"}}, 200, ""},
        {false, "POST", "/frame", kLAN, {{"Host", "10.77.0.2:8765"}}, 200, ""},
        {false, "GET", "/Lanternquill-CA.mobileconfig", kLAN, {{"Host", "10.77.0.2:8765"}}, 200, ""},
        // The page's own QR pictures; any other is drawn for the PC alone.
        {false,
         "GET",
         "/v1/create-qr-code/?size=360x360&data=https%3A%2F%2F10.77.0.2%3A8766%2F",
         kLAN,
         {{"Host", "10.77.0.2:8765"}},
         200,
         ""},
        {false, "GET", "/v1/create-qr-code/?size=64x64&data=x", kLAN, {{"Host", "10.77.0.2:8765"}}, 403, kPC},
        {false, "GET", "/v1/create-qr-code/?size=64x64&data=x", kLoop, {{"Host", "127.0.0.1:8765"}}, 200, ""},
        {false, "GET", "/viewer", kLAN, {{"Host", "10.77.0.2:8765"}}, 403, kPC},
        {false, "GET", "/frame.jpg", kLAN, {{"Host", "10.77.0.2:8765"}}, 403, kPC},
        {false, "GET", "//frame.jpg", kLAN, {{"Host", "10.77.0.2:8765"}}, 403, kPC},
        {false, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8765"}}, 403, kPC},
        {false, "PUT", "/signal/offer", kLAN, {{"Host", "10.77.0.2:8765"}}, 403, kPC},
        // From the PC, but under a name that is not the PC's (DNS rebinding).
        {false, "GET", "/frame/status", kLoop, {{"Host", "127.0.0.1:8765"}}, 200, ""},
        {false, "GET", "/frame/status", "[::1]:40000", {{"Host", "[::1]:8765"}}, 200, ""},
        {false, "GET", "/frame/status", kLoop, {{"Host", "localhost"}}, 200, ""},
        {false, "GET", "/frame/status", kLoop, {{"Host", "evil.example:8765"}}, 403, kPC},
        {false, "GET", "/frame//status", kLoop, {{"Host", "evil.example:8765"}}, 403, kPC},
        {false, "GET", "/frame/status", kLoop, {}, 403, kPC},
        {false, "GET", "http://evil.example/frame/status", kLoop, {{"Host", "127.0.0.1:8765"}}, 403, kPC},
        {false, "GET", "http://127.0.0.1:8765/frame/status", kLoop, {{"Host", "127.0.0.1:8765"}}, 200, ""},
        {false, "GET", "/", kLoop, {{"Host", "evil.example:8765"}}, 200, ""},
        // Changes from pages: only the server's own origins, on open routes too.
        {false,
         "POST",
         "/marker/reset",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Origin", "http://evil.example"}},
         403,
         kCross},
        {false, "POST", "/marker/reset", kLoop, {{"Host", "127.0.0.1:8765"}, {"Origin", "null"}}, 403, kCross},
        {false,
         "POST",
         "/marker/reset",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1"}},
         403,
         kCross},
        {false,
         "DELETE",
         "/marker/image",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}, {"Origin", "http://evil.example"}},
         403,
         kCross},
        {false, "POST", "/frame", kLAN, {{"Host", "10.77.0.2:8765"}, {"Origin", "http://evil.example"}}, 403, kCross},
        {false,
         "POST",
         "/marker/reset",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}},
         200,
         ""},
        {false,
         "POST",
         "/marker/reset",
         kLoop,
         {{"Host", "localhost:8765"}, {"Origin", "http://localhost:8765"}},
         200,
         ""},
        {false, "POST", "/marker/reset", kLoop, {{"Host", "127.0.0.1:8765"}}, 200, ""},
        // The PC's routes refuse what the browser marks as another site's:
        // reads too, so no other page can take the stream places.
        {false,
         "GET",
         "/marker/state",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Origin", "http://evil.example"}},
         403,
         kCross},
        {false,
         "GET",
         "/stream.mjpg",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Sec-Fetch-Site", "cross-site"}},
         403,
         kCross},
        {false,
         "GET",
         "/frame.jpg",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Referer", "https://evil.example/x"}},
         403,
         kCross},
        {false,
         "GET",
         "/frame.jpg",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Referer", "http://127.0.0.1:8766/"}},
         403,
         kCross},
        {false,
         "GET",
         "/frame.jpg",
         kLoop,
         {{"Host", "127.0.0.1:8765"}, {"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://127.0.0.1:8765/viewer"}},
         204,
         ""},
        {false, "GET", "/frame.jpg", kLoop, {{"Host", "localhost:8765"}, {"Sec-Fetch-Site", "none"}}, 204, ""},
        // The setup page is open: a link from anywhere still shows it.
        {false, "GET", "/", kLAN, {{"Host", "10.77.0.2:8765"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
        // App server: what the phone sends and reads takes the pairing cookie
        // (the PC passes without); marker changes are the PC's.
        {true, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kUnpaired},
        {true, "GET", "/marker/image", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kUnpaired},
        {true, "POST", "/frame", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kUnpaired},
        {true, "GET", "/frame/status", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kUnpaired},
        {true, "GET", "/signal/offer", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kUnpaired},
        {true, "POST", "/signal/reset", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kUnpaired},
        {true, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", cookie}}, 200, ""},
        {true, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", amongOthers}}, 200, ""},
        {true, "GET", "/marker/image", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", cookie}}, 404, ""},
        {true, "GET", "/frame/status", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", cookie}}, 200, ""},
        {true, "GET", "/signal/offer", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", cookie}}, 204, ""},
        {true, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", wrongDigit}}, 403, kUnpaired},
        {true, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", wrongName}}, 403, kUnpaired},
        {true, "GET", "/marker/state", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", keyAsCookie}}, 403, kUnpaired},
        {true, "POST", "/marker/image", kLAN, {{"Host", "10.77.0.2:8766"}, {"Cookie", cookie}}, 403, kPC},
        {true, "GET", "/marker/state", kLoop, {{"Host", "127.0.0.1:8766"}}, 200, ""},
        {true,
         "GET",
         "/marker/state",
         kLoop,
         {{"Host", "127.0.0.1:8766"}, {"Sec-Fetch-Site", "cross-site"}},
         403,
         kCross},
        {true, "GET", "/marker/state", kLoop, {{"Host", "evil.example:8766"}}, 403, kUnpaired},
        {true, "POST", "/marker/image", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kPC},
        {true, "DELETE", "/marker/image", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kPC},
        {true, "POST", "/marker/config", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kPC},
        {true, "POST", "/marker/reset", kLAN, {{"Host", "10.77.0.2:8766"}}, 403, kPC},
        {true, "GET", "/app.js", kLAN, {{"Host", "10.77.0.2:8766"}}, 200, ""},
        {true, "GET", "/health", kLAN, {{"Host", "10.77.0.2:8766"}}, 200, "OK"},
        {true, "POST", "/health", kLAN, {{"Host", "10.77.0.2:8766"}, {"Origin", "https://10.77.0.2:8766"}}, 200, "OK"},
        {true, "POST", "/health", kLAN, {{"Host", "10.77.0.2:8766"}, {"Origin", "https://evil.example"}}, 403, kCross},
        {true,
         "POST",
         "/marker/reset",
         kLoop,
         {{"Host", "127.0.0.1:8766"}, {"Origin", "https://127.0.0.1:8766"}},
         200,
         ""},
        // The setup server's origin is another site to the app server.
        {true,
         "POST",
         "/marker/reset",
         kLoop,
         {{"Host", "127.0.0.1:8766"}, {"Origin", "http://127.0.0.1:8765"}},
         403,
         kCross},
        {true, "POST", "/marker/reset", kLoop, {{"Host", "evil.example:8766"}}, 403, kPC},
    };
    for (const auto& c : cases) {
        // An absolute-form target routes on its path, as the server splits it.
        std::string_view target = c.target;
        std::string path(target.substr(0, 4) == "http" ? target.substr(target.find('/', 7)) : target);
        TestRequest t(c.method, path, c.headers);
        // The constructor was given just the path, so the full target is put back for the access
        // rules: the row with evil.example in its target is refused although its Host header names
        // the loopback.
        t.get().target = c.target;
        // Replaces the loopback peer that the constructor sets; without this the LAN rows would
        // run as the PC's.
        t.get().remoteAddr = c.peer;
        Response res;
        dispatch(c.app ? app_ : setup_, t, res);
        std::string what = std::string(c.app ? "app " : "setup ") + c.method + " " + c.target + " from " + c.peer;
        EXPECT_EQ(res.status(), c.status) << what;
        // No other site may frame any reply, refusals included.
        ASSERT_NE(res.findHeader("X-Frame-Options"), nullptr) << what;
        EXPECT_EQ(*res.findHeader("X-Frame-Options"), "DENY") << what;
        // ASSERT, because the next line dereferences the pointer. A missing header ends the whole
        // test and leaves the later rows unrun.
        ASSERT_NE(res.findHeader("Content-Security-Policy"), nullptr) << what;
        EXPECT_NE(res.findHeader("Content-Security-Policy")->find("frame-ancestors 'none'"), std::string::npos) << what;
        // An empty text in the row means the body is not checked, not that the reply must be
        // empty.
        if (!c.body.empty()) {
            EXPECT_EQ(res.body(), c.body) << what;
        }
    }
    // Five resets were let through; nothing refused reached the store.
    EXPECT_EQ(state_->marker.state().version, 5u);
}

// Every page of both servers forbids framing; each page's own policy admits
// what it uses, and the picture for players carries nothing more.
TEST_F(AccessThroughRouter, PagesCarryTheirContentPolicies) {
    // The policyPiece has to occur somewhere in the reply's policy. The setup page's piece stops
    // at "sha256-", so the hash of its style can change without touching this table.
    struct Case {
        bool app;
        const char* target;
        const char* policyPiece;
    } cases[] = {
        {true, "/", "script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:"},
        {true, "/app.js", "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'"},
        {true, "/health", "frame-ancestors 'none'"},
        {false, "/", "default-src 'none'; img-src 'self'; style-src 'sha256-"},
        {false, "/viewer", "default-src 'self'; img-src 'self' blob:; object-src 'none'"},
        {false, "/viewer.js", "frame-ancestors 'none'"},
        {false, "/frame.jpg", "frame-ancestors 'none'"},
        {false, "/nowhere", "default-src 'none'"},
    };
    for (const auto& c : cases) {
        // The port follows the server asked. No cookie is needed for the app server, since a
        // loopback peer under a loopback Host passes its pairing check without one.
        TestRequest t("GET", c.target, {{"Host", c.app ? "127.0.0.1:8766" : "127.0.0.1:8765"}});
        t.get().remoteAddr = kLoop;
        Response res;
        dispatch(c.app ? app_ : setup_, t, res);
        SCOPED_TRACE(c.target);
        ASSERT_NE(res.findHeader("Content-Security-Policy"), nullptr);
        const std::string& policy = *res.findHeader("Content-Security-Policy");
        EXPECT_NE(policy.find(c.policyPiece), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        // Here npos is the pass, the reverse of the two checks above. A page in this table that
        // needs inline style has to name it by hash, as the setup page's policy does.
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
        EXPECT_EQ(*res.findHeader("X-Frame-Options"), "DENY");
    }
    // The picture a player or OBS opens is restricted in nothing but framing.
    TestRequest t("GET", "/frame.jpg", {{"Host", "127.0.0.1:8765"}});
    t.get().remoteAddr = kLoop;
    Response res;
    dispatch(setup_, t, res);
    // Compared whole, because the table's row for /frame.jpg would still pass if another directive
    // joined this policy.
    EXPECT_EQ(*res.findHeader("Content-Security-Policy"), "frame-ancestors 'none'");
}

// "?pair=" on the app server: the right key sets the cookie and sends the
// phone to the page without it; any other key is refused.
TEST_F(AccessThroughRouter, PairingThroughTheAppServer) {
    const std::string key = state_->pairing.key();
    // Opens a target as an unpaired phone: a LAN peer with no Cookie header. A Set-Cookie in one
    // reply is not carried into the next call.
    auto open = [&](const std::string& target) {
        TestRequest t("GET", target, {{"Host", "10.77.0.2:8766"}});
        t.get().remoteAddr = kLAN;
        Response res;
        dispatch(app_, t, res);
        return res;
    };
    // A 303 makes the browser fetch the Location with GET, and that is the bare "/", so the key
    // leaves the address bar. The no-store keeps the reply with the cookie out of caches.
    Response ok = open("/?pair=" + key);
    EXPECT_EQ(ok.status(), 303);
    EXPECT_EQ(*ok.findHeader("Location"), "/");
    EXPECT_EQ(*ok.findHeader("Set-Cookie"), state_->pairing.setCookie());
    EXPECT_EQ(*ok.findHeader("Cache-Control"), "no-store");
    // The first two are near misses made from the real key, one missing its first character and
    // one with a character added, so a comparison that accepts part of the key or ignores extra
    // text fails here.
    for (const std::string& bad : {key.substr(1), key + "0", std::string(32, '0')}) {
        Response no = open("/?pair=" + bad);
        EXPECT_EQ(no.status(), 403) << bad;
        EXPECT_EQ(no.findHeader("Set-Cookie"), nullptr) << bad;
    }
    // After forgetting, the old key pairs nothing and the old cookie admits nothing.
    const std::string oldCookie = state_->pairing.setCookie();
    ASSERT_FALSE(state_->pairing.forget());
    EXPECT_EQ(open("/?pair=" + key).status(), 403);
    EXPECT_NE(state_->pairing.setCookie(), oldCookie);
    // The new key works through the app_ table built in SetUp, before that key existed. The route
    // therefore has to look at the pairing when a request comes, not keep the key it started with.
    EXPECT_EQ(open("/?pair=" + state_->pairing.key()).status(), 303);
}

// Browsers read a backslash in a web address as a slash, so a Location starting with a slash and a
// backslash would open as "//name", which is another host. Merging the doubled slash of this
// target leaves just such a start. The backslashes in the path and in the query must both come out
// as %5C.
TEST(Redirects, ABackslashNeverNamesAnotherHost) {
    // The route is open because the request has no Host header, which a PC route answers with 403.
    // The handler's "page" would come with 200, so the expected 301 shows that the redirect came
    // first.
    RouteTable t{{"/", Match::CatchAll, [](Request&, Response& r) { r.write("page"); }, kOpen}};
    TestRequest req("GET", "//\\attacker.example/x?a=\\");
    Response res;
    dispatch(t, req, res);
    EXPECT_EQ(res.status(), 301);
    EXPECT_EQ(*res.findHeader("Location"), "/%5Cattacker.example/x?a=%5C");
}

}  // namespace
