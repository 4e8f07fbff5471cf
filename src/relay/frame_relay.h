#pragma once
// The latest-frame slot between the phone and the PC viewer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lq::relay {

inline constexpr std::size_t kFrameLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMinFrameSize = 100;

// One frame, the latest, with its sequence number and arrival time. Bytes,
// sequence and time change together under one write lock; the buffer grows to
// the largest frame seen and is reused, never shrunk.
class FrameSlot {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    FrameSlot();
    // `clock` replaces the monotonic clock (tests).
    explicit FrameSlot(Clock clock);

    // Stores a copy of `bytes` as the latest frame; returns its sequence.
    std::uint64_t store(std::string_view bytes);

    // Copies the latest frame into `out` (emptied when there is none) and
    // returns its sequence (0 when there is none).
    std::uint64_t copyLatest(std::string& out) const;

    struct Status {
        std::int64_t ageMs = -1;
        std::int64_t fps = 0;
        std::uint64_t seq = 0;
    };
    Status status() const;

private:
    Clock clock_;
    mutable std::shared_mutex mu_;
    std::string frame_;
    std::uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point arrival_{};
};

void framePostHandler(FrameSlot& slot, http::Request& req, http::Response& res);
void frameGetHandler(FrameSlot& slot, http::Request& req, http::Response& res);
void frameStatusHandler(FrameSlot& slot, http::Request& req, http::Response& res);

}  // namespace lq::relay
