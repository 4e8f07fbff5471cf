// Kept-alive connections that go quiet are parked without a thread and served
// again when their next request comes; parked ones that stay quiet close.
#include <chrono>
#include <memory>
#include <thread>

#include "http_test_server.h"
#include "eventually.h"
#include "http/parking.h"

#ifndef _WIN32
namespace {

using namespace std::chrono_literals;

const std::string kOk = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOK";

// Longer than a worker waits for a next request before it parks the
// connection.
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
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ex("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "new connections waited for the held ones";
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

// A socket pair for the parking tests: `held` is parked, `peer` writes.
struct Pair {
    int held = -1, peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        held = fds[0];
        peer = fds[1];
    }
    ~Pair() {
        ::close(peer);
        // `held` is closed by whoever holds it.
    }
};

// Closes its socket when the parking drops it.
struct Holder {
    int fd;
    std::shared_ptr<std::atomic<int>> resumed;
    ~Holder() { ::close(fd); }
};

using lq::test::eventually;

TEST(Parking, ResumesWhatBecomesReadableAndDropsWhatStaysQuiet) {
    auto parking = Parking::open();
    ASSERT_TRUE(parking);
    auto resumed = std::make_shared<std::atomic<int>>(0);
    Pair talks, quiet, gone;
    auto park = [&](Pair& p, int stallMs) {
        auto h = std::make_shared<Holder>(p.held, resumed);
        std::weak_ptr<Holder> watch = h;
        parking->park(p.held, stallMs, [h] { ++*h->resumed; });
        return watch;
    };
    auto talking = park(talks, 60000);
    auto quieting = park(quiet, 200);
    auto closing = park(gone, 60000);
    EXPECT_TRUE(eventually([&] { return parking->size() == 3; }));

    ASSERT_EQ(::write(talks.peer, "G", 1), 1);
    ::shutdown(gone.peer, SHUT_WR);  // the end of a stream is readable too
    EXPECT_TRUE(eventually([&] { return *resumed == 2; }));
    // Resumed ones are handed on once, then let go of.
    EXPECT_TRUE(eventually([&] { return talking.expired() && closing.expired(); }));

    // The quiet one is dropped after its stall time, never resumed.
    EXPECT_FALSE(quieting.expired());
    EXPECT_TRUE(eventually([&] { return quieting.expired(); }));
    EXPECT_EQ(*resumed, 2);
    char c;
    EXPECT_EQ(::read(quiet.peer, &c, 1), 0) << "the dropped connection is closed";
    EXPECT_EQ(parking->size(), 0u);
}

TEST(Parking, ClosingDropsEveryParkedConnection) {
    auto parking = Parking::open();
    ASSERT_TRUE(parking);
    Pair a;
    auto h = std::make_shared<Holder>(a.held, std::make_shared<std::atomic<int>>(0));
    std::weak_ptr<Holder> watch = h;
    parking->park(a.held, 60000, [h] { ++*h->resumed; });
    h.reset();
    parking->close();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));

    // A connection parked after the close (its worker was still serving it)
    // is dropped at once rather than held by nobody.
    Pair late;
    auto l = std::make_shared<Holder>(late.held, std::make_shared<std::atomic<int>>(0));
    std::weak_ptr<Holder> lateWatch = l;
    parking->park(late.held, 60000, [l] { ++*l->resumed; });
    l.reset();
    EXPECT_TRUE(lateWatch.expired());
}

}  // namespace
#endif
