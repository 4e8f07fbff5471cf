#include "relay/frame_relay.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "http/access.h"
#include "http/handler_replies.h"
#include "base/console.h"

namespace lq::relay {

// Buffers of frames that no reader holds any more, for the next posts to
// read into: a fresh buffer of over 128 KB per post cost a page-fault and
// unmapping storm (bench/README.md). A few are kept, with their storage.
class FramePool {
public:
    std::unique_ptr<std::string> take() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return std::make_unique<std::string>();
        // Its old bytes stay: the body is read over them (see
        // Request::readBodyInto), which spares zero-filling it again.
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }

    void give(std::string* buffer) {
        std::unique_ptr<std::string> owned(buffer);  // freed after the lock when not kept
        std::lock_guard lock(mu_);
        if (free_.size() < kKept) free_.push_back(std::move(owned));
    }

    // Shares `bytes`; the buffer comes back here when its last holder lets go.
    static std::shared_ptr<const std::string> share(const std::shared_ptr<FramePool>& pool,
                                                    std::unique_ptr<std::string> bytes) {
        return std::shared_ptr<const std::string>(
            bytes.release(), [pool](const std::string* b) { pool->give(const_cast<std::string*>(b)); });
    }

private:
    static constexpr std::size_t kKept = 4;
    std::mutex mu_;
    std::vector<std::unique_ptr<std::string>> free_;
};

namespace {

// Holds one of the kMaxStreams places.
struct StreamPlace {
    std::shared_ptr<std::atomic<int>> count;
    ~StreamPlace() {
        if (count) --*count;
    }
};

}  // namespace

FrameSlot::FrameSlot() : FrameSlot([] { return std::chrono::steady_clock::now(); }) {}

FrameSlot::FrameSlot(Clock clock)
    : clock_(std::move(clock)), pool_(std::make_shared<FramePool>()), streams_(std::make_shared<std::atomic<int>>(0)) {}

FrameSlot::~FrameSlot() = default;

std::unique_ptr<std::string> FrameSlot::buffer() { return pool_->take(); }

std::uint64_t FrameSlot::publish(std::unique_ptr<std::string> bytes, std::string_view sender) {
    auto frame = FramePool::share(pool_, std::move(bytes));
    std::shared_ptr<const std::string> old;  // let go after the lock is released
    std::uint64_t seq;
    {
        std::unique_lock lock(mu_);
        old = std::exchange(frame_, std::move(frame));
        arrival_ = clock_();
        seq = ++seq_;
        noteSender(sender);
    }
    newFrame_.notify_all();
    return seq;
}

Frame FrameSlot::latest() const {
    std::shared_lock lock(mu_);
    return Frame{frame_, seq_};
}

Frame FrameSlot::waitNewer(std::uint64_t seq, std::chrono::milliseconds timeout) const {
    std::shared_lock lock(mu_);
    if (!newFrame_.wait_for(lock, timeout, [&] { return closed_ || seq_ > seq; }) || closed_) return {};
    return Frame{frame_, seq_};
}

Frame FrameSlot::waitOther(std::uint64_t after, std::chrono::milliseconds timeout) const {
    std::shared_lock lock(mu_);
    auto other = [&] { return seq_ != 0 && seq_ != after; };
    if (!newFrame_.wait_for(lock, timeout, [&] { return closed_ || other(); }) || !other()) return {};
    return Frame{frame_, seq_};
}

void FrameSlot::close() {
    {
        std::unique_lock lock(mu_);
        closed_ = true;
    }
    newFrame_.notify_all();
}

bool FrameSlot::closed() const {
    std::shared_lock lock(mu_);
    return closed_;
}

std::shared_ptr<void> FrameSlot::openStream() {
    auto place = std::make_shared<StreamPlace>();
    int n = streams_->load();
    do {
        if (n >= kMaxStreams) return nullptr;
    } while (!streams_->compare_exchange_weak(n, n + 1));
    place->count = streams_;
    return place;
}

// Under the write lock: `sender` moves to the front at the arrival time;
// senders quiet for longer than the window go. The usual case, the same
// phone again, only renews its time.
void FrameSlot::noteSender(std::string_view sender) {
    if (senders_.empty() || senders_.front().first != sender) {
        std::erase_if(senders_, [&](const auto& e) { return e.first == sender; });
        senders_.insert(senders_.begin(), {std::string(sender), arrival_});
    }
    senders_.front().second = arrival_;
    std::erase_if(senders_, [&](const auto& e) { return arrival_ - e.second > kSenderWindow; });
}

FrameSlot::Status FrameSlot::status() const {
    Status s;
    std::chrono::steady_clock::time_point arrival;
    {
        std::shared_lock lock(mu_);
        s.seq = seq_;
        arrival = arrival_;
        if (!senders_.empty()) s.from = senders_.front().first;
        for (const auto& e : senders_) s.senders.push_back(e.first);
    }
    if (s.seq == 0) return s;  // no frame yet: the arrival time is still the zero time
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - arrival).count();
    s.ageMs = age / 1000000;
    s.fps = s.ageMs < 1500 ? 10 : 0;
    return s;
}

namespace {

const char kBoundary[] = "lanternquill-frame";

// How often a stream that has no new frame to send checks that its client is
// still there; new frames wake it at once.
constexpr std::chrono::milliseconds kIdleCheck{1000};

// Sends each new frame as one part until the client goes away or the slot
// closes. A slow client skips the frames that came while it was being
// written to: it always gets the latest next.
void sendFrames(const FrameSlot& slot, http::BodySink& sink) {
    static const std::string delimiter = std::string("\r\n--") + kBoundary + "\r\n";
    std::uint64_t sent = 0;
    for (;;) {
        Frame f = slot.waitNewer(sent, kIdleCheck);
        if (!f.bytes) {
            if (slot.closed() || sink.peerGone()) return;
            continue;
        }
        // Each part is followed by the next delimiter at once, so a client
        // that looks for delimiters shows a frame without waiting for the next.
        std::string head = sent == 0 ? delimiter.substr(2) : std::string();
        head += "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.bytes->size()) +
                "\r\nX-Frame-Seq: " + std::to_string(f.seq) + "\r\n\r\n";
        if (!sink.write(head) || !sink.write(*f.bytes) || !sink.write(delimiter)) return;
        sent = f.seq;
    }
}

}  // namespace

namespace {
const std::string kTooLarge = "frame too large (at most 2 MiB)";
}  // namespace

void framePostHandler(FrameSlot& slot, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    // Byte-exact prefix: letter case matters, parameters may follow.
    if (req.header("Content-Type").substr(0, 10) != "image/jpeg") {
        http::writeTextError(res, 415, "jpeg required");
        return;
    }
    // A frame over the limit is refused whole, never relayed cut short; an
    // announced one before a byte of it is read.
    if (req.body != nullptr && req.body->knownRemaining() > static_cast<std::int64_t>(kFrameLimit)) {
        http::writeTextError(res, 413, kTooLarge);
        return;
    }
    auto buf = slot.buffer();
    std::string error;
    if (!req.readBodyInto(*buf, kFrameLimit + 1, error) || buf->size() < kMinFrameSize) {
        http::writeTextError(res, 400, "bad frame");
        return;
    }
    if (buf->size() > kFrameLimit) {
        http::writeTextError(res, 413, kTooLarge);
        return;
    }
    // Only a JPEG goes on as image/jpeg: it starts with the start-of-image
    // marker.
    if (static_cast<unsigned char>((*buf)[0]) != 0xFF || static_cast<unsigned char>((*buf)[1]) != 0xD8) {
        http::writeTextError(res, 415, "jpeg required");
        return;
    }
    std::uint64_t seq = slot.publish(std::move(buf), http::peerHost(req.remoteAddr));
    if (seq % 50 == 1) console::line({"[FrameRelay] receiving JPEG frames from iPhone"});
    http::writeJSON(res, json::Object{{"ok", true}, {"seq", seq}});
}

namespace {

// Answers 503 for a long poll beyond the cap.
void tooManyWaits(const LongPolls& polls, http::Response& res) {
    res.setHeader("Retry-After", "1");
    http::writeTextError(res, 503, "too many waiting requests (at most " + std::to_string(polls.limit()) + ")");
}

void sendFrame(Frame f, http::Response& res) {
    res.setStatus(200);
    res.setHeader("Content-Type", "image/jpeg");
    res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.setHeader("X-Frame-Seq", std::to_string(f.seq));
    res.setSharedBody(std::move(f.bytes));
}

}  // namespace

void frameGetHandler(FrameSlot& slot, LongPolls& polls, http::Request& req, http::Response& res) {
    const auto after = LongPolls::after(req.queryValue("after"));
    if (!after) {
        frameGetHandler(slot, req, res);
        return;
    }
    Frame f = slot.latest();
    if (f.seq == 0 || f.seq == *after) {
        auto place = polls.enter();
        if (!place) {
            tooManyWaits(polls, res);
            return;
        }
        f = slot.waitOther(*after, polls.wait());
    }
    if (!f.bytes) {
        res.setStatus(204);
        return;
    }
    // Who sent it, so that a viewer that only waits for frames still tells.
    auto st = slot.status();
    std::string senders;
    for (const auto& a : st.senders) senders += (senders.empty() ? "" : ",") + a;
    res.setHeader("X-Frame-From", st.from);
    res.setHeader("X-Frame-Senders", senders);
    // How long ago it came, so that a frame that was already waiting when the
    // viewer asked does not count as just arrived.
    res.setHeader("X-Frame-Age", std::to_string(std::max<std::int64_t>(0, st.ageMs)));
    sendFrame(std::move(f), res);
}

void frameStatusHandler(FrameSlot& slot, LongPolls& polls, http::Request& req, http::Response& res) {
    if (auto after = LongPolls::after(req.queryValue("after"))) {
        const std::uint64_t seq = slot.latest().seq;
        if (seq == 0 || seq == *after) {
            auto place = polls.enter();
            if (!place) {
                tooManyWaits(polls, res);
                return;
            }
            slot.waitOther(*after, polls.wait());
        }
    }
    frameStatusHandler(slot, req, res);
}

void frameGetHandler(FrameSlot& slot, http::Request&, http::Response& res) {
    // The body is the stored frame itself; body and sequence come from one
    // hold of the lock.
    Frame f = slot.latest();
    if (!f.bytes) {
        res.setStatus(204);
        return;
    }
    res.setStatus(200);
    res.setHeader("Content-Type", "image/jpeg");
    res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.setHeader("X-Frame-Seq", std::to_string(f.seq));
    res.setSharedBody(std::move(f.bytes));
}

void frameStatusHandler(FrameSlot& slot, http::Request&, http::Response& res) {
    auto s = slot.status();
    json::Array senders;
    for (auto& a : s.senders) senders.emplace_back(std::move(a));
    http::writeJSON(res, json::Object{{"ageMs", s.ageMs},
                                      {"fps", s.fps},
                                      {"from", std::move(s.from)},
                                      {"senders", std::move(senders)},
                                      {"seq", s.seq}});
}

void frameStreamHandler(FrameSlot& slot, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"GET", "HEAD"})) return;
    auto place = slot.openStream();
    if (!place) {
        http::writeTextError(res, 503,
                             "too many open streams (at most " + std::to_string(kMaxStreams) +
                                 "): close a player or recorder that shows this camera and try again");
        return;
    }
    res.setStatus(200);
    res.setHeader("Content-Type", std::string("multipart/x-mixed-replace; boundary=") + kBoundary);
    res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    // The writer keeps the place for as long as the stream runs.
    res.streamBody([&slot, place](http::BodySink& sink) { sendFrames(slot, sink); });
}

}  // namespace lq::relay
