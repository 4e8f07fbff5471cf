#pragma once
// HTTP/1.1 servers: one accept thread per server; connections are served on
// a pool of reused threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/connection.h"
#include "http/router.h"
#include "base/error.h"

namespace lq::http {

class TlsContext;  // http/tls.h

// A listening TCP socket on every local address (IPv6 and IPv4 alike).
class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;

    // Opens a listener on `port` (0 picks a free port).
    static Result<std::unique_ptr<Listener>> open(int port);

    int port() const { return port_; }
    bool isOpen() const;
    void close();
    // Accepts one connection; -1 (invalid) on failure, with `error` set.
    std::intptr_t accept(std::string& peer, std::string& error);

private:
    std::atomic<std::intptr_t> fd_{-1};  // closed from another thread than the one accepting
    int port_ = 0;
};

// Serves `routes` on `listener` until the listener fails or is closed.
// Connections are served on a pool of at most threadBound(limits) threads
// (the thread that calls this accepts and serves some too, and returns once
// the one it serves ends). Returns the error that ended serving, after
// closing the listener. `tls` null means plain HTTP. Tasks of the pool may
// outlive this call: they share the listener and the routes (and whatever
// the routes' handlers point into must live as long as the table).
Error serve(std::shared_ptr<Listener> listener, std::shared_ptr<const RouteTable> routes,
            std::shared_ptr<TlsContext> tls, const ConnectionLimits& limits = {});

// The most threads of one server's pool at once: its loops, the threads
// kept waiting in accept, the reads that may wait for the LAN's other
// clients (their wait places), the phone's connections and the streams.
// A connection that would need a thread beyond it waits on its loop until
// one is free. See docs/threading.md.
std::size_t threadBound(const ConnectionLimits& limits);

}  // namespace lq::http
