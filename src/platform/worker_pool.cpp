#include "platform/worker_pool.h"

#include <chrono>

#include "platform/threads.h"

namespace lq::platform {

std::shared_ptr<WorkerPool> WorkerPool::create(Options options) {
    boundRetainedMemory();
    return std::make_shared<WorkerPool>(options);
}

bool WorkerPool::run(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        // Every waiting worker takes one queued task.
        if (waiting_ >= tasks_.size()) {
            wake_.notify_one();
            return true;
        }
        ++threads_;
    }
    if (startThread([self = shared_from_this()] { self->work(); }, options_.stackBytes)) return true;
    std::lock_guard lock(mu_);
    --threads_;
    // Busy workers take it when they are done; with none, it is dropped.
    if (threads_ > 0) return true;
    tasks_.pop_back();
    return false;
}

void WorkerPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (tasks_.empty()) {
            ++waiting_;
            const bool woken =
                wake_.wait_for(lock, std::chrono::milliseconds(options_.idleMs), [this] { return !tasks_.empty(); });
            --waiting_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // The task's own business; the worker goes on.
        }
        task = nullptr;  // whatever the task held goes before the worker waits
        lock.lock();
    }
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

std::size_t WorkerPool::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

}  // namespace lq::platform
