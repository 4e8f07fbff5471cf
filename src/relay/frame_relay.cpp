#include "relay/frame_relay.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "http/reply.h"
#include "base/console.h"

namespace lq::relay {

FrameSlot::FrameSlot() : FrameSlot([] { return std::chrono::steady_clock::now(); }) {}

FrameSlot::FrameSlot(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t FrameSlot::store(std::string_view bytes) {
    std::unique_lock lock(mu_);
    // assign() keeps the string's storage when it is large enough.
    frame_.assign(bytes);
    arrival_ = clock_();
    return ++seq_;
}

std::uint64_t FrameSlot::copyLatest(std::string& out) const {
    std::shared_lock lock(mu_);
    out.assign(frame_);
    return seq_;
}

FrameSlot::Status FrameSlot::status() const {
    std::uint64_t seq;
    std::chrono::steady_clock::time_point arrival;
    {
        std::shared_lock lock(mu_);
        seq = seq_;
        arrival = arrival_;
    }
    Status s;
    s.seq = seq;
    if (seq == 0) return s;  // no frame yet: the arrival time is still the zero time
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - arrival).count();
    s.ageMs = age / 1000000;
    s.fps = s.ageMs < 1500 ? 10 : 0;
    return s;
}

namespace {

// Reads at most `limit` bytes of the body into `buf`, which keeps its storage
// from one call to the next; returns the count, or -1 when reading failed.
// A fresh buffer per frame would cost the kernel fresh pages (and, on release,
// a TLB flush on every core) for each of the ten frames a second.
long readFrame(http::Request& req, std::size_t limit, std::vector<char>& buf) {
    if (req.body == nullptr) return 0;
    std::size_t len = 0;
    std::string error;
    while (len < limit) {
        if (buf.size() - len < 16384 && buf.size() < limit)
            buf.resize(std::min(limit, std::max<std::size_t>(buf.size() * 2, 65536)));
        std::size_t n = req.body->read(buf.data() + len, std::min(buf.size(), limit) - len, error);
        if (n == 0) {
            if (!error.empty()) return -1;
            break;
        }
        len += n;
    }
    return static_cast<long>(len);
}

}  // namespace

void framePostHandler(FrameSlot& slot, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    // Byte-exact prefix: letter case matters, parameters may follow.
    if (req.header("Content-Type").substr(0, 10) != "image/jpeg") {
        http::writeTextError(res, 415, "jpeg required");
        return;
    }
    // One buffer per connection thread: a phone posts all its frames on one
    // keep-alive connection.
    thread_local std::vector<char> buf;
    long n = readFrame(req, kFrameLimit, buf);
    if (n < static_cast<long>(kMinFrameSize)) {
        http::writeTextError(res, 400, "bad frame");
        return;
    }
    std::uint64_t seq = slot.store(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (seq % 50 == 1) console::line({"[FrameRelay] receiving JPEG frames from iPhone"});
    http::writeJSON(res, json::Object{{"ok", true}, {"seq", seq}});
}

void frameGetHandler(FrameSlot& slot, http::Request&, http::Response& res) {
    // Copied straight into the reply's own buffer, so the body and the
    // sequence come from one hold of the lock.
    std::uint64_t seq = slot.copyLatest(res.mutableBody());
    if (seq == 0) {
        res.setStatus(204);
        return;
    }
    res.setStatus(200);
    res.setHeader("Content-Type", "image/jpeg");
    res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.setHeader("X-Frame-Seq", std::to_string(seq));
}

void frameStatusHandler(FrameSlot& slot, http::Request&, http::Response& res) {
    auto s = slot.status();
    http::writeJSON(res, json::Object{{"ageMs", s.ageMs}, {"fps", s.fps}, {"seq", s.seq}});
}

}  // namespace lq::relay
