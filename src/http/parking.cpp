#include "http/parking.h"

#include <algorithm>

#include "platform/threads.h"

namespace lq::http {

std::shared_ptr<Parking> Parking::open() {
    auto p = std::make_shared<Parking>();
    p->waker_ = net::openWaker();
    if (!p->waker_.valid()) return nullptr;
    // The thread holds the parking until it is closed.
    auto body = [p] {
        for (;;) {
            try {
                p->run();
                return;
            } catch (...) {
                // Out of memory, say: what was held is dropped (closed)
                // with run's frame, and waiting starts anew.
            }
        }
    };
    if (!platform::startThread(body, 256 << 10)) return nullptr;
    return p;
}

Parking::~Parking() = default;

void Parking::park(net::Handle s, int stallMs, std::function<void()> resume) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;  // `resume` goes, and the connection with it
        arriving_.push_back({s, std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs), std::move(resume)});
    }
    net::wake(waker_.get());
}

void Parking::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    net::wake(waker_.get());
}

std::size_t Parking::size() const {
    std::lock_guard lock(mu_);
    return held_ + arriving_.size();
}

void Parking::run() {
    std::vector<Entry> held;
    std::vector<net::Handle> handles;
    std::vector<char> ready;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (closed_) {
                std::vector<Entry> dropped;
                dropped.swap(arriving_);
                held_ = 0;
                lock.unlock();
                return;  // `held` and `dropped` close their connections
            }
            for (auto& e : arriving_) held.push_back(std::move(e));
            arriving_.clear();
            held_ = held.size();
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        handles.assign(1, waker_.get());
        for (const auto& e : held) {
            handles.push_back(e.s);
            next = std::min(next, e.deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (!net::pollReadable(handles, ready, static_cast<int>(wait))) {
            // Cannot wait (out of memory, say): let the connections go
            // rather than spin.
            std::lock_guard lock(mu_);
            held.clear();
            held_ = 0;
            continue;
        }
        if (ready[0]) net::drainWaker(waker_.get());
        const auto after = std::chrono::steady_clock::now();
        std::vector<Entry> still;
        still.reserve(held.size());
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (ready[i + 1]) {
                try {
                    held[i].resume();
                } catch (...) {
                    // Not handed on: dropping it closes the connection.
                }
            } else if (after < held[i].deadline) {
                still.push_back(std::move(held[i]));
            }
        }
        held.swap(still);
    }
}

}  // namespace lq::http
