// What one client may hold of a server: connections per address, stalled
// reads and writes, a head trickled byte by byte. A real server on a free
// port with short limits; Linux only, like the other socket tests.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/access.h"
#include "http/server.h"

using namespace lq::http;
using namespace std::chrono_literals;

#ifndef _WIN32
namespace {

const std::string kBig(8 << 20, 'b');

class Conn {
public:
    explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int small = 4096;  // so that an unread reply fills the pipe quickly
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Conn() { ::close(fd_); }

    bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

    // What the server sends until it closes the connection or `within`
    // passes; `closed` tells which.
    struct Drained {
        std::string data;
        bool closed = false;
    };
    Drained drain(std::chrono::milliseconds within) {
        Drained out;
        const auto end = std::chrono::steady_clock::now() + within;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.data.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    bool closedWithin(std::chrono::milliseconds within) { return drain(within).closed; }
    std::string readAll(std::chrono::milliseconds within) { return drain(within).data; }

private:
    int fd_;
};

class Limits : public ::testing::Test {
protected:
    void start(ConnectionLimits limits) {
        routes_->push_back({"/", Match::CatchAll, [](Request&, Response& r) { r.write("ok"); }, kOpen});
        routes_->push_back({"/big", Match::Exact, [](Request&, Response& r) { r.write(kBig); }, kOpen});
        auto l = Listener::open(0);
        ASSERT_TRUE(l.ok());
        listener_ = std::shared_ptr<Listener>(std::move(l.value));
        port_ = listener_->port();
        server_ = std::thread([l = listener_, routes = routes_, limits] { serve(l, routes, nullptr, limits); });
    }
    // The server's workers may still end connections after serve() returns;
    // they hold the listener and the routes themselves.
    void TearDown() override {
        if (listener_) listener_->close();
        if (server_.joinable()) server_.join();
    }

    std::string get(Conn& c, const std::string& path = "/") {
        c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return c.readAll(5s);
    }

    std::shared_ptr<RouteTable> routes_ = std::make_shared<RouteTable>();
    std::shared_ptr<Listener> listener_;
    std::thread server_;
    int port_ = 0;
};

// Every client here is the PC itself (loopback), which has a cap of its own;
// the LAN's caps are shown from other addresses by the system tests.
TEST_F(Limits, ConnectionsFromOneAddressAreCappedAndPlacesComeBack) {
    start({.stallMs = 30000, .headMs = 30000, .perClient = 64, .perServer = 100, .perLocal = 3});
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Conn>(port_));
    std::this_thread::sleep_for(200ms);  // all three accepted

    Conn over(port_);
    EXPECT_TRUE(over.closedWithin(3s)) << "a fourth connection from the same address is closed at once";

    held.pop_back();
    std::this_thread::sleep_for(200ms);  // its place is given back
    Conn again(port_);
    EXPECT_NE(get(again).find("\r\n\r\nok"), std::string::npos);
}

TEST_F(Limits, AConnectionThatSaysNothingOrIdlesIsClosed) {
    start({.stallMs = 300, .headMs = 30000, .perClient = 64, .perServer = 1024, .perLocal = 1024});
    Conn silent(port_);
    EXPECT_TRUE(silent.closedWithin(5s));

    // Idle after a request on a kept-alive connection.
    Conn idle(port_);
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string reply = idle.readAll(2s);
    EXPECT_NE(reply.find("\r\n\r\nok"), std::string::npos);
    // readAll returned only once the server closed the idle connection.
    EXPECT_TRUE(idle.closedWithin(100ms));
}

TEST_F(Limits, AHeadTrickledByteByByteIsCutOff) {
    start({.stallMs = 5000, .headMs = 500, .perClient = 64, .perServer = 1024, .perLocal = 1024, .localHeadMs = 500});
    Conn slow(port_);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
    // One byte of a header every 100 ms: always some progress, never a head.
    bool cut = false;
    for (int i = 0; i < 50 && !cut; ++i) {
        std::this_thread::sleep_for(100ms);
        cut = !slow.send("a") || slow.closedWithin(1ms);
    }
    EXPECT_TRUE(cut) << "still held after 5 s of trickling";
}

TEST_F(Limits, AReplyTheClientStopsReadingEndsTheConnection) {
    start({.stallMs = 300, .headMs = 30000, .perClient = 64, .perServer = 1024, .perLocal = 1024});
    Conn stalled(port_);
    ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::this_thread::sleep_for(2s);  // not reading: the server's write stalls
    std::string got = stalled.readAll(5s);
    EXPECT_LT(got.size(), kBig.size()) << "the stalled reply was not given up";
}

}  // namespace
#endif
