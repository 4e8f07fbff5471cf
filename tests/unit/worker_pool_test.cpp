// The worker pool: threads are reused, more start while all are busy, idle
// ones end, a throwing task ends alone, and a task with no thread (the
// pool's maximum, or a thread that failed to start) is refused, not queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "eventually.h"
#include "platform/threads.h"
#include "platform/worker_pool.h"

using namespace lq::platform;
using namespace std::chrono_literals;

namespace {

// Polls `cond` for up to two seconds.
using lq::test::eventually;

TEST(WorkerPool, ReusesAWaitingWorkerAndGrowsOnlyWhileAllAreBusy) {
    auto pool = WorkerPool::create({.stackBytes = 256 << 10, .idleMs = 10000});
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool->run([&] {
            std::lock_guard lock(mu);
            ids.insert(std::this_thread::get_id());
            ++done;
        }));
        ASSERT_TRUE(eventually([&] { return done == i + 1 && pool->waiting() == 1; }));
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(pool->threads(), 1u);

    // Four tasks that block until released need four threads at once.
    std::mutex gateMu;
    std::condition_variable gate;
    bool open = false;
    std::atomic<int> running{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool->run([&] {
            ++running;
            std::unique_lock lock(gateMu);
            gate.wait(lock, [&] { return open; });
        }));
    }
    EXPECT_TRUE(eventually([&] { return running == 4; }));
    EXPECT_EQ(pool->threads(), 4u);
    {
        std::lock_guard lock(gateMu);
        open = true;
    }
    gate.notify_all();
    EXPECT_TRUE(eventually([&] { return pool->waiting() == 4; }));
}

TEST(WorkerPool, IdleWorkersEndAndAThrowingTaskLeavesTheWorkerServing) {
    auto pool = WorkerPool::create({.stackBytes = 256 << 10, .idleMs = 100});
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool->run([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool->run([&] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 1; }));
    EXPECT_TRUE(eventually([&] { return pool->threads() == 0; }));
    // A pool whose workers all ended starts one again.
    ASSERT_TRUE(pool->run([&] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

// Tasks that block until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> running{0};
    std::function<void()> task() {
        return [this] {
            ++running;
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return open; });
        };
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(WorkerPool, ATaskWithNoThreadIsRefusedAndNeverRunsLater) {
    // Thread starts fail from the third on, or the pool's maximum of three is
    // reached: either way a fourth task while three are busy has no thread.
    for (const bool failingStart : {true, false}) {
        SCOPED_TRACE(failingStart ? "thread start fails" : "maximum reached");
        auto starts = std::make_shared<std::atomic<int>>(0);
        WorkerPool::Options options{.stackBytes = 256 << 10, .idleMs = 10000};
        if (failingStart) {
            options.start = [starts](std::function<void()> body, std::size_t stack) {
                return ++*starts <= 2 && startThread(std::move(body), stack);
            };
        } else {
            options.maxThreads = 2;
        }
        auto pool = WorkerPool::create(options);
        Gate gate;
        ASSERT_TRUE(pool->run(gate.task()));
        ASSERT_TRUE(pool->run(gate.task()));
        ASSERT_TRUE(eventually([&] { return gate.running == 2; }));
        std::atomic<bool> ran{false};
        EXPECT_FALSE(pool->run([&] { ran = true; }));
        EXPECT_EQ(pool->threads(), 2u);
        gate.release();
        // Both workers wait again, and the refused task was not kept for them.
        ASSERT_TRUE(eventually([&] { return pool->waiting() == 2; }));
        EXPECT_FALSE(ran);
        // A waiting worker takes the next task.
        ASSERT_TRUE(pool->run([&] { ran = true; }));
        EXPECT_TRUE(eventually([&] { return ran.load(); }));
        EXPECT_EQ(pool->threads(), 2u);
    }
}

}  // namespace
