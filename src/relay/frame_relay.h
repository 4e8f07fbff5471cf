#pragma once
// The latest-frame slot between the phone and the PC viewer and streams.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/long_polls.h"
#include "http/message.h"

namespace lq::relay {

inline constexpr std::size_t kFrameLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMinFrameSize = 100;
// Streams open at once; each holds a connection thread for as long as it runs.
inline constexpr int kMaxStreams = 8;
// Senders count as sending at once when their frames came within this time.
inline constexpr std::chrono::seconds kSenderWindow{5};

// One frame as every reader shares it: its bytes never change once stored.
struct Frame {
    std::shared_ptr<const std::string> bytes;  // null when there is none
    std::uint64_t seq = 0;
};

class FramePool;

// One frame, the latest, with its sequence number and arrival time. A new
// frame is read into a buffer of its own and published by swapping one
// pointer, so readers hold the frame they took for as long as they need it
// and never hold the lock while they send it. Buffers that no reader holds
// any more are reused for later frames.
class FrameSlot {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    FrameSlot();
    // `clock` replaces the monotonic clock (tests).
    explicit FrameSlot(Clock clock);
    ~FrameSlot();

    // An empty buffer to read the next frame into.
    std::unique_ptr<std::string> buffer();
    // Makes `bytes` the latest frame, sent from address `sender`, wakes the
    // waiters, and returns its sequence.
    std::uint64_t publish(std::unique_ptr<std::string> bytes, std::string_view sender = {});

    Frame latest() const;

    // Waits until a frame newer than `seq` is there and returns it; returns
    // an empty Frame when `timeout` passes first or the slot is closed.
    Frame waitNewer(std::uint64_t seq, std::chrono::milliseconds timeout) const;
    // Waits until the latest frame's sequence is other than `after` (a newer
    // frame, or any frame after a restart of the program) and returns that
    // frame; an empty Frame when `timeout` passes first or the slot is closed.
    Frame waitOther(std::uint64_t after, std::chrono::milliseconds timeout) const;
    // Ends every wait, now and later (program end, tests).
    void close();
    bool closed() const;

    // A place among the streams, held while the returned value lives; null
    // when kMaxStreams are open.
    std::shared_ptr<void> openStream();

    struct Status {
        std::int64_t ageMs = -1;
        std::int64_t fps = 0;
        std::uint64_t seq = 0;
        std::string from;                  // the latest frame's sender; "" before the first
        std::vector<std::string> senders;  // every sender within kSenderWindow, latest first
    };
    Status status() const;

private:
    void noteSender(std::string_view sender);

    Clock clock_;
    std::shared_ptr<FramePool> pool_;
    mutable std::shared_mutex mu_;
    mutable std::condition_variable_any newFrame_;
    std::shared_ptr<const std::string> frame_;
    std::uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point arrival_{};
    // The latest frame's sender first, then the others seen within
    // kSenderWindow (a few at most: only the PC and paired phones send).
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> senders_;
    bool closed_ = false;
    std::shared_ptr<std::atomic<int>> streams_;
};

void framePostHandler(FrameSlot& slot, http::Request& req, http::Response& res);
void frameGetHandler(FrameSlot& slot, http::Request& req, http::Response& res);
void frameStatusHandler(FrameSlot& slot, http::Request& req, http::Response& res);
// The same two with the long poll: "?after=SEQ" while the latest frame is
// still SEQ (or there is none) waits for the next one, up to `polls.wait()`.
// "/frame.jpg?after=" then answers 204 when none came, and its frame reply
// also names the sender ("X-Frame-From"), every recent sender
// ("X-Frame-Senders", comma-separated) and the milliseconds since the
// latest frame came ("X-Frame-Age"). 503 with Retry-After when `polls`
// are all taken.
void frameGetHandler(FrameSlot& slot, LongPolls& polls, http::Request& req, http::Response& res);
void frameStatusHandler(FrameSlot& slot, LongPolls& polls, http::Request& req, http::Response& res);
// "/stream.mjpg": every new frame as one part of a multipart/x-mixed-replace
// reply, for players and recorders that open a video address.
void frameStreamHandler(FrameSlot& slot, http::Request& req, http::Response& res);

}  // namespace lq::relay
