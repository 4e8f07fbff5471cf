#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/access.h"
#include "http/connection.h"
#include "http/connection_count.h"
#include "http/event_loop.h"
#include "http/preferred_peer.h"
#include "http/socket.h"
#include "http/tls.h"
#include "http/wait_places.h"
#include "platform/files.h"
#include "platform/worker_pool.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace lq::http {
namespace {

using Clock = std::chrono::steady_clock;

// A plain TCP connection.
class PlainStream : public Stream {
public:
    PlainStream(net::Handle s, const ReadGate& gate) : s_(s), gate_(gate) {}
    long read(char* buf, std::size_t n) override { return gate_.recv(s_, buf, n, until_); }
    void readDeadline(Clock::time_point until) override { until_ = until; }
    long readNow(char* buf, std::size_t n) override {
        static_assert(net::kWouldBlock == Stream::kWouldBlock);
        return net::recvNow(s_, buf, n);
    }
    bool write(const char* buf, std::size_t n) override { return net::sendAll(s_, buf, n); }
    void closeWrite() override { net::shutdownWrite(s_); }
    bool peerGone() override { return net::peerClosed(s_); }
    // File bytes go from the page cache to the socket without a copy here.
    SendResult sendFile(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length) override {
        net::FileCopy c = net::sendFile(s_, file.descriptor(), offset, length);
        switch (c.kind) {
            case net::FileCopy::Done: return {};
            case net::FileCopy::SocketFailed: return {SendResult::SinkFailed, {}};
            case net::FileCopy::FileFailed:
                return {SendResult::SourceFailed, "sending " + files::pathText(file.path()) + ": " + c.error};
            case net::FileCopy::Unsupported: break;
        }
        return Stream::sendFile(file, offset + c.copied, length - c.copied);
    }

private:
    net::Handle s_;
    const ReadGate& gate_;
    Clock::time_point until_{};
};

}  // namespace

// ---------------------------------------------------------------------------
// Listener.

Listener::~Listener() { close(); }

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_.exchange(-1)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_.exchange(-1);
        port_ = o.port_;
    }
    return *this;
}

bool Listener::isOpen() const { return fd_ != -1; }

void Listener::close() {
    std::intptr_t fd = fd_.exchange(-1);
    if (fd == -1) return;
    net::shutdownBoth(fd);  // wakes a thread blocked in accept
    net::closeSocket(fd);
}

Result<std::unique_ptr<Listener>> Listener::open(int port) {
    net::startup();
    using R = Result<std::unique_ptr<Listener>>;
    auto configure = [](std::intptr_t fd) {
        int one = 1;
#ifdef _WIN32
        // Without it Windows lets a second program bind the same port.
        ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                     sizeof one);
#else
        ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    };
#ifdef _WIN32
    constexpr int kStream = SOCK_STREAM;
#else
    // Children (the browser launcher) must not inherit the listening sockets:
    // they would keep the ports busy after the program ends.
    constexpr int kStream = SOCK_STREAM | SOCK_CLOEXEC;
#endif
    using Native = decltype(::socket(0, 0, 0));
    auto fail = [port](const char* step) {
        return R::failure("listen tcp :" + std::to_string(port) + ": " + step + ": " + net::lastErrorText());
    };
    net::Socket sock(static_cast<net::Handle>(::socket(AF_INET6, kStream, IPPROTO_TCP)));
    if (sock.valid()) {
        configure(sock.get());
        int zero = 0;
        ::setsockopt(static_cast<Native>(sock.get()), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                     sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<unsigned short>(port));
        if (::bind(static_cast<Native>(sock.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return fail("bind");
    } else {
        // No IPv6 on this host: IPv4 only.
        net::Socket v4(static_cast<net::Handle>(::socket(AF_INET, kStream, IPPROTO_TCP)));
        if (!v4.valid()) return fail("socket");
        configure(v4.get());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<unsigned short>(port));
        if (::bind(static_cast<Native>(v4.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
        sock = std::move(v4);
    }
    if (::listen(static_cast<Native>(sock.get()), SOMAXCONN) != 0) return fail("listen");
    const std::intptr_t fd = sock.release();
    auto l = std::make_unique<Listener>();
    l->fd_ = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(static_cast<decltype(::socket(0, 0, 0))>(fd), reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) l->port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    else l->port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return R::success(std::move(l));
}

std::intptr_t Listener::accept(std::string& peer, std::string& error) {
    std::intptr_t fd = fd_;
    if (fd == -1) {
        error = "use of closed network connection";
        return -1;
    }
    net::Handle h = net::acceptPeer(fd, peer);
    if (h == net::kInvalid) error = net::lastErrorText();
    return h;
}

// ---------------------------------------------------------------------------
// Serving.

namespace {

// A new connection's first bytes are waited for this long before it is
// parked: they are usually on their way already.
constexpr int kFirstBytesMs = 50;

// Requests served one after another on one connection whose bytes were
// already there, before it is parked for the others' sake.
constexpr int kRequestsInARow = 16;

// A client back within this after its connection was parked asks often.
constexpr auto kFrequentWithin = std::chrono::seconds(1);

// What one connection holds while it lives, served or parked.
struct Connection {
    net::Socket socket;             // until it is first parked
    EventLoop::WatchedPtr watched;  // from then on
    std::shared_ptr<void> place;    // its place in the connection count
    std::string peer;
    Clock::time_point acceptedAt = Clock::now();
    ReadGate gate;  // before `tls`, which reads through it
    std::unique_ptr<TlsSession> tls;
    ConnectionState state;
    bool started = false;   // socket options set
    bool fresh = true;      // its first request not yet waited for
    bool readable = false;  // resumed by the loop: input waits
    // Parked last at; and whether it came back from there soon (a client
    // that asks often).
    std::chrono::steady_clock::time_point parkedAt{};
    bool frequent = false;

    net::Handle handle() const { return watched ? EventLoop::handle(*watched) : socket.get(); }
};

// Shared by serve() and every task of its pool, which may outlive it.
struct Server {
    std::shared_ptr<Listener> listener;
    std::shared_ptr<const RouteTable> routes;
    std::shared_ptr<TlsContext> tls;
    ConnectionLimits limits;
    std::shared_ptr<ConnectionCount> count;
    std::shared_ptr<platform::WorkerPool> workers;
    std::shared_ptr<EventLoop> loop;  // null: connections keep their thread
    std::shared_ptr<WaitPlaces> waits;

    std::mutex acceptMu{};
    std::condition_variable acceptLeft{};
    int accepting = 0;     // threads in (or entering) listener.accept
    bool stopped = false;  // serving ended: nobody touches the listener again
};

void serveSome(const std::shared_ptr<Server>& server, std::shared_ptr<Connection> conn);

Clock::time_point handshakeDeadline(const Server& server, const Connection& conn) {
    return conn.acceptedAt + std::chrono::milliseconds(server.limits.handshakeMs);
}
void park(const std::shared_ptr<Server>& server, std::shared_ptr<Connection> conn);

// Serves the connection until it ends or goes quiet: on the thread that
// accepted it, or on the loop thread that saw it ready.
void serveOnWorker(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn) {
    // A failure while serving one connection (memory running out, say) ends
    // that connection only.
    try {
        serveSome(server, conn);
    } catch (const std::exception& e) {
        try {
            logLine("closing connection from " + conn->peer + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void serveSome(const std::shared_ptr<Server>& server, std::shared_ptr<Connection> conn) {
    const net::Handle s = conn->handle();
    if (!conn->started) {
        // Here rather than in the accept loop, which serves every
        // connection in turn.
        conn->started = true;
        net::setNoDelay(s);
        net::setStallTimeout(s, server->limits.stallMs);
        // The PC's own connections wait for their clients as long as they
        // need; the LAN's only in a free place, the phone's always.
        if (!isLoopbackPeer(conn->peer)) conn->gate = {server->waits, server->limits.preferred, conn->peer};
    }
    // A new connection's first bytes are waited for on the accepting thread
    // only for clients whose waits are free (the PC, the phone). Others are
    // parked at once and served on a loop thread: a crowd opening
    // connections together would otherwise take an accepting thread each.
    const bool freely = conn->gate.waitsFreely();
    if (server->loop && !freely && !conn->watched) {
        park(server, std::move(conn));
        return;
    }
    const int firstBytesMs = freely ? kFirstBytesMs : 0;
    if (server->tls && !conn->tls) {
        // A client that connects and says nothing waits parked too, not on
        // a thread of its own.
        if (server->loop && !net::waitReadable(s, firstBytesMs)) {
            park(server, std::move(conn));
            return;
        }
        conn->tls = acceptTls(s, *server->tls, conn->peer, handshakeDeadline(*server, *conn), conn->gate);
        if (!conn->tls) return;
        conn->readable = false;  // the handshake took what there was
    }
    if (server->loop) {
        conn->state.readsNow = kRequestsInARow;
        // A kept-alive connection is parked as soon as it has no next
        // request: the loop sees when it comes. The check is outside the TLS
        // layer, which would take its record buffer before waiting for a
        // record.
        Connection* c = conn.get();
        conn->state.awaitNext = [c, s, firstBytesMs] {
            if (c->tls && c->tls->pending()) return true;
            if (std::exchange(c->readable, false)) return true;
            return std::exchange(c->fresh, false) && net::waitReadable(s, firstBytesMs);
        };
    }
    if (conn->tls) {
        conn->tls->serve(*server->routes, conn->peer, server->limits, conn->state);
    } else {
        PlainStream stream(s, conn->gate);
        serveRequests(stream, *server->routes, conn->peer, server->limits, conn->state);
    }
    if (!conn->state.idle) return;
    conn->state.awaitNext = nullptr;
    park(server, std::move(conn));
}

// Parked until the client sends something, then served on the loop thread
// that sees it. A TLS connection parked for a while gives up its record
// buffers (some 34 KB); busy ones keep theirs.
void park(const std::shared_ptr<Server>& server, std::shared_ptr<Connection> conn) {
    if (!conn->watched) {
        conn->watched = server->loop->adopt(conn->socket.release());
        if (!conn->watched) return;
    }
    EventLoop::Watched& w = *conn->watched;
    std::function<void()> quiet;
    if (TlsSession* tls = conn->tls.get()) {
        // A new connection, or one that asks seldom, gives up its buffers at
        // once; one that asks often keeps them unless it stays quiet.
        if (conn->frequent) quiet = [tls] { tls->releaseBuffers(); };
        else tls->releaseBuffers();
    }
    conn->parkedAt = std::chrono::steady_clock::now();
    // Before its handshake a connection waits no longer than the handshake
    // may take in all.
    int waitMs = server->limits.stallMs;
    if (server->tls && !conn->tls) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(handshakeDeadline(*server, *conn) - conn->parkedAt);
        waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, waitMs));
    }
    server->loop->park(
        w, waitMs,
        [server, conn = std::move(conn)] {
            conn->frequent = std::chrono::steady_clock::now() - conn->parkedAt < kFrequentWithin;
            // On a loop thread nothing is waited for: what is not there yet is
            // parked again.
            conn->readable = true;
            conn->fresh = false;
            serveOnWorker(server, conn);
        },
        std::move(quiet));
}

}  // namespace

namespace {

// Threads that accept a connection serve it themselves, so that a new
// connection is not handed from thread to thread: the thread that serve()
// runs on, and workers that join it whenever nobody else is left waiting in
// accept. A worker goes back to the pool after its connection once two
// others wait in accept.
constexpr int kAcceptorsKept = 2;

// Threads the phone's connections may hold at once: its browser opens at
// most six connections to one server, and a reloaded page overlaps the old
// one's for a moment. More of them wait on the loop for one of these.
constexpr std::size_t kPhoneThreads = 8;

void acceptOnWorker(const std::shared_ptr<Server>& server);

// Accepts and serves until the listener fails. `helper`: a worker, which
// also leaves when enough others accept, and reports no error.
Error acceptAndServe(const std::shared_ptr<Server>& server, bool helper) {
    Server& sv = *server;
    int backoffMs = 5;
    for (;;) {
        {
            std::lock_guard lock(sv.acceptMu);
            if (sv.stopped || (helper && sv.accepting >= kAcceptorsKept)) return Error();
            ++sv.accepting;
        }
        std::string peer, error;
        std::intptr_t c = sv.listener->accept(peer, error);
        int left;
        {
            std::lock_guard lock(sv.acceptMu);
            left = --sv.accepting;
        }
        sv.acceptLeft.notify_all();
        if (c == -1) {
            if (helper || !sv.listener->isOpen()) return Error();  // closed on purpose, or left to serve() to report
            if (net::lastErrorIsTemporary()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
                backoffMs = std::min(backoffMs * 2, 1000);
                continue;
            }
            return Error("accept tcp: " + error);
        }
        backoffMs = 5;
        auto conn = std::make_shared<Connection>();
        conn->socket = net::Socket(c);
        conn->place = sv.count->admit(peer);
        if (!conn->place) continue;  // over a limit: closed at once by its owner
        conn->peer = std::move(peer);
        if (left == 0) {
            try {
                sv.workers->run([server] { acceptOnWorker(server); });
            } catch (...) {
                // No worker: this thread accepts again after this connection.
            }
        }
        serveOnWorker(server, conn);
    }
}

void acceptOnWorker(const std::shared_ptr<Server>& server) {
    try {
        acceptAndServe(server, true);
    } catch (...) {
        // Out of memory, say: the other acceptors go on.
    }
}

}  // namespace

std::size_t threadBound(const ConnectionLimits& limits) {
    return EventLoop::defaultLoops() + static_cast<std::size_t>(kAcceptorsKept) +
           static_cast<std::size_t>(WaitPlaces::Limits{}.total) + kPhoneThreads +
           static_cast<std::size_t>(std::max(limits.streams, 0));
}

Error serve(std::shared_ptr<Listener> listener, std::shared_ptr<const RouteTable> routes,
            std::shared_ptr<TlsContext> tls, const ConnectionLimits& limits) {
    // Connections are served on reused threads: starting a thread for each
    // one cost more than serving a short one. A small stack is enough for
    // any handler: request bodies are read into heap buffers, the largest
    // buffers on the stack are the 16 KiB reads of the connection, and the
    // JSON reader keeps its nesting on the heap.
    auto workers =
        platform::WorkerPool::create({.stackBytes = 512 << 10, .idleMs = 15000, .maxThreads = threadBound(limits)});
    std::shared_ptr<Server> server(new Server{std::move(listener), std::move(routes), std::move(tls), limits,
                                              std::make_shared<ConnectionCount>(limits), std::move(workers), nullptr,
                                              std::make_shared<WaitPlaces>()});
    server->loop = EventLoop::open(server->workers);
    Error err;
    try {
        err = acceptAndServe(server, false);
    } catch (...) {
        err = Error("accept tcp: out of memory");
    }
    // Workers leave the listener alone from here: those inside accept are
    // woken by the close, which a failed listener gets too.
    server->listener->close();
    {
        std::unique_lock lock(server->acceptMu);
        server->stopped = true;
        server->acceptLeft.wait(lock, [&] { return server->accepting == 0; });
    }
    // Parked connections hold the server: they go with the loop.
    if (server->loop) server->loop->close();
    return err;
}

}  // namespace lq::http
