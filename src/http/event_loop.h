#pragma once
// Kept-alive connections waiting for their next request, watched through the
// system's readiness mechanism (epoll on Linux, I/O completion ports on
// Windows, by way of Asio) and served on the thread that sees them ready.
// The connections are spread over a few loops, one thread each, that share
// nothing while busy: under load each thread takes ready connections one
// after another without a thread switch or a contended lock per request. A
// connection that holds its thread (a slow client, a stream) is noticed, and
// another thread takes over the rest of its loop, so one held connection
// never stops the others. Which thread runs what, the rules for a parked
// connection's socket, the lock order and who owns a watched connection:
// docs/threading.md.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/socket.h"
#include "platform/worker_pool.h"

namespace lq::http {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    struct Options {
        // Loops, each with a thread of its own (0: defaultLoops()).
        std::size_t loops = 0;
        // A thread in one connection this long without finishing counts as
        // held: another is started to take its loop's ready connections.
        // Where the pool refuses one (its maximum reached), the loop's ready
        // connections wait on the loop until one of its threads is free;
        // the monitor asks again at each look.
        int heldMs = 25;
        // A connection parked this long gives up what it can (its TLS
        // buffers).
        int quietMs = 1000;
        // How often parked connections are checked for their stall and
        // quiet times.
        int sweepMs = 250;
        // Memory freed by served connections is given back to the system
        // at most this often, when no thread is busy at the monitor's look.
        int trimMs = 10000;
    };

    // One loop per core, at least 2.
    static std::size_t defaultLoops();

    // Null when its threads could not be started. The loops' threads are
    // tasks of `workers`.
    static std::shared_ptr<EventLoop> open(std::shared_ptr<platform::WorkerPool> workers, Options options);
    static std::shared_ptr<EventLoop> open(std::shared_ptr<platform::WorkerPool> workers) {
        return open(std::move(workers), {});
    }
    ~EventLoop();

    // An accepted socket held by one of the loops, closed when this goes.
    // Its handle stays good for blocking reads and writes between parks.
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
    // connection is still parked after the quiet time (under its loop's
    // lock: it must be quick).
    void park(Watched& w, int stallMs, std::function<void()> resume, std::function<void()> quiet = nullptr);

    // Drops every parked connection and lets the threads go once they are
    // done with the connections they serve.
    void close();

    // For tests: connections parked now, and the loops' threads.
    std::size_t parked() const;
    std::size_t runners() const;

    struct Shard;
    EventLoop(std::shared_ptr<platform::WorkerPool> workers, Options options);

private:
    void watchHeld();

    const Options options_;
    std::shared_ptr<platform::WorkerPool> workers_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::size_t> nextShard_{0};

    // The monitor of held threads; woken early only to end.
    std::mutex monitorMu_;
    std::condition_variable monitorWake_;
    bool closed_ = false;  // under monitorMu_
};

}  // namespace lq::http
