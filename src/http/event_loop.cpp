#include "http/event_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>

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

// Runners beyond the base number leave once more than this many wait.
constexpr std::size_t kSpareRunners = 2;

}  // namespace

struct EventLoop::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer sweepTimer{io};
};

class EventLoop::Watched {
public:
    Watched(std::shared_ptr<EventLoop> owner, asio::io_context& io) : loop(std::move(owner)), socket(io) {}

    // Declared first so that it goes last: the socket needs the loop's
    // io_context to close.
    std::shared_ptr<EventLoop> loop;
    asio::generic::stream_protocol::socket socket;
    // While parked, under the loop's lock.
    Clock::time_point parkedAt, deadline;
    std::function<void()> resume, quiet;
    bool expired = false;
};

void EventLoop::WatchedDeleter::operator()(Watched* w) const { delete w; }

EventLoop::Runner*& EventLoop::current() {
    thread_local Runner* runner = nullptr;
    return runner;
}

EventLoop::EventLoop(std::shared_ptr<platform::WorkerPool> workers, Options options)
    : options_([&] {
          if (options.runners == 0) options.runners = std::max<std::size_t>(2, std::thread::hardware_concurrency());
          return options;
      }()),
      workers_(std::move(workers)),
      impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

std::shared_ptr<EventLoop> EventLoop::open(std::shared_ptr<platform::WorkerPool> workers, Options options) {
    auto loop = std::make_shared<EventLoop>(std::move(workers), options);
    {
        std::lock_guard lock(loop->mu_);
        bool ok = true;
        for (std::size_t i = 0; ok && i < loop->options_.runners; ++i) ok = loop->recruitLocked();
        if (ok) ok = platform::startThread([loop] { loop->watchHeld(); }, 128 << 10);
        if (!ok) {
            loop->closed_ = true;
            loop->impl_->work.reset();
            return nullptr;
        }
        loop->impl_->sweepTimer.expires_after(std::chrono::milliseconds(loop->options_.sweepMs));
        loop->impl_->sweepTimer.async_wait([l = loop.get()](const asio::error_code& ec) {
            if (!ec) l->sweep();
        });
    }
    return loop;
}

EventLoop::WatchedPtr EventLoop::adopt(net::Handle s) {
    WatchedPtr w;
    try {
        w.reset(new Watched(shared_from_this(), impl_->io));
    } catch (...) {
        net::closeSocket(s);
        return nullptr;
    }
    asio::error_code ec;
    w->socket.assign(asio::generic::stream_protocol(AF_INET6, IPPROTO_TCP), static_cast<asio::generic::stream_protocol::socket::native_handle_type>(s), ec);
    if (ec) {
        net::closeSocket(s);
        return nullptr;
    }
    return w;
}

net::Handle EventLoop::handle(const Watched& w) {
    return static_cast<net::Handle>(const_cast<Watched&>(w).socket.native_handle());
}

void EventLoop::park(Watched& w, int stallMs, std::function<void()> resume, std::function<void()> quiet) {
    std::unique_lock lock(mu_);
    if (closed_) {
        lock.unlock();
        return;  // `resume` goes with this call, and the connection with it
    }
    const auto now = Clock::now();
    w.parkedAt = now;
    w.deadline = now + std::chrono::milliseconds(stallMs);
    w.resume = std::move(resume);
    w.quiet = std::move(quiet);
    w.expired = false;
    parked_.insert(&w);
    // Asio re-arms the socket's readiness here, so input that came before
    // this call is seen too.
    w.socket.async_wait(asio::socket_base::wait_read, [this, &w](const asio::error_code& ec) { ready(w, !ec); });
}

void EventLoop::ready(Watched& w, bool ok) {
    std::function<void()> resume;
    Runner* const me = current();
    {
        std::lock_guard lock(mu_);
        parked_.erase(&w);
        resume = std::move(w.resume);
        w.resume = nullptr;
        w.quiet = nullptr;
        ok = ok && !w.expired && !closed_ && resume;
        if (ok && me != nullptr) {
            me->busy = true;
            ++me->seq;
            if (--idle_ == 0) {
                // Nobody is left to take the next ready connection: up to the
                // base number another starts at once; beyond it the monitor
                // decides whether the busy ones are held.
                if (runnerList_.size() < options_.runners) recruitLocked();
                else if (monitorWaiting_) monitorWake_.notify_one();
            }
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
    std::lock_guard lock(mu_);
    me->busy = false;
    ++me->seq;
    ++idle_;
}

bool EventLoop::recruitLocked() {
    auto it = runnerList_.emplace(runnerList_.end());
    ++idle_;
    bool ok = false;
    try {
        ok = workers_->run([self = shared_from_this(), it] { self->runLoop(it); });
    } catch (...) {
    }
    if (!ok) {
        --idle_;
        runnerList_.erase(it);
    }
    return ok;
}

void EventLoop::runLoop(std::list<Runner>::iterator me) {
    current() = &*me;
    for (;;) {
        std::size_t ran = 0;
        try {
            ran = impl_->io.run_one();
        } catch (...) {
            ran = 1;
        }
        std::lock_guard lock(mu_);
        // Out of work only once closed and drained; extra runners leave
        // when enough others wait.
        if (ran == 0 || (idle_ > kSpareRunners && runnerList_.size() > options_.runners)) {
            --idle_;
            runnerList_.erase(me);
            current() = nullptr;
            return;
        }
    }
}

void EventLoop::watchHeld() {
    const auto held = std::chrono::milliseconds(options_.heldMs);
    std::unique_lock lock(mu_);
    while (!closed_) {
        if (idle_ > 0) {
            monitorWaiting_ = true;
            monitorWake_.wait(lock, [&] { return closed_ || idle_ == 0; });
            monitorWaiting_ = false;
            continue;
        }
        for (auto& r : runnerList_) r.seen = r.seq;
        monitorWake_.wait_for(lock, held, [&] { return closed_; });
        if (closed_ || idle_ > 0) continue;
        // Runners that served anything since the last look, or wait, are
        // free; those still in the same connection are held by it.
        std::size_t free = 0;
        for (const auto& r : runnerList_)
            if (!r.busy || r.seq != r.seen) ++free;
        if (free < options_.runners) recruitLocked();
    }
}

void EventLoop::sweep() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto now = Clock::now();
    const auto quietAfter = std::chrono::milliseconds(options_.quietMs);
    for (auto it = parked_.begin(); it != parked_.end();) {
        Watched& w = **it;
        if (now >= w.deadline) {
            // Its wait ends with an error, which drops it.
            w.expired = true;
            asio::error_code ec;
            w.socket.cancel(ec);
            it = parked_.erase(it);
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
    impl_->sweepTimer.expires_after(std::chrono::milliseconds(options_.sweepMs));
    impl_->sweepTimer.async_wait([this](const asio::error_code& ec) {
        if (!ec) sweep();
    });
}

void EventLoop::close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (Watched* w : parked_) {
        w->expired = true;
        asio::error_code ec;
        w->socket.cancel(ec);
    }
    parked_.clear();
    impl_->sweepTimer.cancel();
    // Once the cancelled waits have run, the runners find no work and leave.
    impl_->work.reset();
    monitorWake_.notify_all();
}

std::size_t EventLoop::parked() const {
    std::lock_guard lock(mu_);
    return parked_.size();
}

std::size_t EventLoop::runners() const {
    std::lock_guard lock(mu_);
    return runnerList_.size();
}

}  // namespace lq::http
