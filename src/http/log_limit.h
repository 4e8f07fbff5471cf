#pragma once
// Console lines about what clients do (failed handshakes, refused
// connections) held to one per client a minute and a few a minute in all,
// so that a crowd on the LAN cannot scroll the setup addresses out of view.
// What is held back is counted and told with the next line that goes out.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lq::http {

class LineLimiter {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::chrono::milliseconds perKey{60000};  // one line per key this often
        int linesPerWindow = 10;                  // and this many in all per window
        std::size_t keys = 1024;                  // keys remembered
    };
    LineLimiter() : LineLimiter(Options{}) {}
    explicit LineLimiter(Options options) : options_(options) {}

    struct Verdict {
        bool print = false;
        // Events held back since the key's last line (this one not counted),
        // and, since the last line of all, those of keys beyond the ones
        // remembered.
        long heldHere = 0;
        long heldElsewhere = 0;
    };
    // One event for `key`: whether its line goes out now.
    Verdict note(const std::string& key, Clock::time_point now = Clock::now());

private:
    struct Entry {
        Clock::time_point last{};  // its last line, or when it was first seen
        long held = 0;
        bool fresh = true;  // no line yet
    };
    const Options options_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> keys_;
    Clock::time_point windowStart_{};
    int printed_ = 0;
    long heldAll_ = 0;  // of keys not remembered, since the last line
};

}  // namespace lq::http
