#include "http/connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "http/access.h"
#include "http/reply_writer.h"
#include "http/request_head.h"
#include "platform/calendar.h"
#include "base/console.h"
#include "base/text.h"

namespace lq::http {
namespace {

// A body the handler left unread is drained up to this much; beyond it the
// connection closes after the reply.
constexpr std::int64_t kMaxPostHandlerReadBytes = 256 << 10;

// ---------------------------------------------------------------------------
// Buffered reading of request heads and bodies.

class Reader {
public:
    explicit Reader(Stream& s) : s_(s) {}

    // Makes at least `n` unread bytes available; false at end or error. The
    // buffer goes with the reader: a connection parked between requests
    // holds none.
    bool fill(std::size_t n) {
        while (buf_.size() - pos_ < n) {
            char tmp[16384];
            long r = s_.read(tmp, sizeof tmp);
            if (r <= 0) {
                failed_ = r < 0;
                return false;
            }
            append(tmp, static_cast<std::size_t>(r));
        }
        return true;
    }
    // Takes what already arrived without waiting; true when anything did
    // (or the stream ended or failed, for the next read to report).
    bool fillNow() {
        char tmp[16384];
        long r = s_.readNow(tmp, sizeof tmp);
        if (r == Stream::kWouldBlock) return false;
        if (r > 0) append(tmp, static_cast<std::size_t>(r));
        return true;
    }
    std::size_t available() const { return buf_.size() - pos_; }
    const char* data() const { return buf_.data() + pos_; }
    void consume(std::size_t n) {
        pos_ += n;
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > (1u << 20)) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }
    // Up to `n` body bytes into `buf`: what is buffered first, else straight
    // from the stream (a large body is not copied through the buffer). 0 at
    // the end of the stream or on an error.
    std::size_t readInto(char* buf, std::size_t n) {
        if (available() > 0) {
            const std::size_t k = std::min(n, available());
            std::memcpy(buf, data(), k);
            consume(k);
            return k;
        }
        long r = s_.read(buf, n);
        if (r < 0) failed_ = true;
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    bool failed() const { return failed_; }

    // Reads until the unread bytes begin with a whole request head, and sets
    // `length` to its size. NeedMore means the stream ended first, or the
    // head was not complete `limit` after its first byte (a client trickling
    // a head holds its connection no longer than that).
    HeadEnd head(std::size_t& length, std::chrono::milliseconds limit) {
        HeadScanner scanner;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        for (;;) {
            HeadEnd e = scanner.scan(std::string_view(data(), available()));
            if (e == HeadEnd::Found) length = scanner.length();
            if (e != HeadEnd::NeedMore) return e;
            const auto now = std::chrono::steady_clock::now();
            if (available() > 0 && !deadline) {
                deadline = now + limit;
                // A read that would wait past it fails, so a trickle cannot
                // hold the head open between the checks here.
                s_.readDeadline(*deadline);
            }
            if (deadline && now > *deadline) return HeadEnd::NeedMore;
            if (!fill(available() + 1)) return HeadEnd::NeedMore;
        }
    }

    // Takes the first `n` unread bytes out of the buffer.
    std::string take(std::size_t n) {
        std::string out;
        if (pos_ == 0) {
            // A head is most of what was read: hand the buffer over whole and
            // keep only what follows the head (at most one read's worth).
            out = std::move(buf_);
            buf_.assign(out, n, std::string::npos);
            out.resize(n);
        } else {
            out.assign(data(), n);
            consume(n);
        }
        return out;
    }

    enum class Line { Read, End, Broken, TooLong };

    // Reads one line ending in LF (a CR before it is dropped). End: the
    // stream ended cleanly before any byte; Broken: it ended inside the line;
    // TooLong: `budget` bytes passed without a line end.
    Line line(std::string& out, std::size_t& budget) {
        std::size_t scanned = 0;
        for (;;) {
            const char* start = data() + scanned;
            std::size_t avail = available() - scanned;
            const void* nl = std::memchr(start, '\n', avail);
            if (nl != nullptr) {
                std::size_t len = static_cast<const char*>(nl) - data();
                if (len + 1 > budget) return Line::TooLong;
                budget -= len + 1;
                out.assign(data(), len);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                consume(len + 1);
                return Line::Read;
            }
            scanned = available();
            if (scanned > budget) return Line::TooLong;
            if (!fill(scanned + 1)) return scanned == 0 ? Line::End : Line::Broken;
        }
    }

private:
    // Adds read bytes after the unread ones, starting the buffer afresh
    // once everything in it was read.
    void append(const char* p, std::size_t n) {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        buf_.append(p, n);
    }

    Stream& s_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// The request body as handlers see it: Content-Length or chunked framing,
// with "100 Continue" sent before the first read when the client waits for it.
class Body : public BodySource {
public:
    Body(Reader& r, Stream& s, bool chunked, std::int64_t length, bool expectContinue)
        : r_(r), s_(s), chunked_(chunked), remaining_(length), expectContinue_(expectContinue) {}

    std::size_t read(char* buf, std::size_t n, std::string& error) override {
        if (done_ || n == 0) return 0;
        if (failed_) {
            error = failure_;
            return 0;
        }
        if (expectContinue_ && !continueSent_) {
            continueSent_ = true;
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            s_.write(cont, sizeof cont - 1);
        }
        touched_ = true;
        return chunked_ ? readChunked(buf, n, error) : readFixed(buf, n, error);
    }

    std::int64_t knownRemaining() const override { return chunked_ ? -1 : remaining_; }
    bool done() const { return done_; }
    bool broken() const { return failed_; }
    bool touched() const { return touched_; }
    bool chunked() const { return chunked_; }
    std::int64_t remaining() const { return remaining_; }

private:
    std::size_t fail(std::string why, std::string& error) {
        failed_ = true;
        failure_ = why;
        error = std::move(why);
        return 0;
    }

    std::size_t readFixed(char* buf, std::size_t n, std::string& error) {
        if (remaining_ <= 0) {
            done_ = true;
            return 0;
        }
        std::size_t k = std::min(n, static_cast<std::size_t>(remaining_));
        k = r_.readInto(buf, k);
        if (k == 0) return fail("unexpected EOF", error);
        remaining_ -= static_cast<std::int64_t>(k);
        if (remaining_ == 0) done_ = true;
        return k;
    }

    std::size_t readChunked(char* buf, std::size_t n, std::string& error) {
        while (chunkLeft_ == 0) {
            if (afterChunk_) {
                std::string crlf;
                std::size_t budget = 4096;
                if (r_.line(crlf, budget) != Reader::Line::Read || !crlf.empty())
                    return fail("malformed chunked encoding", error);
                afterChunk_ = false;
            }
            std::string sizeLine;
            std::size_t budget = 4096;
            if (r_.line(sizeLine, budget) != Reader::Line::Read) return fail("unexpected EOF", error);
            std::size_t semi = sizeLine.find(';');
            const std::string_view hex = text::trimRight(std::string_view(sizeLine).substr(0, semi));
            if (hex.empty() || hex.size() > 16) return fail("invalid byte in chunk length", error);
            std::uint64_t size = 0;
            for (char c : hex) {
                const int v = text::hexValue(c);
                if (v < 0) return fail("invalid byte in chunk length", error);
                size = size * 16 + static_cast<std::uint64_t>(v);
            }
            if (size == 0) {
                // Trailers are read and ignored.
                for (;;) {
                    std::string t;
                    std::size_t tb = kHeadLimit;
                    if (r_.line(t, tb) != Reader::Line::Read) return fail("unexpected EOF", error);
                    if (t.empty()) break;
                }
                done_ = true;
                return 0;
            }
            chunkLeft_ = size;
            afterChunk_ = true;
        }
        std::size_t k = std::min(n, static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, SIZE_MAX)));
        k = r_.readInto(buf, k);
        if (k == 0) return fail("unexpected EOF", error);
        chunkLeft_ -= k;
        return k;
    }

    Reader& r_;
    Stream& s_;
    bool chunked_;
    std::int64_t remaining_;
    bool expectContinue_;
    bool continueSent_ = false;
    bool touched_ = false;
    bool done_ = false;
    bool failed_ = false;
    std::string failure_;
    std::uint64_t chunkLeft_ = 0;
    bool afterChunk_ = false;
};

// ---------------------------------------------------------------------------
// One connection.

struct Exchange {
    // The received head: the request's header views point into it.
    std::string head;
    Request req;
    RequestFraming framing;
};

struct HeadError {
    std::string reply;        // fixed string to send
    bool delayClose = false;  // half-close and wait before closing (431)
};

enum class HeadRead {
    Ok,       // a request to serve
    Closed,   // the client ended the connection between requests
    Refused,  // send `err` and close
};

// Reads and checks one request head.
HeadRead readHead(Reader& r, Exchange& x, bool afterPost, std::chrono::milliseconds headLimit, HeadError& err) {
    if (afterPost) {
        // Old clients send a stray CRLF after a POST body.
        if (r.fill(1)) {
            r.fill(4);
            std::size_t n = 0;
            while (n < 4 && n < r.available() && (r.data()[n] == '\r' || r.data()[n] == '\n')) ++n;
            r.consume(n);
        }
    }
    std::size_t length = 0;
    switch (r.head(length, headLimit)) {
        case HeadEnd::Found: break;
        case HeadEnd::NeedMore:  // the stream ended first
            return HeadRead::Closed;
        case HeadEnd::TooLarge:
        case HeadEnd::TooManyFields:
            err.reply = fixedError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
            err.delayClose = true;
            return HeadRead::Refused;
    }
    x.head = r.take(length);
    err.reply = parseRequestHead(x.head, x.req, x.framing);
    return err.reply.empty() ? HeadRead::Ok : HeadRead::Refused;
}

// Whether the next request has begun to arrive: what awaitNext says, or,
// while `readsNow` lasts, whatever came already.
bool nextArrived(Reader& reader, ConnectionState& state) {
    if (reader.available() > 0 || state.awaitNext()) return true;
    if (state.readsNow <= 0) return false;
    --state.readsNow;
    return reader.fillNow();
}

}  // namespace

SendResult Stream::sendFile(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length) {
    return sendFileInPieces(file, offset, length, [this](std::string_view b) { return write(b.data(), b.size()); });
}

long Stream::readNow(char*, std::size_t) { return kWouldBlock; }

void Stream::readDeadline(std::chrono::steady_clock::time_point) {}

void Stream::lingerClose() {
    closeWrite();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void serveConnection(Stream& stream, const RouteTable& routes, const std::string& peer,
                     const ConnectionLimits& limits) {
    ConnectionState state;
    serveRequests(stream, routes, peer, limits, state);
}

void serveRequests(Stream& stream, const RouteTable& routes, const std::string& peer, const ConnectionLimits& limits,
                   ConnectionState& state) {
    Reader reader(stream);
    bool afterPost = state.afterPost;
    state.idle = false;
    // The PC's own clients get more time for a head and none for a body:
    // the time limits are for the LAN's.
    const bool local = isLoopbackPeer(peer);
    const auto headLimit = std::chrono::milliseconds(local ? limits.localHeadMs : limits.headMs);
    for (;;) {
        stream.readDeadline({});
        // A new connection that says nothing is parked like one gone quiet.
        if (state.awaitNext && !nextArrived(reader, state)) {
            state.idle = true;
            state.afterPost = afterPost;
            return;
        }
        Exchange x;
        HeadError err;
        HeadRead read = readHead(reader, x, afterPost, headLimit, err);
        if (read == HeadRead::Closed) return;
        if (read == HeadRead::Refused) {
            stream.write(err.reply.data(), err.reply.size());
            if (err.delayClose) stream.lingerClose();
            return;
        }
        Request& req = x.req;
        const RequestFraming& f = x.framing;
        req.remoteAddr = peer;
        afterPost = req.method == "POST";
        if (f.hasBody && !local)
            stream.readDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.bodyMs));
        else stream.readDeadline({});
        Body body(reader, stream, f.chunked, f.chunked ? -1 : f.contentLength, f.expectContinue);
        req.body = &body;

        const bool http10 = req.versionMinor == 0;
        bool keepAlive = http10 ? hasToken(f.connection, "keep-alive") : !hasToken(f.connection, "close");
        bool lingerClose = false;

        Response res;
        if (f.expectFailed) {
            res.setStatus(417);
            res.setHeader("Connection", "close");
            keepAlive = false;
        } else if (req.rawPath == "*") {
            if (req.method == "OPTIONS") {
                res.setHeader("Content-Length", "0");
            } else {
                res.setStatus(400);
                if (!http10) res.setHeader("Connection", "close");
                keepAlive = false;
            }
        } else {
            dispatch(routes, req, res);
        }

        // What happens to a body the handler did not read to its end.
        if (f.hasBody && !body.done()) {
            // A body the client was never told to send, or one that broke
            // off: what the connection carries next is not known to be a
            // request.
            if ((f.expectContinue && !body.touched()) || body.broken()) {
                keepAlive = false;
            } else if (!f.chunked && body.remaining() >= kMaxPostHandlerReadBytes) {
                keepAlive = false;
                lingerClose = true;
            } else {
                std::string drainErr;
                std::int64_t drained = 0;
                char tmp[16384];
                while (!body.done() && drained <= kMaxPostHandlerReadBytes) {
                    std::size_t n = body.read(tmp, sizeof tmp, drainErr);
                    if (n == 0) break;
                    drained += static_cast<std::int64_t>(n);
                }
                if (!body.done()) keepAlive = false;
            }
        }

        const bool head = req.method == "HEAD";
        // A streamed body ends when the connection does.
        const bool streamed = res.bodyWriter() && bodyAllowedFor(res.status()) && !head;
        if (streamed) keepAlive = false;

        std::string connection;
        if (!keepAlive && !http10) connection = "close";
        if (keepAlive && http10) connection = "keep-alive";

        if (!writeReply(stream, req, res, head, streamed, connection)) return;
        if (!keepAlive) {
            if (lingerClose) stream.lingerClose();
            else stream.closeWrite();
            return;
        }
    }
}

// One line of the HTTP layer's own on standard error, after the local time.
void logLine(const std::string& text) {
    const std::tm tm = calendar::local(std::time(nullptr));
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    console::errorLine(std::string(stamp) + " http: " + text);
}

}  // namespace lq::http
