// Kept-alive connections that go quiet are parked without a thread and served
// again when their next request comes; parked ones that stay quiet close.
#include <chrono>
#include <memory>
#include <thread>

#include "http_test_server.h"
#include "eventually.h"
#include "http/event_loop.h"
#include "platform/threads.h"
#include "platform/worker_pool.h"

#ifndef _WIN32
namespace {

using namespace std::chrono_literals;
using lq::test::eventually;

const std::string kOk =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOK";

// Longer than a new connection's first bytes are waited for before it is
// parked.
constexpr auto kQuiet = 200ms;

TEST_F(HttpServer, AQuietConnectionIsServedAgainWhenItsNextRequestComes) {
    Client c(port_);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(noDate(c.readReply()), kOk);
    std::this_thread::sleep_for(kQuiet);
    // A POST, then quiet, then the stray CRLF some clients send after a
    // body and the next request: the CRLF is still skipped.
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_NE(c.readReply().find("\r\n\r\nread 3"), std::string::npos);
    std::this_thread::sleep_for(kQuiet);
    c.send("\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(noDate(c.readReply()), kOk);
    // A head split by a pause, and two pipelined requests after one.
    std::this_thread::sleep_for(kQuiet);
    c.send("GET /health HTTP/1.1\r\n");
    std::this_thread::sleep_for(kQuiet);
    c.send("Host: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(noDate(c.readReply()), kOk);
    EXPECT_EQ(noDate(c.readReply()), kOk);
}

TEST_F(HttpServer, ConnectionsHeldByTheAcceptingThreadsLeaveNewOnesServed) {
    // Streams that hold their connection until the client goes: each holds
    // the thread that accepted it.
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<Client>(port_));
        streams.back()->send("GET /stream?wait HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& s : streams) EXPECT_NE(s->readReply().find("200 OK"), std::string::npos);
    const int left = streamsLeft_;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ex("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    // The streams were still held when the new ones were served: each sees
    // its client go now. Had the new connections waited for them, they would
    // have ended on their own first, with their clients still there.
    streams.clear();
    EXPECT_TRUE(eventually([&] { return streamsLeft_ == left + 4; })) << "new connections waited for the held ones";
}

TEST_F(HttpServer, NewConnectionsQuietBeforeTheirFirstRequestAreServedWhenTheySpeak) {
    // Parked before their first request, as a quiet kept-alive one is.
    std::vector<std::unique_ptr<Client>> quiet;
    for (int i = 0; i < 40; ++i) quiet.push_back(std::make_unique<Client>(port_));
    std::this_thread::sleep_for(kQuiet);
    for (auto& c : quiet) {
        c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(noDate(c->readReply()), kOk);
    }
}

// A socket pair for the loop tests: `held` is parked, `peer` writes.
struct Pair {
    int held = -1, peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        held = fds[0];
        peer = fds[1];
    }
    ~Pair() { ::close(peer); }
};

// What a resume holds, as a connection would: the loop's socket.
struct Holder {
    EventLoop::WatchedPtr watched;
    std::shared_ptr<std::atomic<int>> resumed;
};

std::shared_ptr<EventLoop> openLoop(EventLoop::Options options = {}) {
    options.sweepMs = 20;
    return EventLoop::open(lq::platform::WorkerPool::create({.stackBytes = 256 << 10, .idleMs = 1000}), options);
}

// Parks `p.held` on `loop`; the weak pointer shows when the loop let go.
std::weak_ptr<Holder> parkPair(EventLoop& loop, Pair& p, int stallMs, std::shared_ptr<std::atomic<int>> resumed,
                               std::function<void()> quiet = nullptr) {
    auto h = std::make_shared<Holder>(Holder{loop.adopt(p.held), std::move(resumed)});
    EXPECT_TRUE(h->watched);
    std::weak_ptr<Holder> watch = h;
    loop.park(
        *h->watched, stallMs, [h] { ++*h->resumed; }, std::move(quiet));
    return watch;
}

TEST(EventLoop, ResumesWhatBecomesReadableAndDropsWhatStaysQuiet) {
    auto loop = openLoop();
    ASSERT_TRUE(loop);
    auto resumed = std::make_shared<std::atomic<int>>(0);
    auto quietCalls = std::make_shared<std::atomic<int>>(0);
    Pair talks, quiet, gone, early;
    // Input that came before the park is seen as well.
    ASSERT_EQ(::write(early.peer, "G", 1), 1);
    auto talking = parkPair(*loop, talks, 60000, resumed);
    const auto quietParked = std::chrono::steady_clock::now();
    auto quieting = parkPair(*loop, quiet, 300, resumed, [quietCalls] { ++*quietCalls; });
    auto closing = parkPair(*loop, gone, 60000, resumed);
    auto earlyOne = parkPair(*loop, early, 60000, resumed);
    EXPECT_TRUE(eventually([&] { return *resumed == 1 && loop->parked() == 3; }));

    ASSERT_EQ(::write(talks.peer, "G", 1), 1);
    ::shutdown(gone.peer, SHUT_WR);  // the end of a stream is readable too
    EXPECT_TRUE(eventually([&] { return *resumed == 3; }));
    // Resumed ones are handed on once, then let go of.
    EXPECT_TRUE(eventually([&] { return talking.expired() && closing.expired() && earlyOne.expired(); }));

    // The quiet one is dropped after its stall time, never before (however
    // late a loaded machine looks), and never resumed.
    EXPECT_TRUE(eventually([&] { return quieting.expired(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - quietParked, 300ms);
    EXPECT_EQ(*resumed, 3);
    char c;
    EXPECT_EQ(::read(quiet.peer, &c, 1), 0) << "the dropped connection is closed";
    EXPECT_EQ(loop->parked(), 0u);
    loop->close();
}

TEST(EventLoop, AQuietConnectionGivesUpWhatItCanOnce) {
    auto loop = openLoop({.quietMs = 50});
    ASSERT_TRUE(loop);
    auto quietCalls = std::make_shared<std::atomic<int>>(0);
    Pair p;
    auto held = parkPair(*loop, p, 60000, std::make_shared<std::atomic<int>>(0), [quietCalls] { ++*quietCalls; });
    EXPECT_TRUE(eventually([&] { return *quietCalls == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*quietCalls, 1);
    EXPECT_FALSE(held.expired());
    loop->close();
}

TEST(EventLoop, ConnectionsThatHoldTheirThreadDoNotStopTheRest) {
    // Two loops, both of whose threads are taken by connections whose serving
    // waits until told.
    auto loop = openLoop({.loops = 2, .heldMs = 5});
    ASSERT_TRUE(loop);
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<EventLoop::WatchedPtr> keep;
    auto served = std::make_shared<std::atomic<int>>(0);
    auto parkOne = [&](bool holds) {
        pairs.push_back(std::make_unique<Pair>());
        auto w = loop->adopt(pairs.back()->held);
        ASSERT_TRUE(w);
        loop->park(*w, 60000, [release, served, holds] {
            ++*served;
            while (holds && !*release) std::this_thread::sleep_for(1ms);
        });
        keep.push_back(std::move(w));
        ASSERT_EQ(::write(pairs.back()->peer, "G", 1), 1);
    };
    parkOne(true);
    parkOne(true);
    EXPECT_TRUE(eventually([&] { return *served == 2; }));
    parkOne(false);
    EXPECT_TRUE(eventually([&] { return *served == 3; })) << "a ready connection waited for the held ones";
    EXPECT_GE(loop->runners(), 3u);
    *release = true;
    // Extra runners leave again once enough wait.
    EXPECT_TRUE(eventually([&] { return loop->runners() == 2u; }));
    loop->close();
}

TEST(EventLoop, WithoutAThreadForItAReadyConnectionWaitsOnTheLoop) {
    // A pool with no thread beyond the loops' two: the monitor's asks for a
    // third are refused, and each refusal leaves nothing counted.
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto pool = lq::platform::WorkerPool::create(
        {.stackBytes = 256 << 10, .idleMs = 1000, .start = [starts](std::function<void()> body, std::size_t stack) {
             return ++*starts <= 2 && lq::platform::startThread(std::move(body), stack);
         }});
    auto loop = EventLoop::open(pool, {.loops = 1, .heldMs = 5, .sweepMs = 20});
    ASSERT_TRUE(loop);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto served = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<EventLoop::WatchedPtr> keep;
    auto parkOne = [&](bool holds) {
        pairs.push_back(std::make_unique<Pair>());
        auto w = loop->adopt(pairs.back()->held);
        ASSERT_TRUE(w);
        loop->park(*w, 60000, [release, served, holds] {
            ++*served;
            while (holds && !*release) std::this_thread::sleep_for(1ms);
        });
        keep.push_back(std::move(w));
        ASSERT_EQ(::write(pairs.back()->peer, "G", 1), 1);
    };
    // The loop's thread, and the one the monitor added for it, are held.
    parkOne(true);
    ASSERT_TRUE(eventually([&] { return *served == 1 && *starts >= 2; }));
    parkOne(true);
    ASSERT_TRUE(eventually([&] { return *served == 2; }));
    parkOne(false);
    // The monitor asked twice more and was refused both times.
    EXPECT_TRUE(eventually([&] { return *starts >= 4; }));
    EXPECT_EQ(*served, 2) << "served without a thread to serve it on";
    EXPECT_EQ(loop->runners(), 2u);
    EXPECT_EQ(pool->threads(), 2u);
    *release = true;
    EXPECT_TRUE(eventually([&] { return *served == 3; })) << "the waiting connection is served once a thread is free";
    loop->close();
}

TEST(EventLoop, ClosingDropsEveryParkedConnection) {
    auto loop = openLoop();
    ASSERT_TRUE(loop);
    Pair a;
    auto watch = parkPair(*loop, a, 60000, std::make_shared<std::atomic<int>>(0));
    loop->close();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));

    // A connection parked after the close (it was still being served) is
    // dropped at once rather than held by nobody.
    Pair late;
    auto lateWatch = parkPair(*loop, late, 60000, std::make_shared<std::atomic<int>>(0));
    EXPECT_TRUE(lateWatch.expired());
    EXPECT_TRUE(eventually([&] { return loop->runners() == 0; }));
}

}  // namespace
#endif
