/*
 * Gives callers one set of socket operations over Winsock and POSIX, with a failure's cause left
 * in errno or WSAGetLastError for lastErrorText and lastErrorIsTemporary to pick up. recvSome,
 * sendAll and sendFile try the system call first; if a non-blocking socket is not ready,
 * awaitReady polls for the socket's stall time and the call is repeated. Reads with a deadline
 * alternate between recvNow and waitReadable inside recvBy, which lingerRead uses to drain a peer.
 * The error belongs to the thread and the next failing call replaces it, so it has to be read at
 * once on the same thread.
 */
#include "http/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/text_win.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <csignal>
#include <sys/sendfile.h>
#endif
#include <unistd.h>
#endif

#include "platform/errno_text.h"

namespace lq::http::net {
namespace {

#ifdef _WIN32
SOCKET native(Handle s) { return static_cast<SOCKET>(s); }
#else
// Narrowing loses nothing: a valid Handle here began as an int descriptor.
int native(Handle s) { return static_cast<int>(s); }
#endif

std::string formatAddress(const sockaddr_storage& ss) {
    // Large enough for either family, and zeroed so that a failed inet_ntop leaves an empty host.
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        const auto* b = reinterpret_cast<const unsigned char*>(&a->sin6_addr);
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0) {
            inet_ntop(AF_INET, b + 12, host, sizeof host);
            return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
        }
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        std::string out = "[";
        out += host;
        out += "]:";
        out += std::to_string(ntohs(a->sin6_port));
        return out;
    }
    return "unknown";
}

// After a call failed: whether it failed only because the socket does not
// block (the event loop's waits make it so) and, if so, whether it became
// ready within the socket's stall time (SO_RCVTIMEO or SO_SNDTIMEO; none
// set: without limit). A blocking socket whose stall time ran out is not
// waited on again.
bool awaitReady(Handle s, bool write) {
#ifdef _WIN32
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    DWORD ms = 0;
    int len = sizeof ms;
    ::getsockopt(native(s), SOL_SOCKET, write ? SO_SNDTIMEO : SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len);
    WSAPOLLFD p{native(s), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
    // The two zeros differ: a stall time of 0 means no limit, but a poll timeout of 0 returns at
    // once, so 0 is passed as -1.
    const int r = ::WSAPoll(&p, 1, ms == 0 ? -1 : static_cast<int>(ms));
    // A poll that runs out sets no error of its own; without this the caller would report "would
    // block".
    if (r == 0) WSASetLastError(WSAETIMEDOUT);
    return r > 0;
#else
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int flags = ::fcntl(native(s), F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
    timeval t{};
    socklen_t len = sizeof t;
    ::getsockopt(native(s), SOL_SOCKET, write ? SO_SNDTIMEO : SO_RCVTIMEO, &t, &len);
    // 2 s and 500000 us give 2500 ms.
    const long ms = t.tv_sec * 1000L + t.tv_usec / 1000;
    pollfd p{native(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms == 0 ? -1 : static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = ETIMEDOUT;
        return r > 0;
    }
#endif
}

#ifdef __linux__
// sendfile(2) has no MSG_NOSIGNAL: a peer that left would raise SIGPIPE and
// end the program. The signal is held back on this thread while it runs, and
// one it raised is taken before the mask is restored.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHeld() {
        // If the caller had SIGPIPE blocked already, a pending one stays pending for it. Otherwise
        // it must be taken here, as restoring the mask would deliver it.
        if (raised_ && !sigismember(&old_, SIGPIPE)) {
            // A zero wait makes sigtimedwait return at once even when no signal is pending.
            timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t pipe_{}, old_{};
    bool raised_ = false;
};
#endif

}  // namespace

void startup() {
#ifdef _WIN32
    static std::once_flag once;
    // Threads that arrive together wait here until the first has finished, so none goes on before
    // WSAStartup has run.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
#endif
}

long recvSome(Handle s, char* buf, std::size_t n) {
    for (;;) {
#ifdef _WIN32
        // Winsock takes the length as an int, so it is capped at 1 GiB; a short read is allowed
        // anyway.
        long r = ::recv(native(s), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0);
#else
        long r = static_cast<long>(::recv(native(s), buf, n, 0));
        if (r < 0 && errno == EINTR) continue;
#endif
        // Zero, the end of the stream, goes back at once; only a failure that awaitReady turned
        // into readiness leads to another try.
        if (r >= 0 || !awaitReady(s, false)) return r;
    }
}

long recvNow(Handle s, char* buf, std::size_t n) {
#ifdef _WIN32
    // Windows has no per-call MSG_DONTWAIT: look first.
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    // Only 0, nothing there, means would-block. A failed poll goes on to recv, which reports the
    // error.
    if (::WSAPoll(&p, 1, 0) == 0) return kWouldBlock;
    return ::recv(native(s), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0);
#else
    for (;;) {
        // The flag covers this one call, so a blocking socket stays blocking for other reads.
        ssize_t r = ::recv(native(s), buf, n, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
        return static_cast<long>(r);
    }
#endif
}

long recvBy(Handle s, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Reading comes before the clock is checked, so bytes that have already arrived are
        // returned even after the deadline.
        const long r = recvNow(s, buf, n);
        if (r != kWouldBlock) return r;
        // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would give 0 and
        // fail early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(s, static_cast<int>(std::min<long long>(left.count(), 1 << 30)))) {
#ifdef _WIN32
            WSASetLastError(WSAETIMEDOUT);
#else
            errno = ETIMEDOUT;
#endif
            return -1;
        }
    }
}

bool sendAll(Handle s, const char* buf, std::size_t n) {
    while (n > 0) {
#ifdef _WIN32
        long r = ::send(native(s), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0);
#else
        // Without MSG_NOSIGNAL, a peer that has left would raise SIGPIPE instead of just failing
        // with EPIPE.
        long r = static_cast<long>(::send(native(s), buf, n, MSG_NOSIGNAL));
        if (r < 0 && errno == EINTR) continue;
#endif
        if (r < 0 && awaitReady(s, true)) continue;
        if (r <= 0) return false;
        // A send may take only part: if 4096 of 10000 bytes went, the next round starts at byte
        // 4096 with 5904 left.
        buf += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void shutdownWrite(Handle s) {
#ifdef _WIN32
    ::shutdown(native(s), SD_SEND);
#else
    ::shutdown(native(s), SHUT_WR);
#endif
}

bool peerClosed(Handle s) {
#ifdef _WIN32
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
#else
    pollfd p{native(s), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
#endif
    // poll reports these bits without being asked for them.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char c;
    // Readable: either bytes wait (the peer is still there) or the end.
#ifdef _WIN32
    return ::recv(native(s), &c, 1, MSG_PEEK) <= 0;
#else
    // The peek sees only the front of the queue, so a close behind unread bytes shows only once
    // they are read. Errors that merely mean "not now" do not count as closed.
    ssize_t r = ::recv(native(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

bool waitReadable(Handle s, int timeoutMs) {
#ifdef _WIN32
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeoutMs) != 0;  // an error is for the read to report
#else
    pollfd p{native(s), POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        // Only 0, the time running out, gives false; an error gives true, so that the following
        // read reports it.
        if (r >= 0 || errno != EINTR) return r != 0;
    }
#endif
}

void shutdownBoth(Handle s) {
#ifdef _WIN32
    ::shutdown(native(s), SD_BOTH);
#else
    ::shutdown(native(s), SHUT_RDWR);
#endif
}

void closeSocket(Handle s) {
#ifdef _WIN32
    ::closesocket(native(s));
#else
    ::close(native(s));
#endif
}

void setNoDelay(Handle s) {
    // Turns off Nagle's algorithm, so small writes do not wait for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setStallTimeout(Handle s, int ms) {
#ifdef _WIN32
    DWORD t = static_cast<DWORD>(ms);
#else
    // 2500 ms becomes 2 s and 500000 us.
    timeval t{ms / 1000, (ms % 1000) * 1000};
#endif
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
    ::setsockopt(native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

FileCopy sendFile([[maybe_unused]] Handle s, [[maybe_unused]] int fd, [[maybe_unused]] std::int64_t offset,
                  std::int64_t length) {
    FileCopy out;
#ifdef __linux__
    // sendfile advances this itself and leaves the descriptor's own file position alone.
    auto at = static_cast<off_t>(offset);
    SigpipeHeld held;
    while (out.copied < length) {
        // One call moves at most about 2 GiB; a stall timeout shows as EAGAIN.
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - out.copied, 1 << 30));
        ssize_t r = ::sendfile(native(s), fd, &at, want);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            out.kind = FileCopy::FileFailed;
            out.error = "file ended early (truncated while sent)";
            return out;
        }
        // When the stall time runs out, errno is now ETIMEDOUT, which counts as SocketFailed
        // below.
        if (r < 0 && awaitReady(s, true)) continue;
        if (r < 0) {
            const int e = errno;
            if (e == EPIPE) held.raised();
            // Unsupported is reported only before any byte has gone; the same errors later count
            // as FileFailed.
            if ((e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) && out.copied == 0) out.kind = FileCopy::Unsupported;
            else if (e == EPIPE || e == ECONNRESET || e == EAGAIN || e == EWOULDBLOCK || e == ENOTCONN ||
                     e == ETIMEDOUT)
                out.kind = FileCopy::SocketFailed;
            else out.kind = FileCopy::FileFailed;
            // Taken as text now, because the destructor of `held` may change errno.
            out.error = platform::errnoText(e);
            return out;
        }
        out.copied += r;
    }
#else
    // An empty range is Done on every system, as there is nothing to copy.
    if (length > 0) out.kind = FileCopy::Unsupported;
#endif
    return out;
}

std::string lastErrorText() {
#ifdef _WIN32
    return lq::platform::systemErrorText(static_cast<unsigned long>(WSAGetLastError()));
#else
    return platform::errnoText(errno);
#endif
}

void lingerRead(Handle s, std::size_t maxBytes, int timeoutMs) {
    // Within `timeoutMs` in all: a peer trickling bytes does not keep it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    std::size_t total = 0;
    // Checked between reads, so the total may pass the limit by less than one buffer: with 5000,
    // two full reads take 8192.
    while (total < maxBytes) {
        long n = recvBy(s, buf, sizeof buf, deadline);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
}

bool lastErrorIsTemporary() {
#ifdef _WIN32
    int e = WSAGetLastError();
    return e == WSAEINTR || e == WSAECONNRESET || e == WSAEMFILE || e == WSAENOBUFS || e == WSAEWOULDBLOCK;
#else
    int e = errno;
    // Covers a client that left while queued and shortages of descriptors or memory, which can
    // pass while the listener stays usable.
    return e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
           e == EAGAIN || e == EPROTO;
#endif
}

Handle acceptPeer(Handle listener, std::string& peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
#ifdef _WIN32
    SOCKET c = ::accept(native(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (c == INVALID_SOCKET) return kInvalid;
#else
    // Setting close-on-exec within the accept leaves no gap in which another thread's fork and
    // exec could inherit the socket.
    int c = ::accept4(native(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) return kInvalid;
#endif
    peer = formatAddress(ss);
    return static_cast<Handle>(c);
}

}  // namespace lq::http::net
