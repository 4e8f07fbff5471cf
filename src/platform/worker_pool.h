#pragma once
// Threads that run tasks and are reused: a task goes to a waiting worker, or
// to a new thread when none waits; a worker that waits longer than the idle
// time ends. Starting a thread per task costs more than the short tasks a
// server runs (one request on a fresh connection).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lq::platform {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    struct Options {
        std::size_t stackBytes = 512 << 10;
        int idleMs = 15000;
    };

    // Workers hold the pool, so it lives as long as the last of them.
    static std::shared_ptr<WorkerPool> create(Options options);

    // Runs `task` on a worker. False, with the task dropped, when there is no
    // worker and none can be started. An exception leaving a task ends that
    // task only.
    bool run(std::function<void()> task);

    // Threads alive and threads waiting for a task, for tests.
    std::size_t threads() const;
    std::size_t waiting() const;

    explicit WorkerPool(Options options) : options_(options) {}

private:
    void work();

    const Options options_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace lq::platform
