#include "http/reply_writer.h"

#include <chrono>
#include <cstdint>

#include "http/conditions.h"
#include "http/sniff.h"

namespace lq::http {
namespace {

// Formatted once a second per thread, not for every reply.
const std::string& dateNow() {
    thread_local std::int64_t second = -1;
    thread_local std::string text;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now != second) {
        text = formatHTTPDate(now);
        second = now;
    }
    return text;
}

// Below this, a reply's head and body go out in one write: separate small
// writes would wait on delayed ACKs.
constexpr std::size_t kCoalesceBytes = 65536;

class StreamSink : public BodySink {
public:
    explicit StreamSink(Stream& s) : s_(s) {}
    bool write(std::string_view bytes) override { return s_.write(bytes.data(), bytes.size()); }
    bool peerGone() override { return s_.peerGone(); }

private:
    Stream& s_;
};

// Where a sized body goes: after the head, small pieces gathered into one
// write, large ones and file stretches straight to the stream. Counts what
// the writer offers: bytes beyond the announced length never go out.
class SizedSink : public BodySink {
public:
    SizedSink(Stream& s, std::string head, std::int64_t size) : s_(s), pending_(std::move(head)), size_(size) {}
    bool write(std::string_view bytes) override {
        if (!take(static_cast<std::int64_t>(bytes.size()))) return false;
        if (pending_.size() + bytes.size() <= kCoalesceBytes) {
            pending_.append(bytes);
            return true;
        }
        return flush() && s_.write(bytes.data(), bytes.size());
    }
    bool peerGone() override { return s_.peerGone(); }
    SendResult sendFile(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length) override {
        if (length > 0 && pending_.size() + static_cast<std::size_t>(length) <= kCoalesceBytes)
            return BodySink::sendFile(file, offset, length);  // read into the pending write
        if (!take(length) || !flush()) return {SendResult::SinkFailed, {}};
        return s_.sendFile(file, offset, length);
    }
    bool flush() {
        if (pending_.empty()) return true;
        bool ok = s_.write(pending_.data(), pending_.size());
        pending_.clear();
        return ok;
    }
    std::int64_t offered() const { return offered_; }
    bool overrun() const { return offered_ > size_; }

private:
    bool take(std::int64_t n) {
        offered_ += n;
        return offered_ <= size_;
    }

    Stream& s_;
    std::string pending_;
    std::int64_t size_;
    std::int64_t offered_ = 0;
};

// Sends a sized body after its head; false when the connection must end
// (the client is gone, the source failed, or the count was wrong).
bool sendSizedBody(Stream& stream, const Response& res, std::string head) {
    SizedSink sink(stream, std::move(head), res.sizedBodySize());
    SendResult r = res.sizedBodyWriter()(sink);
    if (r.kind == SendResult::SourceFailed) {
        // The head may be out already: the client sees a short body.
        logLine("reply body cut short: " + r.error);
        return false;
    }
    if (sink.overrun() || (r.ok() && sink.offered() != res.sizedBodySize())) {
        logLine("reply body of " + std::to_string(sink.offered()) + " bytes where " +
                std::to_string(res.sizedBodySize()) + " were announced");
        return false;
    }
    return r.ok() && sink.flush();
}

}  // namespace

std::string renderHead(const Request& req, const Response& res, bool head, bool streamed,
                       const std::string& connection) {
    int status = res.status();
    std::string out;
    // Room for the head and a small body that goes out in the same write.
    const std::size_t inlineBody = res.hasSizedBody() || res.body().size() >= kCoalesceBytes ? 0 : res.body().size();
    out.reserve(384 + inlineBody);
    out += req.versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out.append(reasonPhrase(status));
    out += "\r\n";
    for (const auto& [name, value] : res.headers()) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Date: ";
    out += dateNow();
    out += "\r\n";
    const bool bodyAllowed = bodyAllowedFor(status);
    // A sized body is never produced here: it has its length, and its
    // writer sets its Content-Type.
    const bool sized = res.hasSizedBody();
    const std::string empty;
    const std::string& body = sized ? empty : res.body();
    const std::int64_t length = sized ? res.sizedBodySize() : static_cast<std::int64_t>(body.size());
    if (bodyAllowed && !streamed && res.findHeader("Content-Length") == nullptr) {
        if (!head || length > 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (bodyAllowed && res.findHeader("Content-Type") == nullptr && !body.empty())
        out += "Content-Type: " + std::string(detectContentType(body)) + "\r\n";
    if (!connection.empty() && res.findHeader("Connection") == nullptr) out += "Connection: " + connection + "\r\n";
    out += "\r\n";
    return out;
}

bool bodyAllowedFor(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

bool writeReply(Stream& stream, const Request& req, const Response& res, bool head, bool streamed,
                const std::string& connection) {
    std::string out = renderHead(req, res, head, streamed, connection);
    bool ok;
    if (head || !bodyAllowedFor(res.status())) {
        ok = stream.write(out.data(), out.size());
    } else if (res.hasSizedBody()) {
        return sendSizedBody(stream, res, std::move(out));
    } else {
        // A small body goes out in one write with the head.
        const std::string& body = res.body();
        SizedSink sink(stream, std::move(out), static_cast<std::int64_t>(body.size()));
        ok = sink.write(body) && sink.flush();
    }
    if (ok && streamed) {
        StreamSink sink(stream);
        res.bodyWriter()(sink);
    }
    return ok;
}

}  // namespace lq::http
