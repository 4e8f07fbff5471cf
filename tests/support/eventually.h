#pragma once
// Waiting in tests for what other threads make true.
#include <chrono>
#include <thread>

namespace lq::test {

// Whether `cond` holds within `limit`, checked every 5 ms. The wait ends as
// soon as it holds; the limit only ends a test that has already failed, so
// it leaves a loaded machine its margin.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace lq::test
