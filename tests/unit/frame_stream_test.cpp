// The live stream of frames: one part per new frame until the slot closes, a
// client that stops reading holding up no poster, a client that leaves, and
// the limit on open streams. Posts, downloads and the status reply are in
// frame_relay_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_relay_fixture.h"
#include "relay/frame_relay.h"
#include "test_request.h"

namespace lq::relay {
namespace {

using http::TestRequest;
using namespace std::chrono_literals;

using test::frameBytes;
using test::get;
using test::post;

// Collects what a stream writes. It can hold writes, like a client that has
// stopped reading, and can play a client that has left.
class StreamClient : public http::BodySink {
public:
    bool write(std::string_view bytes) override {
        std::unique_lock l(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [&] { return !stalled_; });
        --waiting_;
        out_.append(bytes);
        cv_.notify_all();
        return true;
    }
    bool peerGone() override { return gone_; }

    void stall(bool on) {
        std::lock_guard l(mu_);
        stalled_ = on;
        cv_.notify_all();
    }
    void leave() { gone_ = true; }
    // Waits until a write is held, or the output ends with `tail`.
    bool waitHeld() {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 30s, [&] { return waiting_ > 0; });
    }
    bool waitFor(const std::string& tail) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 30s, [&] { return out_.size() >= tail.size() && out_.ends_with(tail); });
    }
    std::string output() {
        std::lock_guard l(mu_);
        return out_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    int waiting_ = 0;
    bool stalled_ = false;
    std::atomic<bool> gone_{false};
};

std::string part(const std::string& frame, std::uint64_t seq, bool first = false) {
    return std::string(first ? "--lanternquill-frame\r\n" : "") +
           "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) +
           "\r\nX-Frame-Seq: " + std::to_string(seq) + "\r\n\r\n" + frame + "\r\n--lanternquill-frame\r\n";
}

http::Response openStream(FrameSlot& slot, const std::string& method = "GET") {
    TestRequest req(method, "/stream.mjpg");
    http::Response res;
    frameStreamHandler(slot, req, res);
    return res;
}

// Runs a stream's writer on a thread of its own; finished() tells whether it
// returned (within 30 s: the margin of a loaded machine).
class RunningStream {
public:
    RunningStream(http::Response& res, StreamClient& client)
        : done_(std::async(std::launch::async, [&res, &client] { res.bodyWriter()(client); })) {}
    bool finished() { return done_.wait_for(30s) == std::future_status::ready; }

private:
    std::future<void> done_;
};

TEST(FrameStream, SendsEachNewFrameAsOnePartUntilTheSlotCloses) {
    FrameSlot slot;
    auto res = openStream(slot);
    ASSERT_EQ(res.status(), 200);
    EXPECT_EQ(*res.findHeader("Content-Type"), "multipart/x-mixed-replace; boundary=lanternquill-frame");
    EXPECT_EQ(*res.findHeader("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(res.body(), "");
    ASSERT_TRUE(res.bodyWriter());

    StreamClient client;
    RunningStream stream(res, client);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.output(), "") << "nothing before the first frame";
    const std::string a = frameBytes(300, 'a'), b = frameBytes(200, 'b');
    ASSERT_EQ(post(slot, a).status(), 200);
    ASSERT_TRUE(client.waitFor(part(a, 1, true)));
    ASSERT_EQ(post(slot, b).status(), 200);
    ASSERT_TRUE(client.waitFor(part(b, 2)));
    EXPECT_EQ(client.output(), part(a, 1, true) + part(b, 2));
    slot.close();
    EXPECT_TRUE(stream.finished());
}

TEST(FrameStream, AStalledClientHoldsNoPosterAndResumesWithTheLatestFrame) {
    FrameSlot slot;
    auto res = openStream(slot);
    StreamClient client;
    RunningStream stream(res, client);
    const std::string first = frameBytes(300, '1');
    ASSERT_EQ(post(slot, first).status(), 200);
    ASSERT_TRUE(client.waitFor(part(first, 1, true)));

    // The client stops reading in the middle of the second frame.
    client.stall(true);
    const std::string second = frameBytes(300, '2');
    ASSERT_EQ(post(slot, second).status(), 200);
    ASSERT_TRUE(client.waitHeld());
    auto posts = std::async(std::launch::async, [&] {
        for (char c = 'a'; c <= 'r'; ++c) EXPECT_EQ(post(slot, frameBytes(400, c)).status(), 200);
    });
    ASSERT_EQ(posts.wait_for(30s), std::future_status::ready) << "posts wait for a stalled stream";
    EXPECT_EQ(get(slot).body(), frameBytes(400, 'r'));

    // Once it reads again it gets the rest of that frame, then the latest.
    client.stall(false);
    const std::string latest = part(frameBytes(400, 'r'), 20);
    ASSERT_TRUE(client.waitFor(latest));
    EXPECT_EQ(client.output(), part(first, 1, true) + part(second, 2) + latest);
    slot.close();
    EXPECT_TRUE(stream.finished());
}

TEST(FrameStream, EndsWhenTheClientLeavesWhileNoFrameComes) {
    FrameSlot slot;
    auto res = openStream(slot);
    StreamClient client;
    RunningStream stream(res, client);
    client.leave();
    EXPECT_TRUE(stream.finished());
    EXPECT_EQ(client.output(), "");
}

TEST(FrameStream, AtMostEightAtOnce) {
    FrameSlot slot;
    std::vector<http::Response> open;
    for (int i = 0; i < kMaxStreams; ++i) {
        open.push_back(openStream(slot));
        ASSERT_EQ(open.back().status(), 200) << i;
    }
    auto refused = openStream(slot);
    EXPECT_EQ(refused.status(), 503);
    EXPECT_EQ(refused.body(),
              "too many open streams (at most 8): close a player or recorder that shows this camera and try again\n");
    EXPECT_FALSE(refused.bodyWriter());
    // A stream that ends gives its place back.
    open.pop_back();
    EXPECT_EQ(openStream(slot).status(), 200);

    auto wrong = openStream(slot, "POST");
    EXPECT_EQ(wrong.status(), 405);
    EXPECT_FALSE(wrong.bodyWriter());
}

}  // namespace
}  // namespace lq::relay
