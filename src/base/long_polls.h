#pragma once
// Requests that wait for a change before they are answered (long polls: the
// phone waiting for a new marker, a viewer for the next frame). Each waits
// on the connection thread that serves it, so the program holds at most
// `limit` of them at once, across both servers; one beyond that is answered
// at once with 503 and a Retry-After, and its client asks again later.
//
// Why a thread per waiter and a cap, rather than a wait parked on the event
// loop: one phone and one viewer keep three waiting, each holding a pooled
// thread of which a few pages are touched (bench/longpoll: 16-44 KB and no
// CPU of its own per waiter). Parking a request mid-reply would need the
// connection layer to suspend and resume a reply, which it cannot yet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace lq {

class LongPolls {
public:
    // Three wait in normal use (the phone's marker, the viewer's marker and
    // its frames); a few more viewer windows or tools fit. Kept well inside
    // each server's bound on threads (docs/threading.md), so that waits can
    // never take the threads the loops and the phone need.
    static constexpr int kDefaultLimit = 16;
    // How long a request waits for a change before it is answered as it is.
    static constexpr std::chrono::milliseconds kDefaultWait{25000};

    explicit LongPolls(int limit = kDefaultLimit, std::chrono::milliseconds wait = kDefaultWait)
        : limit_(limit), wait_(wait), count_(std::make_shared<std::atomic<int>>(0)) {}

    // A place for one waiting request, held while the returned value lives;
    // null when `limit` wait already.
    std::shared_ptr<void> enter();
    int waiting() const { return count_->load(); }
    int limit() const { return limit_; }
    std::chrono::milliseconds wait() const { return wait_; }

    // The value of the query parameter "after" (decimal digits, at most 19),
    // or nothing when it is absent or not a number: such a request is
    // answered at once.
    static std::optional<std::uint64_t> after(std::string_view value);

private:
    const int limit_;
    const std::chrono::milliseconds wait_;
    std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace lq
