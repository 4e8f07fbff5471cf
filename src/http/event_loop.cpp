#include "http/event_loop.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <thread>
#include <unordered_set>

#include <asio/executor_work_guard.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/threads.h"

namespace lq::http {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

class EventLoop::Watched {
public:
    Watched(std::shared_ptr<EventLoop> owner, Shard& s, asio::io_context& io)
        : loop(std::move(owner)), shard(&s), socket(io) {}

    // Declared first so that it goes last: the socket needs its loop's
    // io_context to close.
    std::shared_ptr<EventLoop> loop;
    Shard* shard;
    asio::generic::stream_protocol::socket socket;
    // While parked, under the shard's lock.
    Clock::time_point parkedAt, deadline;
    std::function<void()> resume, quiet;
    bool expired = false;
};

void EventLoop::WatchedDeleter::operator()(Watched* w) const { delete w; }

// One loop: an io_context, its parked connections and its threads (one,
// more while some are held).
struct EventLoop::Shard {
    // `seq` moves whenever its thread starts or ends serving a connection,
    // so that one staying in the same connection shows.
    struct Runner {
        bool busy = false;
        std::uint64_t seq = 0;
        std::uint64_t seen = 0;  // `seq` at the monitor's last look
    };

    EventLoop& owner;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer sweepTimer{io};

    mutable std::mutex mu;
    bool closed = false;
    std::unordered_set<Watched*> parked;
    std::list<Runner> runners;
    std::size_t idle = 0;  // threads waiting for work

    explicit Shard(EventLoop& o) : owner(o) {}

    static Runner*& current() {
        thread_local Runner* runner = nullptr;
        return runner;
    }

    // Under `mu`. False when the pool has no thread for it (at its
    // maximum, or none could start): nothing is counted then.
    bool recruit() {
        auto it = runners.emplace(runners.end());
        ++idle;
        bool ok = false;
        try {
            ok = owner.workers_->run([self = owner.shared_from_this(), this, it] { run(it); });
        } catch (...) {
        }
        if (!ok) {
            --idle;
            runners.erase(it);
        }
        return ok;
    }

    void run(std::list<Runner>::iterator me) {
        current() = &*me;
        for (;;) {
            std::size_t ran = 0;
            try {
                ran = io.run_one();
            } catch (...) {
                ran = 1;
            }
            std::lock_guard lock(mu);
            // Out of work only once closed and drained; a thread added for
            // a held one leaves when another waits too.
            if (ran == 0 || (idle > 1 && runners.size() > 1)) {
                --idle;
                runners.erase(me);
                current() = nullptr;
                return;
            }
        }
    }

    void park(Watched& w, int stallMs, std::function<void()>& resume, std::function<void()>& quiet) {
        std::unique_lock lock(mu);
        if (closed) return;  // `resume` goes with the caller's frame, and the connection with it
        const auto now = Clock::now();
        w.parkedAt = now;
        w.deadline = now + std::chrono::milliseconds(stallMs);
        w.resume = std::move(resume);
        w.quiet = std::move(quiet);
        w.expired = false;
        parked.insert(&w);
        // Asio re-arms the socket's readiness here (epoll_ctl; a zero-byte
        // receive on Windows), so input that came before this call is seen
        // too. No look at the socket first: the serving thread has just
        // found nothing there.
        w.socket.async_wait(asio::socket_base::wait_read, [this, &w](const asio::error_code& ec) { ready(w, !ec); });
    }

    void ready(Watched& w, bool ok) {
        std::function<void()> resume;
        Runner* const me = current();
        {
            std::lock_guard lock(mu);
            parked.erase(&w);
            resume = std::move(w.resume);
            w.resume = nullptr;
            w.quiet = nullptr;
            ok = ok && !w.expired && !closed && resume;
            if (ok && me != nullptr) {
                me->busy = true;
                ++me->seq;
                --idle;
            }
        }
        if (!ok) return;  // dropping `resume` closes the connection (and `w`)
        try {
            resume();
        } catch (...) {
            // What was served ends; the loop goes on.
        }
        resume = nullptr;
        if (me == nullptr) return;
        std::lock_guard lock(mu);
        me->busy = false;
        ++me->seq;
        ++idle;
    }

    // Under `mu`.
    void armSweep() {
        sweepTimer.expires_after(std::chrono::milliseconds(owner.options_.sweepMs));
        sweepTimer.async_wait([this](const asio::error_code& ec) {
            if (!ec) sweep();
        });
    }

    void sweep() {
        std::lock_guard lock(mu);
        if (closed) return;
        const auto now = Clock::now();
        const auto quietAfter = std::chrono::milliseconds(owner.options_.quietMs);
        for (auto it = parked.begin(); it != parked.end();) {
            Watched& w = **it;
            if (now >= w.deadline) {
                // Its wait ends with an error, which drops it.
                w.expired = true;
                asio::error_code ec;
                w.socket.cancel(ec);
                it = parked.erase(it);
                continue;
            }
            if (w.quiet && now - w.parkedAt >= quietAfter) {
                auto quiet = std::move(w.quiet);
                w.quiet = nullptr;
                try {
                    quiet();
                } catch (...) {
                }
            }
            ++it;
        }
        armSweep();
    }

    void close() {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        for (Watched* w : parked) {
            w->expired = true;
            asio::error_code ec;
            w->socket.cancel(ec);
        }
        parked.clear();
        sweepTimer.cancel();
        // Once the cancelled waits have run, the threads find no work and
        // leave.
        work.reset();
    }

    // The monitor's look, under `mu`: whether any thread is busy; a new
    // thread when every one has been in the same connection since the last
    // look.
    bool look() {
        bool busy = false, free = false;
        for (auto& r : runners) {
            busy = busy || r.busy;
            free = free || !r.busy || r.seq != r.seen;
            r.seen = r.seq;
        }
        if (!closed && idle == 0 && !free) recruit();
        return busy;
    }
};

EventLoop::EventLoop(std::shared_ptr<platform::WorkerPool> workers, Options options)
    : options_([&] {
          if (options.loops == 0) options.loops = defaultLoops();
          return options;
      }()),
      workers_(std::move(workers)) {
    for (std::size_t i = 0; i < options_.loops; ++i) shards_.push_back(std::make_unique<Shard>(*this));
}

EventLoop::~EventLoop() = default;

std::size_t EventLoop::defaultLoops() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

std::shared_ptr<EventLoop> EventLoop::open(std::shared_ptr<platform::WorkerPool> workers, Options options) {
    auto loop = std::make_shared<EventLoop>(std::move(workers), options);
    bool ok = true;
    for (auto& shard : loop->shards_) {
        std::lock_guard lock(shard->mu);
        ok = ok && shard->recruit();
        shard->armSweep();
    }
    if (ok) ok = platform::startThread([loop] { loop->watchHeld(); }, 128 << 10);
    if (!ok) {
        loop->close();
        return nullptr;
    }
    return loop;
}

EventLoop::WatchedPtr EventLoop::adopt(net::Handle s) {
    Shard& shard = *shards_[nextShard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    WatchedPtr w;
    try {
        w.reset(new Watched(shared_from_this(), shard, shard.io));
    } catch (...) {
        net::closeSocket(s);
        return nullptr;
    }
    asio::error_code ec;
    using Native = asio::generic::stream_protocol::socket::native_handle_type;
    // Only the type counts here (a stream socket); the loop never asks the
    // socket for its addresses, so an IPv4 one is taken the same way.
    w->socket.assign(asio::generic::stream_protocol(AF_INET6, IPPROTO_TCP), static_cast<Native>(s), ec);
    if (ec) {
        net::closeSocket(s);
        return nullptr;
    }
    return w;
}

net::Handle EventLoop::handle(const Watched& w) {
    // Asio offers the handle only on a non-const socket; nothing is changed.
    return static_cast<net::Handle>(const_cast<Watched&>(w).socket.native_handle());
}

void EventLoop::park(Watched& w, int stallMs, std::function<void()> resume, std::function<void()> quiet) {
    w.shard->park(w, stallMs, resume, quiet);
}

void EventLoop::watchHeld() {
    // A look every held time while some thread is busy, four times as
    // seldom while none is: an idle program wakes ten times a second, and a
    // held thread is noticed within about five held times.
    const auto held = std::chrono::milliseconds(options_.heldMs);
    bool sawBusy = false;
    // Freed buffers go back to the system every trim time while the loops
    // are busy and for a while after (threads that served a flood end some
    // seconds later), so that what a flood took does not stay resident. An
    // idle program does not trim.
    auto busyAt = Clock::now() - 8 * std::chrono::milliseconds(options_.trimMs);
    auto trimmedAt = Clock::now();
    std::unique_lock lock(monitorMu_);
    while (!closed_) {
        monitorWake_.wait_for(lock, sawBusy ? held : 4 * held, [&] { return closed_; });
        if (closed_) break;
        sawBusy = false;
        for (auto& shard : shards_) {
            std::lock_guard l(shard->mu);
            sawBusy = shard->look() || sawBusy;
        }
        const auto now = Clock::now();
        const auto trimEvery = std::chrono::milliseconds(options_.trimMs);
        if (sawBusy) busyAt = now;
        if (!sawBusy && now - trimmedAt >= trimEvery && now - busyAt <= 4 * trimEvery) {
            lock.unlock();
            platform::releaseFreedMemory();
            lock.lock();
            trimmedAt = Clock::now();
        }
    }
}

void EventLoop::close() {
    {
        std::lock_guard lock(monitorMu_);
        closed_ = true;
    }
    monitorWake_.notify_all();
    for (auto& shard : shards_) shard->close();
}

std::size_t EventLoop::parked() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mu);
        n += shard->parked.size();
    }
    return n;
}

std::size_t EventLoop::runners() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mu);
        n += shard->runners.size();
    }
    return n;
}

}  // namespace lq::http
