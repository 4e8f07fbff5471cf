#pragma once
// Kept-alive connections waiting for their next request, watched all at once
// through the system's readiness mechanism (epoll on Linux, I/O completion
// ports on Windows, by way of Asio) and served on the thread that sees them
// ready. Under load a few threads take ready connections one after another
// without a thread switch per request; a connection that makes its thread
// wait (a slow client, a stream) is noticed and another thread takes over
// the waiting, so one held connection never stops the rest.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "http/socket.h"
#include "platform/worker_pool.h"

namespace lq::http {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    struct Options {
        // Threads that take ready connections while none of them waits on a
        // connection of its own (at least 1; 0 means one per core, at least 2).
        std::size_t runners = 0;
        // A thread in one connection this long without finishing counts as
        // held: another is started to take ready connections.
        int heldMs = 10;
        // A connection parked this long gives up what it can (its TLS
        // buffers).
        int quietMs = 1000;
        // How often parked connections are checked for their stall and
        // quiet times.
        int sweepMs = 250;
    };

    // Null when its threads could not be started. Runners are tasks of
    // `workers`.
    static std::shared_ptr<EventLoop> open(std::shared_ptr<platform::WorkerPool> workers, Options options);
    static std::shared_ptr<EventLoop> open(std::shared_ptr<platform::WorkerPool> workers) { return open(std::move(workers), {}); }
    ~EventLoop();

    // An accepted socket held by the loop, closed when this goes. Its
    // handle stays good for blocking reads and writes between parks.
    class Watched;
    struct WatchedDeleter {
        void operator()(Watched* w) const;
    };
    using WatchedPtr = std::unique_ptr<Watched, WatchedDeleter>;
    // Takes `s` over; null (and `s` closed) when it cannot be watched.
    WatchedPtr adopt(net::Handle s);
    static net::Handle handle(const Watched& w);

    // Holds `w` until it is readable, then calls `resume` on a loop thread,
    // which may serve the connection there and then. After `stallMs` without
    // input, or once the loop closes, `resume` is dropped uncalled: what it
    // holds closes the connection. `quiet`, when set, runs once if the
    // connection is still parked after the quiet time (under the loop's
    // lock: it must be quick).
    void park(Watched& w, int stallMs, std::function<void()> resume, std::function<void()> quiet = nullptr);

    // Drops every parked connection and lets the threads go once they are
    // done with the connections they serve.
    void close();

    // For tests: connections parked now, and the loop's threads.
    std::size_t parked() const;
    std::size_t runners() const;

    struct Impl;
    explicit EventLoop(std::shared_ptr<platform::WorkerPool> workers, Options options);

private:
    friend class Watched;
    // One thread taking ready connections; `seq` moves whenever it starts or
    // ends serving one, so that one that stays in the same connection shows.
    struct Runner {
        bool busy = false;
        std::uint64_t seq = 0;
        std::uint64_t seen = 0;  // `seq` at the monitor's last look
    };
    static Runner*& current();  // the runner on this thread, if any
    void runLoop(std::list<Runner>::iterator me);
    bool recruitLocked();
    void watchHeld();
    void sweep();
    void ready(Watched& w, bool ok);

    const Options options_;
    std::shared_ptr<platform::WorkerPool> workers_;
    std::unique_ptr<Impl> impl_;

    mutable std::mutex mu_;
    std::condition_variable monitorWake_;
    bool closed_ = false;
    std::unordered_set<Watched*> parked_;
    std::list<Runner> runnerList_;
    std::size_t idle_ = 0;          // runners waiting for a ready connection
    bool monitorWaiting_ = false;  // the monitor sleeps until none is idle
};

}  // namespace lq::http
