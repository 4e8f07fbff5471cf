#pragma once
// Threads that run tasks and are reused: a task goes to a waiting worker, or
// to a new thread when none waits; a worker that waits longer than the idle
// time ends. Starting a thread per task costs more than the short tasks a
// server runs (one request on a fresh connection). A pool may have a hard
// maximum of threads: beyond it a task is refused, not queued, so that the
// caller decides what waits instead (see docs/threading.md).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lq::platform {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    // Starts a detached thread running the body with the given stack size;
    // false when it could not (platform::startThread, or a test's).
    using ThreadStarter = std::function<bool(std::function<void()>, std::size_t)>;

    struct Options {
        std::size_t stackBytes = 512 << 10;
        int idleMs = 15000;
        // Threads alive at once, at most (0: no limit of the pool's own).
        std::size_t maxThreads = 0;
        ThreadStarter start{};  // unset: platform::startThread
    };

    // Workers hold the pool, so it lives as long as the last of them.
    static std::shared_ptr<WorkerPool> create(Options options);

    // Runs `task` on a waiting worker or on a new thread. False, with the
    // task dropped (never queued), when no worker waits and no thread may or
    // can be started. An exception leaving a task ends that task only.
    bool run(std::function<void()> task);

    // Threads alive and threads waiting for a task, for tests.
    std::size_t threads() const;
    std::size_t waiting() const;

    explicit WorkerPool(Options options);

private:
    void work(std::function<void()> first);

    const Options options_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace lq::platform
