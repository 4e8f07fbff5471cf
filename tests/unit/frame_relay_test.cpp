// The frame slot's handlers: which posts are taken as frames and which are
// refused, the latest frame's download, the status reply (age, rate and
// senders), the console line, and posts and reads at once. The live stream
// of frames is in frame_stream_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "frame_relay_fixture.h"
#include "relay/frame_relay.h"
#include "test_request.h"

namespace lq::relay {
namespace {

using http::TestRequest;
using namespace std::chrono_literals;

using test::ConsoleCapture;
using test::frameBytes;
using test::get;
using test::post;

// A body whose reading breaks after some bytes, like a lost connection.
class BrokenBody : public http::BodySource {
public:
    // Gives out at most 500 bytes of 'x' once, then reports failure through `error` with a count
    // of 0. The handler has to look at `error`, since a count of 0 alone also marks the ordinary
    // end of a body.
    std::size_t read(char* buf, std::size_t n, std::string& error) override {
        if (sent_) {
            error = "connection reset";
            return 0;
        }
        sent_ = true;
        std::fill_n(buf, std::min<std::size_t>(n, 500), 'x');
        return std::min<std::size_t>(n, 500);
    }

private:
    bool sent_ = false;
};

// Runs the status handler, checks the parts of the reply that never vary, and returns the JSON
// whole, so callers compare key order and the closing newline too. The query string is there to
// show that it changes nothing. The concurrent test calls this from its reader threads as well.
std::string statusBody(FrameSlot& slot) {
    TestRequest req("GET", "/frame/status?ts=1");
    http::Response res;
    frameStatusHandler(slot, req, res);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(*res.findHeader("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(*res.findHeader("Cache-Control"), "no-store");
    return res.body();
}

TEST(FrameRelay, EmptySlotAnswers204AndMinusOneAge) {
    FrameSlot slot;
    auto res = get(slot);
    EXPECT_EQ(res.status(), 204);
    EXPECT_EQ(res.body(), "");
    EXPECT_TRUE(res.headers().empty());
    // An age of -1 tells "no frame yet" apart from 0, a frame that has just arrived. `seq` 0
    // likewise means none, as the first frame gets 1.
    EXPECT_EQ(statusBody(slot), "{\"ageMs\":-1,\"fps\":0,\"from\":\"\",\"senders\":[],\"seq\":0}\n");
}

TEST(FrameRelay, PostRulesLeaveTheSlotUntouchedOnRefusal) {
    ConsoleCapture console;
    FrameSlot slot;
    const std::string first = frameBytes(300, 'a');
    ASSERT_EQ(post(slot, first).status(), 200);
    // The first frame prints a console line. Dropping it here leaves only what the cases below
    // print for the check at the end.
    console.take();

    struct Case {
        const char* name;
        std::string method;
        std::optional<std::string> type;
        std::size_t size;
        int status;
        std::string body;  // expected reply body; "" with status 200 means the frame reply
    };
    // The type is judged by its first ten bytes, case included: "image/jpe" is too short to match,
    // while "image/jpegXYZ" passes. The size limit lies between 99 and 100 bytes. The ten refusals
    // come first and the three accepted posts last, so a number used up by a refusal would shift
    // the numbers that follow.
    const Case cases[] = {
        {"99 bytes", "POST", "image/jpeg", 99, 400, "bad frame\n"},
        {"empty", "POST", "image/jpeg", 0, 400, "bad frame\n"},
        {"upper-case type", "POST", "IMAGE/JPEG", 500, 415, "jpeg required\n"},
        {"shorter type", "POST", "image/jpe", 500, 415, "jpeg required\n"},
        {"other type", "POST", "image/png", 500, 415, "jpeg required\n"},
        {"no header", "POST", std::nullopt, 500, 415, "jpeg required\n"},
        {"GET", "GET", "image/jpeg", 500, 405, ""},
        {"PUT", "PUT", "image/jpeg", 500, 405, ""},
        {"HEAD", "HEAD", "image/jpeg", 500, 405, ""},
        {"lower-case method", "post", "image/jpeg", 500, 405, ""},
        {"100 bytes", "POST", "image/jpeg", 100, 200, ""},
        {"parameters", "POST", "image/jpeg; charset=binary", 200, 200, ""},
        {"anything after the ten bytes", "POST", "image/jpegXYZ", 150, 200, ""},
    };
    // `seq` and `stored` model what the slot must hold. They move on only for status 200, so the
    // three accepted cases get 2, 3 and 4.
    std::uint64_t seq = 1;
    std::string stored = first;
    // Each case has its own fill letter, so a refused body differs from the stored one and would
    // show in the download if it were kept.
    char fill = 'b';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = frameBytes(c.size, fill++);
        auto res = post(slot, bytes, c.type, c.method);
        EXPECT_EQ(res.status(), c.status);
        if (c.status == 200) {
            ++seq;
            stored = bytes;
            EXPECT_EQ(res.body(), "{\"ok\":true,\"seq\":" + std::to_string(seq) + "}\n");
        } else {
            EXPECT_EQ(res.body(), c.body);
            // A wrong method is answered by the bare status, without even a content type. The
            // other refusals carry a line of plain text.
            if (c.status == 405) {
                EXPECT_TRUE(res.headers().empty());
            } else {
                EXPECT_EQ(*res.findHeader("Content-Type"), "text/plain; charset=utf-8");
            }
        }
        // Downloading after every case, refused ones included, proves that a refusal neither
        // replaces the stored bytes nor uses up a sequence number.
        auto latest = get(slot);
        EXPECT_EQ(latest.body(), stored);
        EXPECT_EQ(*latest.findHeader("X-Frame-Seq"), std::to_string(seq));
    }
    EXPECT_TRUE(console.take().empty()) << "frames 2.. print nothing, refusals print nothing";
}

TEST(FrameRelay, BrokenBodyIsBadFrame) {
    FrameSlot slot;
    TestRequest req("POST", "/frame", {{"Content-Type", "image/jpeg"}});
    BrokenBody broken;
    // The request only points at the body source, so `broken` has to live until the handler
    // returns.
    req.get().body = &broken;
    http::Response res;
    framePostHandler(slot, req, res);
    // The 500 bytes that arrive are enough for a frame, and their missing JPEG start would give
    // 415. The 400 therefore comes from the read error, which has to be judged before the content.
    EXPECT_EQ(res.status(), 400);
    EXPECT_EQ(res.body(), "bad frame\n");
    // Still 204: the bytes read before the failure never became a frame.
    EXPECT_EQ(get(slot).status(), 204);
}

// A body with no length announced: read until it ends, as a chunked one is.
class UnsizedBody : public http::BodySource {
public:
    explicit UnsizedBody(std::string bytes) : bytes_(std::move(bytes)) {}
    // Returns 0 without touching the error once everything is handed out, which is a normal end,
    // unlike BrokenBody. `pos_` never passes the size, so the subtraction can't wrap around.
    std::size_t read(char* buf, std::size_t n, std::string&) override {
        const std::size_t k = std::min(n, bytes_.size() - pos_);
        std::memcpy(buf, bytes_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

TEST(FrameRelay, OnlyWholeJpegFramesAreRelayed) {
    FrameSlot slot;
    const std::string first = frameBytes(300, 'a');
    ASSERT_EQ(post(slot, first).status(), 200);
    // 2 MiB is 2097152 bytes, so this is one more. The JPEG start is set so that size is the only
    // reason to refuse it.
    std::string big(2097153, 'b');
    big[0] = '\xFF';
    big[1] = '\xD8';
    // Both odd bodies are posted as image/jpeg, so their 415 comes from the content and not from
    // the header. `half` has the right first byte and a wrong second one, which shows that both
    // are checked.
    std::string png = frameBytes(500, 'p');
    png[0] = '\x89';
    png[1] = 'P';
    std::string half = frameBytes(500, 'h');
    half[1] = '\xD9';
    struct Case {
        const char* name;
        std::string body;
        bool sized;  // Content-Length known before the body
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"one byte over 2 MiB", big, true, 413, "frame too large (at most 2 MiB)\n"},
        {"one byte over 2 MiB, unannounced", big, false, 413, "frame too large (at most 2 MiB)\n"},
        {"a PNG", png, true, 415, "jpeg required\n"},
        {"FF without D8", half, true, 415, "jpeg required\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRequest req("POST", "/frame", {{"Content-Type", "image/jpeg"}}, c.body);
        UnsizedBody unsized(c.body);
        // Without an announced length the handler can't refuse up front; it has to notice the
        // excess while it reads. The source is swapped after the request is built, and `unsized`
        // outlives the call.
        if (!c.sized) req.get().body = &unsized;
        http::Response res;
        framePostHandler(slot, req, res);
        EXPECT_EQ(res.status(), c.status);
        EXPECT_EQ(res.body(), c.text);
        EXPECT_EQ(get(slot).body(), first);
    }
    // Exactly 2 MiB is a frame.
    std::string full = big.substr(0, kFrameLimit);
    ASSERT_EQ(post(slot, full).status(), 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 2 MiB.
    EXPECT_TRUE(get(slot).body() == full);
    // A smaller frame afterwards replaces it whole: no tail of the big one.
    const std::string small = frameBytes(120, 's');
    ASSERT_EQ(post(slot, small).status(), 200);
    EXPECT_EQ(get(slot).body(), small);
}

TEST(FrameRelay, ConsoleLineAtFramesOneAndFiftyOne) {
    ConsoleCapture console;
    FrameSlot slot;
    std::vector<int> printedAt;
    for (int n = 1; n <= 101; ++n) {
        post(slot, frameBytes(100, 'f'));
        // Taking the output after every post ties a line to the number of the post that caused it.
        // A line is due on the first frame of each fifty, so 101 posts are the fewest that show it
        // a third time.
        for (const auto& l : console.take()) {
            EXPECT_EQ(l, "[FrameRelay] receiving JPEG frames from iPhone\n");
            printedAt.push_back(n);
        }
    }
    EXPECT_EQ(printedAt, (std::vector<int>{1, 51, 101}));
}

TEST(FrameRelay, StatusAgeIsTruncatedAndFpsDropsAtFifteenHundred) {
    auto now = std::chrono::steady_clock::time_point(1000h);
    // The slot reads its time from this function, which refers to `now`; assigning to `now` moves
    // the slot's clock without any waiting. `now` is declared first so that it outlives the slot.
    FrameSlot slot([&now] { return now; });
    ASSERT_EQ(post(slot, frameBytes(100, 'a')).status(), 200);
    // Both frames arrive at the same instant and 10 fps is still expected. In these cases the
    // figure turns on the latest frame's age alone: 10 below 1500 ms, 0 from there on.
    ASSERT_EQ(post(slot, frameBytes(100, 'b')).status(), 200);
    const auto arrival = now;
    struct Case {
        std::chrono::nanoseconds after;
        std::string body;
    };
    // The ages sit just under a step: 2999999 ns must give 2 where rounding would give 3, and
    // 1499999999 ns gives 1499 with the rate still 10. One nanosecond later the age is 1500 and
    // the rate 0.
    const Case cases[] = {
        {0ns, "{\"ageMs\":0,\"fps\":10,\"from\":\"127.0.0.1\",\"senders\":[\"127.0.0.1\"],\"seq\":2}\n"},
        {2999999ns, "{\"ageMs\":2,\"fps\":10,\"from\":\"127.0.0.1\",\"senders\":[\"127.0.0.1\"],\"seq\":2}\n"},
        {1499999999ns, "{\"ageMs\":1499,\"fps\":10,\"from\":\"127.0.0.1\",\"senders\":[\"127.0.0.1\"],\"seq\":2}\n"},
        {1500ms, "{\"ageMs\":1500,\"fps\":0,\"from\":\"127.0.0.1\",\"senders\":[\"127.0.0.1\"],\"seq\":2}\n"},
        {3600s, "{\"ageMs\":3600000,\"fps\":0,\"from\":\"127.0.0.1\",\"senders\":[\"127.0.0.1\"],\"seq\":2}\n"},
    };
    for (const auto& c : cases) {
        now = arrival + c.after;
        EXPECT_EQ(statusBody(slot), c.body) << c.after.count();
    }
    // The old frame is still served long after.
    EXPECT_EQ(get(slot).status(), 200);
    // A new frame restarts the age.
    ASSERT_EQ(post(slot, frameBytes(100, 'c')).status(), 200);
    EXPECT_EQ(statusBody(slot),
              "{\"ageMs\":0,\"fps\":10,\"from\":\"127.0.0.1\",\"senders\":[\"127.0.0.1\"],\"seq\":3}\n");
}

// The viewer names the sending phone, and every address that sent within the
// last seconds, so a second device on the Wi-Fi shows.
TEST(FrameRelay, StatusNamesTheSenderAndEverySenderWithinTheWindow) {
    auto now = std::chrono::steady_clock::time_point(1000h);
    FrameSlot slot([&now] { return now; });
    // Posts one frame as if from `peer`. The ASSERT needs a lambda that returns nothing, and on
    // failure it leaves only the lambda, not the test.
    auto postFrom = [&](const char* peer) {
        TestRequest req("POST", "/frame", {{"Content-Type", "image/jpeg"}}, frameBytes(100, 'a'));
        req.get().remoteAddr = peer;
        http::Response res;
        framePostHandler(slot, req, res);
        ASSERT_EQ(res.status(), 200);
    };
    auto senders = [&] {
        auto s = slot.status();
        return std::pair{s.from, s.senders};
    };
    using Seen = std::pair<std::string, std::vector<std::string>>;
    postFrom("10.77.0.3:5000");
    postFrom("10.77.0.3:5001");
    // Two connections from different ports are one sender, as the port is dropped. For IPv6 the
    // brackets go too.
    EXPECT_EQ(senders(), (Seen{"10.77.0.3", {"10.77.0.3"}}));
    now += 4s;
    postFrom("[fd00::9]:5002");
    // The latest sender comes first. After 4 s of silence the first address is still listed.
    EXPECT_EQ(senders(), (Seen{"fd00::9", {"fd00::9", "10.77.0.3"}}));
    // Once the first sender has been quiet for the whole window, it no longer counts.
    now += 2s;
    postFrom("[fd00::9]:5002");
    // The first address has now been silent for 6 s and is gone, so these checks only place the
    // window's end between 4 s and 6 s.
    EXPECT_EQ(senders(), (Seen{"fd00::9", {"fd00::9"}}));
}

// Posters and readers at once: every post gets its own sequence number, and
// every body read belongs to the sequence number it came with.
TEST(FrameRelay, ConcurrentPostsAndReadsStayPaired) {
    ConsoleCapture console;
    FrameSlot slot;
    constexpr int kPosters = 4, kReaders = 4, kFramesEach = 150;

    // Builds a frame that no other post repeats. Poster 1 with i = 1 gets 100 + 112648 % 20000 =
    // 12748 bytes. The tag, "1:1:" here, overwrites as many bytes as it has, so the size stays.
    // The last byte depends on `i` too, which helps to show a tail left over from another frame.
    auto frameFor = [](int poster, int i) {
        // Distinct content and varying sizes, so the buffer both grows and is reused.
        std::size_t size = 100 + static_cast<std::size_t>((poster * 7919 + i * 104729) % 20000);
        std::string s(size, static_cast<char>('A' + poster));
        std::string tag = std::to_string(poster) + ":" + std::to_string(i) + ":";
        s.replace(2, tag.size(), tag);
        s[0] = '\xFF';  // a JPEG's start
        s[1] = '\xD8';
        s.back() = static_cast<char>(i);
        return s;
    };

    // Each thread writes only to its own element, and the outer vectors never change size, so no
    // lock is needed. The main thread reads them after the joins.
    std::vector<std::map<std::uint64_t, std::string>> posted(kPosters);
    std::vector<std::vector<std::pair<std::uint64_t, std::string>>> seen(kReaders);
    std::atomic<int> postersLeft{kPosters};
    std::atomic<int> readersStarted{0};
    std::atomic<int> framesRead{0};

    std::vector<std::thread> threads;
    threads.reserve(kPosters + kReaders);
    for (int p = 0; p < kPosters; ++p) {
        // `p` is copied, as the loop goes on changing it while the thread runs. The wait for all
        // readers makes posts and reads overlap.
        threads.emplace_back([&, p] {
            while (readersStarted < kReaders) std::this_thread::yield();
            for (int i = 0; i < kFramesEach; ++i) {
                // Half way, until a reader has seen a frame: posts are fast
                // enough to end before a descheduled reader runs again.
                if (i == kFramesEach / 2)
                    while (framesRead == 0) std::this_thread::yield();
                std::string f = frameFor(p, i);
                auto res = post(slot, f);
                ASSERT_EQ(res.status(), 200);
                const std::string& b = res.body();  // {"ok":true,"seq":N}\n
                // The 6 skips the characters of "seq": with its quotes and colon; stoull then
                // stops at the closing brace.
                auto seq = std::stoull(b.substr(b.find("\"seq\":") + 6));
                posted[p][seq] = f;
            }
            --postersLeft;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            bool first = true;
            while (postersLeft > 0) {
                auto res = get(slot);
                if (res.status() == 200) {
                    seen[r].emplace_back(std::stoull(*res.findHeader("X-Frame-Seq")), res.body());
                    ++framesRead;
                }
                statusBody(slot);
                // Counted after one full pass of download and status, and only once per reader.
                // The posters wait for this count, so `postersLeft` is still above 0 when a reader
                // begins.
                if (first) ++readersStarted;
                first = false;
            }
        });
    }
    for (auto& t : threads) t.join();

    std::map<std::uint64_t, std::string> all;
    for (const auto& m : posted)
        for (const auto& [seq, body] : m) EXPECT_TRUE(all.emplace(seq, body).second) << "seq " << seq << " given twice";
    // 600 different numbers, the lowest 1 and the highest 600, leave no room for a gap.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kPosters * kFramesEach));
    EXPECT_EQ(all.begin()->first, 1u);
    EXPECT_EQ(all.rbegin()->first, static_cast<std::uint64_t>(kPosters * kFramesEach));

    std::size_t reads = 0;
    for (const auto& v : seen) {
        for (const auto& [seq, body] : v) {
            ++reads;
            auto it = all.find(seq);
            // An ASSERT, because the next line dereferences the iterator.
            ASSERT_NE(it, all.end());
            ASSERT_TRUE(it->second == body) << "body read with seq " << seq << " belongs to another frame";
        }
    }
    EXPECT_GT(reads, 0u);
    // 600 frames give 12 lines, at frames 1, 51 and so on up to 551, even with four threads
    // posting.
    EXPECT_EQ(console.take().size(), static_cast<std::size_t>(kPosters * kFramesEach / 50));
}

TEST(FrameRelay, FrameDownloadsShareTheStoredFrame) {
    FrameSlot slot;
    ASSERT_EQ(post(slot, frameBytes(5000, 'a')).status(), 200);
    auto first = get(slot);
    auto second = get(slot);
    // The addresses are compared because two copies would have equal contents too.
    EXPECT_EQ(first.body().data(), second.body().data()) << "each reply holds the one stored buffer, not a copy";
    // A newer frame does not change what an earlier reader holds.
    ASSERT_EQ(post(slot, frameBytes(5000, 'b')).status(), 200);
    // Both frames have 5000 bytes, so overwriting the old buffer in place would fit and would show
    // here. A buffer that a reply still holds has to stay as it is.
    EXPECT_EQ(first.body(), frameBytes(5000, 'a'));
    EXPECT_EQ(get(slot).body(), frameBytes(5000, 'b'));
}

}  // namespace
}  // namespace lq::relay
