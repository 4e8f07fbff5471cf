#pragma once
// A plain TCP client of a server on 127.0.0.1, for the tests that speak raw
// bytes to the HTTP layer. Every read waits for a condition (bytes, a reply
// complete, the server's close) up to a limit that only ends a test that has
// already failed: a loaded machine may take seconds to answer. POSIX sockets
// only: on Windows the server code is covered by the smoke test of the real
// program.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

namespace lq::test {

// How long a read waits for what the test expects before giving up.
inline constexpr std::chrono::milliseconds kReplyPatience = std::chrono::seconds(30);

class RawClient {
public:
    struct Options {
        int receiveBuffer = 0;  // SO_RCVBUF in bytes; 0 keeps the system's
    };

    explicit RawClient(int port) : RawClient(port, Options{}) {}
    RawClient(int port, Options options) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        EXPECT_GE(fd_, 0) << "socket: " << std::strerror(errno);
        if (options.receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "connect: " << std::strerror(errno);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The client's own port, as the server sees it.
    int localPort() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
        return ntohs(a.sin_port);
    }

    // Sends all of `bytes`; false when the connection no longer takes them.
    bool send(std::string_view bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // What the server sends until it ends the connection or `within`
    // passes; `closed` tells which.
    struct Drained {
        std::string data;
        bool closed = false;
    };
    Drained drain(std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        Drained out;
        for (Read r = Read::Data; r == Read::Data;) {
            r = readSome(end);
            out.closed = r == Read::Closed;
        }
        out.data = std::exchange(buf_, {});
        return out;
    }
    // Everything until the server ends the connection.
    std::string readAll(std::chrono::milliseconds within = kReplyPatience) { return drain(within).data; }
    // Whether the server ends the connection within `within`; what it sends
    // before is dropped.
    bool closedWithin(std::chrono::milliseconds within = kReplyPatience) { return drain(within).closed; }

    // One reply, framed by its Content-Length (none for bodiless replies, or
    // for any reply when `head`); what follows stays for the next call.
    std::string readReply(bool head = false, std::chrono::milliseconds within = kReplyPatience) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (buf_.find("\r\n\r\n") == std::string::npos && readSome(end) == Read::Data) {
        }
        std::size_t headEnd = buf_.find("\r\n\r\n");
        if (headEnd == std::string::npos) return std::exchange(buf_, {});
        std::size_t len = 0;
        std::smatch m;
        static const std::regex cl("\r\nContent-Length: (\\d+)\r\n");
        const std::string headPart = buf_.substr(0, headEnd + 4);
        if (!head && std::regex_search(headPart, m, cl)) len = std::stoul(m[1]);
        while (buf_.size() < headEnd + 4 + len && readSome(end) == Read::Data) {
        }
        std::string reply = buf_.substr(0, headEnd + 4 + len);
        buf_.erase(0, reply.size());
        return reply;
    }

private:
    enum class Read { Data, Closed, TimedOut };
    // Appends what arrives before `end` to buf_.
    Read readSome(std::chrono::steady_clock::time_point end) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Read::TimedOut;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A reset ends the connection as surely as an orderly close.
            if (n <= 0) return Read::Closed;
            buf_.append(chunk, static_cast<std::size_t>(n));
            return Read::Data;
        }
    }

    int fd_;
    std::string buf_;  // received and not yet handed out
};

}  // namespace lq::test
#endif  // _WIN32
