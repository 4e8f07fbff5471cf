#include "platform/worker_pool.h"

#include <chrono>

#include "platform/threads.h"

namespace lq::platform {
namespace {

void runTask(std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // The task's own business; the worker goes on.
    }
    task = nullptr;  // whatever the task held goes before the worker waits
}

}  // namespace

WorkerPool::WorkerPool(Options options)
    : options_([&] {
          if (!options.start) options.start = startThread;
          return options;
      }()) {}

std::shared_ptr<WorkerPool> WorkerPool::create(Options options) {
    boundRetainedMemory();
    return std::make_shared<WorkerPool>(std::move(options));
}

bool WorkerPool::run(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        // Each waiting worker takes one queued task.
        if (waiting_ > tasks_.size()) {
            tasks_.push_back(std::move(task));
            wake_.notify_one();
            return true;
        }
        if (options_.maxThreads != 0 && threads_ >= options_.maxThreads) return false;
        ++threads_;
    }
    // The new thread takes the task itself: queued, a busy worker could
    // take it after all while this reports that it has no thread.
    if (options_.start([self = shared_from_this(), task = std::move(task)]() mutable { self->work(std::move(task)); },
                       options_.stackBytes))
        return true;
    std::lock_guard lock(mu_);
    --threads_;
    return false;
}

void WorkerPool::work(std::function<void()> first) {
    runTask(first);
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
        runTask(task);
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
