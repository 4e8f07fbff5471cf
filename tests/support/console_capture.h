#pragma once
// Console output caught for a test. The console writes through one global
// sink; this guard sets it for its own life and gives the console back to
// standard output when it goes, also when a failed ASSERT leaves the test
// early (the sink must never outlive the lines it writes into).
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"

namespace lq::test {

class ConsoleCapture {
public:
    ConsoleCapture() {
        console::setSinkForTesting([this](std::string_view l) {
            std::lock_guard g(mu_);
            lines_.emplace_back(l);
        });
    }
    ~ConsoleCapture() { console::setSinkForTesting({}); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // The lines written so far, each with its "\n"; lines from other threads
    // are safe to collect.
    std::vector<std::string> lines() const {
        std::lock_guard g(mu_);
        return lines_;
    }
    // The lines written so far, forgotten here.
    std::vector<std::string> take() {
        std::lock_guard g(mu_);
        return std::exchange(lines_, {});
    }
    // Everything written so far, as one text.
    std::string text() const {
        std::lock_guard g(mu_);
        std::string all;
        for (const auto& l : lines_) all += l;
        return all;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace lq::test
