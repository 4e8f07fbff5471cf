// The long polls: "/marker/state?after=VERSION", "/frame.jpg?after=SEQ" and
// "/frame/status?after=SEQ" wait for a change, are capped, and answer as
// before without the parameter.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/long_polls.h"
#include "base/text.h"
#include "marker/marker_store.h"
#include "relay/frame_relay.h"
#include "console_capture.h"
#include "temp_folder.h"
#include "test_request.h"

namespace lq {
namespace {

using http::TestRequest;
using namespace std::chrono_literals;

// Makes a body of n bytes whose first two are the JPEG start marker FF D8, so it passes as an
// image. n must be at least 2, as both bytes are written by index. Size and fill letter tell
// frames apart: jpeg(200, 'a') and jpeg(300, 'b') never compare equal.
std::string jpeg(std::size_t n, char fill) {
    std::string s(n, fill);
    s[0] = '\xFF';
    s[1] = '\xD8';
    return s;
}

// Uploads through the real handler, so the slot numbers the frame as it would for a sender: the
// first post into a new slot becomes seq 1, the next seq 2. The ASSERT leaves only this helper, so
// after a refused upload the calling test still runs on.
void postFrame(relay::FrameSlot& slot, const std::string& bytes) {
    TestRequest req("POST", "/frame", {{"Content-Type", "image/jpeg"}}, bytes);
    http::Response res;
    relay::framePostHandler(slot, req, res);
    ASSERT_EQ(res.status(), 200);
}

// Runs the handler on the calling thread and so blocks for as long as the handler waits. A test
// that must act during the wait calls this through async().
http::Response getFrame(relay::FrameSlot& slot, LongPolls& polls, const std::string& target) {
    TestRequest req("GET", target);
    http::Response res;
    relay::frameGetHandler(slot, polls, req, res);
    return res;
}

// Picks the handler by comparing the whole target. Whatever is not exactly the image or config
// path, also one of these with a query added, goes to the reset handler.
http::Response change(marker::MarkerStore& store, const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::string& type = "application/json") {
    TestRequest req(method, target, {{"Content-Type", type}}, body);
    http::Response res;
    if (target == "/marker/image") marker::markerImageHandler(store, req, res);
    else if (target == "/marker/config") marker::markerConfigHandler(store, req, res);
    else marker::markerResetHandler(store, req, res);
    return res;
}

// Calls the overload that takes the polls, the one that can wait. Like getFrame it blocks the
// caller until the reply is complete.
http::Response getState(marker::MarkerStore& store, LongPolls& polls, const std::string& target) {
    TestRequest req("GET", target);
    http::Response res;
    marker::markerStateHandler(store, polls, req, res);
    return res;
}

// Runs `f` on a thread; the future is ready when it returned.
template <class F>
auto async(F f) {
    // The async policy is needed: a deferred call would start only in get(), and waitForWaiters
    // would never see it. Such a future also blocks in its destructor until the thread is done, so
    // what the lambda captures by reference must be declared before the future. A test that stops
    // early therefore still sits out the poll.
    return std::async(std::launch::async, std::move(f));
}

// Waits until `polls` has `n` waiting, or fails after a while.
void waitForWaiters(const LongPolls& polls, int n) {
    // Gives up after 500 sleeps of 2 ms, about a second. Tests call this before they make a change
    // or send a second request, since otherwise the thread might not have taken its place yet.
    for (int i = 0; i < 500 && polls.waiting() != n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(polls.waiting(), n);
}

TEST(LongPolls, AfterTakesDecimalDigitsOnly) {
    EXPECT_EQ(LongPolls::after("0"), 0u);
    // An odd value above 2^53 that a double cannot hold: read through one, it would come back as
    // 18446744073709552.
    EXPECT_EQ(LongPolls::after("18446744073709551"), 18446744073709551u);
    EXPECT_FALSE(LongPolls::after(""));
    EXPECT_FALSE(LongPolls::after("-1"));
    EXPECT_FALSE(LongPolls::after("1x"));
    // Twenty nines are more than 2^64 - 1 (18446744073709551615). The number is refused, not
    // wrapped or cut to the maximum.
    EXPECT_FALSE(LongPolls::after("99999999999999999999"));
}

// A place is held by the object that enter() returns and given back when that object is reset or
// destroyed. Nothing has to wait for the count to change.
TEST(LongPolls, PlacesAreCappedAndGiveBack) {
    LongPolls polls(2);
    auto a = polls.enter(), b = polls.enter();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(polls.enter());
    // The refused third call took no place, so the count is 2 and not 3.
    EXPECT_EQ(polls.waiting(), 2);
    a.reset();
    EXPECT_TRUE(polls.enter());
    // The place taken on the line before belonged to a temporary that ended with its statement.
    // Only b still holds one.
    EXPECT_EQ(polls.waiting(), 1);
}

TEST(FrameLongPoll, WaitsForTheNextFrameAndAnswersWithItAndItsSenders) {
    relay::FrameSlot slot;
    LongPolls polls(4, 10s);
    postFrame(slot, jpeg(200, 'a'));
    // Behind: answered at once with the latest.
    auto now = getFrame(slot, polls, "/frame.jpg?after=0&ts=5");
    EXPECT_EQ(now.status(), 200);
    // The one posted frame has seq 1, which differs from the 0 asked with, so there is nothing to
    // wait for. The additional ts parameter plays no part.
    EXPECT_EQ(*now.findHeader("X-Frame-Seq"), "1");
    // Up to date: waits for frame 2.
    auto waiting = async([&] { return getFrame(slot, polls, "/frame.jpg?after=1"); });
    waitForWaiters(polls, 1);
    // Still not ready after 50 ms: the request is really held. The poll's own limit of 10 s is far
    // enough away not to end the wait in between.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    postFrame(slot, jpeg(300, 'b'));
    auto res = waiting.get();
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(*res.findHeader("X-Frame-Seq"), "2");
    // The reply carries the frame that ended the wait, not the one that was current when the
    // request came in.
    EXPECT_EQ(res.body(), jpeg(300, 'b'));
    EXPECT_EQ(*res.findHeader("Content-Type"), "image/jpeg");
    // These three headers belong to the long poll's reply; the plain reply has no X-Frame-From.
    // They are asserted before the age is read, because the next step dereferences the result of
    // findHeader.
    ASSERT_TRUE(res.findHeader("X-Frame-From"));
    ASSERT_TRUE(res.findHeader("X-Frame-Senders"));
    ASSERT_TRUE(res.findHeader("X-Frame-Age"));
    EXPECT_LT(std::stoll(*res.findHeader("X-Frame-Age")), 5000);
    // get() returns after the handler has, so the place must already be free again by now.
    EXPECT_EQ(polls.waiting(), 0);
}

TEST(FrameLongPoll, ASeqFromBeforeARestartIsAnsweredAtOnce) {
    relay::FrameSlot slot;
    LongPolls polls(4, 10s);
    postFrame(slot, jpeg(200, 'a'));
    // The slot is at seq 1 and the caller at 700. What counts is that the two differ: a handler
    // waiting for a seq above 700 would hold this caller for the full 10 s and then send 204.
    auto res = getFrame(slot, polls, "/frame.jpg?after=700");
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(*res.findHeader("X-Frame-Seq"), "1");
}

TEST(FrameLongPoll, NoFrameWithinTheWaitIs204AndNoFrameYetWaitsToo) {
    relay::FrameSlot slot;
    LongPolls polls(4, 100ms);
    // Taken before the call, so the measured time includes the whole wait. The steady clock does
    // not jump when the system time is set.
    const auto t0 = std::chrono::steady_clock::now();
    // An empty slot counts as seq 0, so after=0 is up to date and waits the full 100 ms. After the
    // post below, after=1 is the up-to-date value and runs out in the same way.
    EXPECT_EQ(getFrame(slot, polls, "/frame.jpg?after=0").status(), 204);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    postFrame(slot, jpeg(200, 'a'));
    EXPECT_EQ(getFrame(slot, polls, "/frame.jpg?after=1").status(), 204);
}

TEST(FrameLongPoll, WithoutAfterTheReplyIsAsBefore) {
    relay::FrameSlot slot;
    LongPolls polls(4, 10s);
    EXPECT_EQ(getFrame(slot, polls, "/frame.jpg").status(), 204);
    postFrame(slot, jpeg(200, 'a'));
    // Three ways of not asking for a wait: no query, other parameters only, and an after that is
    // not a number. The last is treated as if it were absent, not refused.
    for (const char* target : {"/frame.jpg", "/frame.jpg?seq=1&ts=9", "/frame.jpg?after=x"}) {
        auto res = getFrame(slot, polls, target);
        EXPECT_EQ(res.status(), 200) << target;
        EXPECT_FALSE(res.findHeader("X-Frame-From")) << target;
        // The exact count also catches a long-poll header other than X-Frame-From slipping into
        // the plain reply.
        EXPECT_EQ(res.headers().size(), 3u) << target;
    }
}

TEST(FrameLongPoll, BeyondTheCapA503WithRetryAfter) {
    relay::FrameSlot slot;
    LongPolls polls(1, 10s);
    auto waiting = async([&] { return getFrame(slot, polls, "/frame.jpg?after=0"); });
    // Without this the second request could take the only place first and then block this thread
    // for 10 s.
    waitForWaiters(polls, 1);
    auto refused = getFrame(slot, polls, "/frame.jpg?after=0");
    EXPECT_EQ(refused.status(), 503);
    EXPECT_EQ(*refused.findHeader("Retry-After"), "1");
    // The number in the text is the cap given to the LongPolls object, here 1.
    EXPECT_EQ(refused.body(), "too many waiting requests (at most 1)\n");
    // The status long poll shares the cap.
    TestRequest req("GET", "/frame/status?after=0");
    http::Response st;
    relay::frameStatusHandler(slot, polls, req, st);
    EXPECT_EQ(st.status(), 503);
    // Frees the held request. Without a frame it would end only after 10 s, and with 204 in place
    // of the 200 expected next.
    postFrame(slot, jpeg(200, 'a'));
    EXPECT_EQ(waiting.get().status(), 200);
}

TEST(FrameLongPoll, StatusWaitsForTheNextSeq) {
    relay::FrameSlot slot;
    LongPolls polls(4, 10s);
    auto waiting = async([&] {
        TestRequest req("GET", "/frame/status?after=0");
        http::Response res;
        relay::frameStatusHandler(slot, polls, req, res);
        return res;
    });
    waitForWaiters(polls, 1);
    postFrame(slot, jpeg(200, 'a'));
    auto res = waiting.get();
    EXPECT_EQ(res.status(), 200);
    // Only one frame was posted, so looking for the text "seq":1 cannot match a longer number such
    // as 10.
    EXPECT_NE(res.body().find("\"seq\":1"), std::string::npos) << res.body();
}

TEST(FrameLongPoll, ClosingTheSlotEndsTheWaits) {
    relay::FrameSlot slot;
    LongPolls polls(4, 20s);
    auto waiting = async([&] { return getFrame(slot, polls, "/frame.jpg?after=0"); });
    waitForWaiters(polls, 1);
    slot.close();
    // Ready within 5 s although the poll may last 20 s, so it was close() that ended the wait.
    // With no frame to send, the reply is the same 204 as after a timeout.
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status(), 204);
}

// gtest builds a new fixture for each test, so no test sees another's folder or console lines. The
// members outlive the test body's own variables: stores and futures are gone before the folder
// object is destroyed.
class MarkerLongPoll : public ::testing::Test {
protected:
    // The store's save messages stay out of the test's output.
    test::ConsoleCapture console;
    test::TempFolder root{"lq-longpoll-"};
};

TEST_F(MarkerLongPoll, WaitsForAChangeAndAnswersWithTheNewState) {
    marker::MarkerStore store(root / "marker");
    // The load returns something true on failure, so ASSERT_FALSE is the check that it worked.
    ASSERT_FALSE(marker::loadMarkerStore(store));
    LongPolls polls(4, 10s);
    const auto v = store.state().version;
    // Another version: at once, the same body as without the parameter.
    auto now = getState(store, polls, "/marker/state?after=" + std::to_string(v + 5));
    // Version v + 5 was never reached here. As with frames, a version that differs counts as out
    // of date, also when it is higher than the store's.
    EXPECT_EQ(now.status(), 200);
    EXPECT_EQ(now.body(), *store.stateReplyBody());
    auto waiting = async([&] { return getState(store, polls, "/marker/state?after=" + std::to_string(v) + "&ts=1"); });
    waitForWaiters(polls, 1);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(change(store, "POST", "/marker/config", "{\"scale\":1.5}").status(), 200);
    // One accepted change raises the version by exactly one, so the reply must show v + 1.
    const auto v2 = v + 1;
    auto res = waiting.get();
    EXPECT_EQ(res.status(), 200);
    EXPECT_NE(res.body().find("\"version\":" + std::to_string(v2)), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("\"scale\":1.5"), std::string::npos) << res.body();
    EXPECT_EQ(polls.waiting(), 0);
}

TEST_F(MarkerLongPoll, EveryKindOfChangeEndsTheWait) {
    marker::MarkerStore store(root / "marker");
    ASSERT_FALSE(marker::loadMarkerStore(store));
    LongPolls polls(4, 10s);
    // The steps run in this order on one store: an image is stored, removed, the settings are
    // posted, and then a reset follows. The handlers' replies are dropped, since a refused change
    // would leave the version at v and fail the check in the loop.
    const std::vector<std::function<void()>> changes{
        [&] { change(store, "POST", "/marker/image", std::string("\x89PNG\r\n\x1a\n", 8) + "x", "image/png"); },
        [&] { change(store, "DELETE", "/marker/image"); },
        [&] { change(store, "POST", "/marker/config", "{}"); },
        [&] { change(store, "POST", "/marker/reset"); },
    };
    for (const auto& change : changes) {
        // Read again in each round, because the round before raised it. An old value would be
        // answered at once and test no wait.
        const auto v = store.state().version;
        auto waiting = async([&] { return getState(store, polls, "/marker/state?after=" + std::to_string(v)); });
        waitForWaiters(polls, 1);
        // Calls the loop variable, which hides the helper of the same name. The lambdas were bound
        // to the helper earlier.
        change();
        // The 5 s are shorter than the poll's 10 s, so a wait that merely ran out would fail here.
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_NE(waiting.get().body().find("\"version\":" + std::to_string(v + 1)), std::string::npos);
    }
}

TEST_F(MarkerLongPoll, AskedInlineTheNewImageComesWithTheChange) {
    marker::MarkerStore store(root / "marker");
    ASSERT_FALSE(marker::loadMarkerStore(store));
    LongPolls polls(4, 10s);
    // Signature and tail make 11 bytes, which is no multiple of 3, so the base64 text ends in
    // padding. The FF byte puts a slash in it, which shows that the reply carries the text
    // unescaped.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "\xFF>?";
    const std::string inlined = "\"imageData\":\"data:image/png;base64," + text::base64(png) + "\"";
    const auto v = store.state().version;
    auto waiting =
        async([&] { return getState(store, polls, "/marker/state?after=" + std::to_string(v) + "&image=inline"); });
    waitForWaiters(polls, 1);
    ASSERT_EQ(change(store, "POST", "/marker/image", png, "image/png").status(), 200);
    const auto res = waiting.get();
    EXPECT_EQ(res.status(), 200);
    EXPECT_NE(res.body().find(inlined), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("\"version\":" + std::to_string(v + 1)), std::string::npos) << res.body();
    // A wait that ends with no change does not send the image it already has;
    // a wait that is already out of date does.
    LongPolls quick(4, 1ms);
    const auto quiet = getState(store, quick, "/marker/state?after=" + std::to_string(v + 1) + "&image=inline").body();
    EXPECT_NE(quiet.find("\"custom\":true"), std::string::npos) << quiet;
    // The caller named version v + 1, so it has this image already. The reply still says that
    // there is a custom one.
    EXPECT_EQ(quiet.find("imageData"), std::string::npos) << quiet;
    const auto behind = getState(store, quick, "/marker/state?after=" + std::to_string(v) + "&image=inline").body();
    EXPECT_NE(behind.find(inlined), std::string::npos) << behind;
    // Not asked, no image: the reply is the state alone, as before.
    EXPECT_EQ(getState(store, polls, "/marker/state").body(), *store.stateReplyBody());
    EXPECT_EQ(store.stateReplyBody()->find("imageData"), std::string::npos);
    ASSERT_EQ(change(store, "DELETE", "/marker/image").status(), 200);
    // With no custom image, asking for it inline changes nothing in the reply.
    EXPECT_EQ(getState(store, polls, "/marker/state?image=inline").body(), *store.stateReplyBody());
    // Over the inline limit: the page fetches the image as before.
    ASSERT_EQ(
        change(store, "POST", "/marker/image", png + std::string(marker::kInlineImageLimit, 'x'), "image/png").status(),
        200);
    const auto big = getState(store, polls, "/marker/state?image=inline").body();
    // The body is over the limit by the 11 bytes of png. A failure prints only the start of the
    // reply.
    EXPECT_NE(big.find("\"custom\":true"), std::string::npos) << big.substr(0, 200);
    EXPECT_EQ(big.find("imageData"), std::string::npos);
}

TEST_F(MarkerLongPoll, AChangeIsAnsweredWithWhetherItsSaveWorked) {
    marker::MarkerStore store(root / "marker");
    ASSERT_FALSE(marker::loadMarkerStore(store));
    LongPolls polls(4, 10s);
    // A file where the folder belongs: the save fails.
    std::filesystem::remove_all(root / "marker");
    { std::ofstream(root / "marker") << "in the way"; }
    // Read after the folder was replaced by a file, which leaves the state in memory and its
    // version alone.
    const auto v = store.state().version;
    auto waiting = async([&] { return getState(store, polls, "/marker/state?after=" + std::to_string(v)); });
    waitForWaiters(polls, 1);
    // The change is accepted although it cannot be saved. The failure is told in the state reply,
    // so the waiting request must not be answered before the save has ended.
    ASSERT_EQ(change(store, "POST", "/marker/config", "{\"scale\":2}").status(), 200);
    auto res = waiting.get();
    EXPECT_NE(res.body().find("\"saveError\""), std::string::npos) << res.body();
    // A change made on the store alone (no save to wait for) is answered
    // after the settle wait at the latest.
    const auto t0 = std::chrono::steady_clock::now();
    // The config change above brought the store to v + 1, so this request is up to date and waits.
    auto direct = async([&] { return getState(store, polls, "/marker/state?after=" + std::to_string(v + 1)); });
    waitForWaiters(polls, 1);
    // Goes past the handler, which is what would have saved, so no save result follows this
    // change.
    store.setConfig({});
    ASSERT_EQ(direct.wait_for(10s), std::future_status::ready);
    // The 2 s on top allow for starting the thread and for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, marker::MarkerStore::kSettleWait + 2s);
}

TEST_F(MarkerLongPoll, NoChangeWithinTheWaitAnswersTheSameState) {
    marker::MarkerStore store(root / "marker");
    ASSERT_FALSE(marker::loadMarkerStore(store));
    LongPolls polls(4, 100ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = getState(store, polls, "/marker/state?after=" + std::to_string(store.state().version));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(res.status(), 200);
    // Unlike a frame poll, which ends with 204, this one sends the full state when nothing
    // changed.
    EXPECT_EQ(res.body(), *store.stateReplyBody());
}

TEST_F(MarkerLongPoll, BeyondTheCapA503AndClosingEndsTheWaits) {
    marker::MarkerStore store(root / "marker");
    ASSERT_FALSE(marker::loadMarkerStore(store));
    LongPolls polls(1, 20s);
    // Both requests can use the same target because nothing changes the store in this test, so the
    // version stays current.
    const std::string target = "/marker/state?after=" + std::to_string(store.state().version);
    auto waiting = async([&] { return getState(store, polls, target); });
    waitForWaiters(polls, 1);
    auto refused = getState(store, polls, target);
    EXPECT_EQ(refused.status(), 503);
    EXPECT_EQ(*refused.findHeader("Retry-After"), "1");
    // Without the parameter nothing waits, so nothing is refused.
    EXPECT_EQ(getState(store, polls, "/marker/state?ts=3").status(), 200);
    store.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // A closed store still answers with its state, as after a timeout.
    EXPECT_EQ(waiting.get().status(), 200);
}

}  // namespace
}  // namespace lq
