// The worker pool: threads are reused, more start while all are busy, idle
// ones end, and a throwing task ends alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "eventually.h"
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

}  // namespace
