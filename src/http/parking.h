#pragma once
// Kept-alive connections waiting for their next request, held without a
// thread: one thread waits on all of them at once and hands each one that
// becomes readable back to be served. A connection quiet for longer than its
// stall time is dropped, as a read would have failed.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/socket.h"

namespace lq::http {

class Parking : public std::enable_shared_from_this<Parking> {
public:
    // Null when its waker socket or thread could not be had.
    static std::shared_ptr<Parking> open();
    ~Parking();

    // Holds `s` until it is readable, then calls `resume` (on the parking
    // thread: it must only hand the work on). After `stallMs` without input,
    // `resume` is dropped uncalled: what it holds closes the connection.
    void park(net::Handle s, int stallMs, std::function<void()> resume);

    // Ends the parking thread; the connections it holds close.
    void close();

    // Connections parked now, for tests.
    std::size_t size() const;

    Parking() = default;

private:
    struct Entry {
        net::Handle s;
        std::chrono::steady_clock::time_point deadline;
        std::function<void()> resume;
    };
    void run();

    net::Socket waker_;
    mutable std::mutex mu_;
    std::vector<Entry> arriving_;
    std::size_t held_ = 0;
    bool closed_ = false;
};

}  // namespace lq::http
