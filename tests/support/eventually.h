#pragma once
// Waiting in tests for what other threads make true.
#include <chrono>
#include <thread>

namespace lq::test {

// Whether `cond` holds within `limit`, checked every 5 ms.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace lq::test
