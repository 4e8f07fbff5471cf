// What one client may hold of a server: connections per address, stalled
// reads and writes, a head trickled byte by byte. A real server on a free
// port with short limits; Linux only, like the other socket tests.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "http/access.h"
#include "http/server.h"
#include "raw_client.h"

using namespace lq::http;
using namespace std::chrono_literals;

#ifndef _WIN32
namespace {

const std::string kBig(8 << 20, 'b');

// A client whose small receive buffer makes an unread reply fill the pipe
// quickly.
class Conn : public lq::test::RawClient {
public:
    explicit Conn(int port) : RawClient(port, {.receiveBuffer = 4096}) {}
};

// Whether the server has let go of its end of the connection from
// `clientPort`, by the kernel's socket tables: an end closed with unsent
// bytes waits behind them (FIN-WAIT-1), which a client that does not read
// cannot see. True also when the connection is not listed at all.
bool serverEndReleased(int serverPort, int clientPort) {
    auto port = [](const std::string& address) {
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (port(local) == serverPort && port(remote) == clientPort) return state != "01";  // 01: established
        }
    }
    return true;
}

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
    for (int i = 0; i < 3; ++i) {
        // Answered, so accepted and counted; kept alive afterwards.
        held.push_back(std::make_unique<Conn>(port_));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_NE(held.back()->readReply().find("\r\n\r\nok"), std::string::npos);
    }

    // Closed by the cap, not by the 30 s stall limit.
    Conn over(port_);
    EXPECT_TRUE(over.closedWithin(20s)) << "a fourth connection from the same address is closed at once";

    // The place comes back once the server has seen a held one go.
    held.pop_back();
    EXPECT_TRUE(lq::test::eventually(
        [&] {
            Conn again(port_);
            return get(again).find("\r\n\r\nok") != std::string::npos;
        },
        20s));
}

TEST_F(Limits, AConnectionThatSaysNothingOrIdlesIsClosed) {
    start({.stallMs = 300, .headMs = 30000, .perClient = 64, .perServer = 1024, .perLocal = 1024});
    // Closed by the 300 ms stall limit, well before the 30 s head limit
    // (20 s leave a loaded machine its margin).
    Conn silent(port_);
    EXPECT_TRUE(silent.closedWithin(20s));

    // Idle after a request on a kept-alive connection.
    Conn idle(port_);
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto after = idle.drain(20s);
    EXPECT_NE(after.data.find("\r\n\r\nok"), std::string::npos);
    EXPECT_TRUE(after.closed) << "the idle connection is still open";
}

TEST_F(Limits, AHeadTrickledByteByByteIsCutOff) {
    start({.stallMs = 5000, .headMs = 500, .perClient = 64, .perServer = 1024, .perLocal = 1024, .localHeadMs = 500});
    Conn slow(port_);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
    // One byte of a header every 100 ms: always some progress, never a head.
    bool cut = false;
    for (int i = 0; i < 200 && !cut; ++i) {
        std::this_thread::sleep_for(100ms);
        cut = !slow.send("a") || slow.closedWithin(1ms);
    }
    EXPECT_TRUE(cut) << "still held after 20 s of trickling";
}

TEST_F(Limits, AReplyTheClientStopsReadingEndsTheConnection) {
    start({.stallMs = 300, .headMs = 30000, .perClient = 64, .perServer = 1024, .perLocal = 1024});
    Conn stalled(port_);
    ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Not reading: the server's write stalls, and it lets go of its end.
    EXPECT_TRUE(lq::test::eventually([&] { return serverEndReleased(port_, stalled.localPort()); }, 30s));
    std::string got = stalled.readAll();
    EXPECT_LT(got.size(), kBig.size()) << "the stalled reply was not given up";
}

}  // namespace
#endif
