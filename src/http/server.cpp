#include "http/server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "http/file_responder.h"
#include "http/reply.h"
#include "http/socket.h"
#include "base/console.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace lq::http {
namespace {

constexpr std::size_t kHeaderLimit = 1048576 + 4096;
constexpr std::int64_t kMaxPostHandlerReadBytes = 256 << 10;

// ---------------------------------------------------------------------------
// Byte streams: plain TCP or TLS over it.

class Stream {
public:
    virtual ~Stream() = default;
    virtual long read(char* buf, std::size_t n) = 0;  // >0, 0 at end, <0 error
    virtual bool write(const char* buf, std::size_t n) = 0;
    virtual void closeWrite() = 0;
};

class PlainStream : public Stream {
public:
    explicit PlainStream(net::Handle s) : s_(s) {}
    long read(char* buf, std::size_t n) override { return net::recvSome(s_, buf, n); }
    bool write(const char* buf, std::size_t n) override { return net::sendAll(s_, buf, n); }
    void closeWrite() override { net::shutdownWrite(s_); }

private:
    net::Handle s_;
};

class TlsStream : public Stream {
public:
    TlsStream(SSL* ssl, net::Handle s) : ssl_(ssl), s_(s) {}
    long read(char* buf, std::size_t n) override {
        size_t got = 0;
        int r = SSL_read_ex(ssl_, buf, n, &got);
        if (r == 1) return static_cast<long>(got);
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    bool write(const char* buf, std::size_t n) override {
        while (n > 0) {
            size_t done = 0;
            if (SSL_write_ex(ssl_, buf, n, &done) != 1) {
                ERR_clear_error();
                return false;
            }
            buf += done;
            n -= done;
        }
        return true;
    }
    void closeWrite() override {
        SSL_shutdown(ssl_);
        ERR_clear_error();
        net::shutdownWrite(s_);
    }

private:
    SSL* ssl_;
    net::Handle s_;
};

// ---------------------------------------------------------------------------
// Buffered reading of request heads and bodies.

class Reader {
public:
    explicit Reader(Stream& s) : s_(s) {}

    // Makes at least `n` unread bytes available; false at end or error.
    bool fill(std::size_t n) {
        while (buf_.size() - pos_ < n) {
            if (pos_ > 0 && pos_ == buf_.size()) {
                buf_.clear();
                pos_ = 0;
            }
            char tmp[16384];
            long r = s_.read(tmp, sizeof tmp);
            if (r <= 0) {
                failed_ = r < 0;
                return false;
            }
            buf_.append(tmp, static_cast<std::size_t>(r));
        }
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
    bool failed() const { return failed_; }

    // Reads one line ending in LF (a CR before it is dropped). Returns 0 on
    // success, 1 at a clean end before any byte, 2 on a broken stream, 3 when
    // `budget` bytes pass without a line end.
    int line(std::string& out, std::size_t& budget) {
        std::size_t scanned = 0;
        for (;;) {
            const char* start = data() + scanned;
            std::size_t avail = available() - scanned;
            const void* nl = std::memchr(start, '\n', avail);
            if (nl != nullptr) {
                std::size_t len = static_cast<const char*>(nl) - data();
                if (len + 1 > budget) return 3;
                budget -= len + 1;
                out.assign(data(), len);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                consume(len + 1);
                return 0;
            }
            scanned = available();
            if (scanned > budget) return 3;
            if (!fill(scanned + 1)) return scanned == 0 ? 1 : 2;
        }
    }

private:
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
        if (r_.available() == 0 && !r_.fill(1)) return fail("unexpected EOF", error);
        std::size_t k = std::min({n, r_.available(), static_cast<std::size_t>(remaining_)});
        std::memcpy(buf, r_.data(), k);
        r_.consume(k);
        remaining_ -= static_cast<std::int64_t>(k);
        if (remaining_ == 0) done_ = true;
        return k;
    }

    std::size_t readChunked(char* buf, std::size_t n, std::string& error) {
        while (chunkLeft_ == 0) {
            if (afterChunk_) {
                std::string crlf;
                std::size_t budget = 4096;
                if (r_.line(crlf, budget) != 0 || !crlf.empty()) return fail("malformed chunked encoding", error);
                afterChunk_ = false;
            }
            std::string sizeLine;
            std::size_t budget = 4096;
            if (r_.line(sizeLine, budget) != 0) return fail("unexpected EOF", error);
            std::size_t semi = sizeLine.find(';');
            std::string hex = sizeLine.substr(0, semi);
            while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.pop_back();
            if (hex.empty() || hex.size() > 16) return fail("invalid byte in chunk length", error);
            std::uint64_t size = 0;
            for (char c : hex) {
                int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
                if (v < 0) return fail("invalid byte in chunk length", error);
                size = size * 16 + static_cast<std::uint64_t>(v);
            }
            if (size == 0) {
                // Trailers are read and ignored.
                for (;;) {
                    std::string t;
                    std::size_t tb = kHeaderLimit;
                    if (r_.line(t, tb) != 0) return fail("unexpected EOF", error);
                    if (t.empty()) break;
                }
                done_ = true;
                return 0;
            }
            chunkLeft_ = size;
            afterChunk_ = true;
        }
        if (r_.available() == 0 && !r_.fill(1)) return fail("unexpected EOF", error);
        std::size_t k = std::min({n, r_.available(), static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, SIZE_MAX))});
        std::memcpy(buf, r_.data(), k);
        r_.consume(k);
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
// Request head parsing.

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

bool validHost(std::string_view h) {
    for (unsigned char c : h) {
        if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) continue;
        if (std::strchr("!$%&'()*+,-.:;=[]_~@", c) != nullptr && c != 0) continue;
        if (c >= 0x80) continue;
        return false;
    }
    return true;
}

bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view t = list.substr(0, comma);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (iequals(t, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string dateNow() {
    return formatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

// Replies written as fixed strings, with no Date, before any handler runs.
std::string fixedError(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

struct HeadError {
    std::string reply;       // fixed string to send
    bool delayClose = false; // half-close and wait before closing (431)
};

std::string badRequest(const std::string& why = {}) {
    std::string s = why.empty() ? "400 Bad Request" : "400 Bad Request: " + why;
    return fixedError(s, s);
}

// Splits the request-target into path and query. False when it is malformed.
bool parseTarget(const std::string& method, const std::string& target, Request& req) {
    std::string t = target;
    if (t == "*") {
        req.rawPath = "*";
        return true;
    }
    if (method == "CONNECT" && (t.empty() || t[0] != '/')) {
        req.rawPath.clear();  // authority form: there is no path
        return !t.empty();
    }
    if (t.empty()) return false;
    if (t[0] != '/') {
        // Absolute form: scheme "://" authority path.
        size_t colon = t.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        for (size_t i = 0; i < colon; ++i) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
            if (!ok) return false;
        }
        std::string rest = t.substr(colon + 1);
        if (rest.rfind("//", 0) == 0) {
            size_t slash = rest.find_first_of("/?", 2);
            rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        }
        t = rest;
        if (!t.empty() && t[0] == '?') t.insert(0, 1, '/');
        if (t.empty()) t.push_back('/');  // nothing after the authority
    }
    size_t q = t.find('?');
    req.rawPath = t.substr(0, q);
    if (q != std::string::npos) req.rawQuery = t.substr(q + 1);
    return percentDecode(req.rawPath, req.path);
}

// ---------------------------------------------------------------------------
// One connection.

struct Exchange {
    Request req;
    std::string connectionHeader;  // request's Connection header, joined
    bool hasBody = false;
    bool chunked = false;
    std::int64_t contentLength = 0;
    bool expectContinue = false;
    bool expectFailed = false;
};

// Reads and checks one request head. Returns 0 on success, 1 to close
// quietly, 2 to send `err` and close.
int readHead(Reader& r, Exchange& x, bool afterPost, HeadError& err) {
    if (afterPost) {
        // Old clients send a stray CRLF after a POST body.
        if (r.fill(1)) {
            r.fill(4);
            std::size_t n = 0;
            while (n < 4 && n < r.available() && (r.data()[n] == '\r' || r.data()[n] == '\n')) ++n;
            r.consume(n);
        }
    }
    std::size_t budget = kHeaderLimit;
    std::string line;
    int rc = r.line(line, budget);
    if (rc == 1 || rc == 2) return 1;
    if (rc == 3) {
        err.reply = fixedError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        err.delayClose = true;
        return 2;
    }
    std::vector<std::string> lines;
    for (;;) {
        std::string h;
        rc = r.line(h, budget);
        if (rc == 1 || rc == 2) return 1;
        if (rc == 3) {
            err.reply = fixedError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
            err.delayClose = true;
            return 2;
        }
        if (h.empty()) break;
        lines.push_back(std::move(h));
    }

    Request& req = x.req;
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        err.reply = badRequest();
        return 2;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string proto = line.substr(sp2 + 1);
    int major = 0, minor = 0;
    if (proto == "HTTP/1.1") {
        major = 1;
        minor = 1;
    } else if (proto == "HTTP/1.0") {
        major = 1;
        minor = 0;
    } else if (proto.size() == 8 && proto.rfind("HTTP/", 0) == 0 && proto[6] == '.' && std::isdigit(static_cast<unsigned char>(proto[5])) &&
               std::isdigit(static_cast<unsigned char>(proto[7]))) {
        major = proto[5] - '0';
        minor = proto[7] - '0';
    } else {
        err.reply = badRequest();
        return 2;
    }
    if (!isToken(req.method) || !parseTarget(req.method, req.target, req)) {
        err.reply = badRequest();
        return 2;
    }
    req.versionMinor = major == 1 ? minor : 1;

    int hostCount = 0;
    std::string contentLength;
    bool badName = false, badValue = false;
    for (auto& h : lines) {
        size_t colon = h.find(':');
        if (colon == std::string::npos) {
            err.reply = badRequest();
            return 2;
        }
        std::string name = h.substr(0, colon);
        std::string_view v(h);
        v.remove_prefix(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!isToken(name)) badName = true;
        if (!validHeaderValue(v)) badValue = true;
        if (iequals(name, "Host")) ++hostCount;
        if (iequals(name, "Content-Length")) {
            if (!contentLength.empty() && contentLength != v) {
                err.reply = badRequest();
                return 2;
            }
            contentLength = std::string(v);
            if (contentLength.empty()) {
                err.reply = badRequest();
                return 2;
            }
        }
        if (iequals(name, "Connection")) {
            if (!x.connectionHeader.empty()) x.connectionHeader += ",";
            x.connectionHeader += std::string(v);
        }
        req.headers.push_back(Header{std::move(name), std::string(v)});
    }
    if (hostCount > 1) {
        err.reply = badRequest();
        return 2;
    }
    if (!contentLength.empty()) {
        std::int64_t n = 0;
        for (char c : contentLength) {
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
                err.reply = badRequest();
                return 2;
            }
            n = n * 10 + (c - '0');
        }
        x.contentLength = n;
    }
    if (major == 1 && minor >= 1 && req.hasHeader("Transfer-Encoding")) {
        if (!iequals(req.header("Transfer-Encoding"), "chunked")) {
            err.reply = fixedError("501 Not Implemented", "Unsupported transfer encoding");
            return 2;
        }
        x.chunked = true;
    }
    bool h2Preface = major == 2 && minor == 0 && req.method == "PRI" && req.target == "*";
    if (major != 1 && !h2Preface) {
        err.reply = fixedError("505 HTTP Version Not Supported: unsupported protocol version",
                               "505 HTTP Version Not Supported: unsupported protocol version");
        return 2;
    }
    if (major == 1 && minor >= 1 && hostCount == 0 && req.method != "CONNECT") {
        err.reply = badRequest("missing required Host header");
        return 2;
    }
    if (hostCount == 1 && !validHost(req.header("Host"))) {
        err.reply = badRequest("malformed Host header");
        return 2;
    }
    if (badName) {
        err.reply = badRequest("invalid header name");
        return 2;
    }
    if (badValue) {
        err.reply = badRequest("invalid header value");
        return 2;
    }
    x.hasBody = x.chunked || x.contentLength > 0;
    if (!x.chunked && x.contentLength == 0) x.contentLength = 0;
    std::string_view expect = req.header("Expect");
    if (hasToken(expect, "100-continue")) {
        x.expectContinue = minor >= 1 && major == 1 && x.hasBody;
    } else if (!expect.empty()) {
        x.expectFailed = true;
    }
    return 0;
}

// The reply bytes: status line, headers the handler set (sorted), then the
// automatic ones, then the body unless the method is HEAD.
std::string renderHead(const Request& req, const Response& res, bool head, const std::string& connection) {
    int status = res.status();
    std::string out = req.versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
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
    out += "Date: " + dateNow() + "\r\n";
    bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
    if (bodyAllowed && res.findHeader("Content-Length") == nullptr) {
        if (!head || !res.body().empty()) out += "Content-Length: " + std::to_string(res.body().size()) + "\r\n";
    }
    if (bodyAllowed && res.findHeader("Content-Type") == nullptr && !res.body().empty())
        out += "Content-Type: " + std::string(detectContentType(res.body())) + "\r\n";
    if (!connection.empty() && res.findHeader("Connection") == nullptr) out += "Connection: " + connection + "\r\n";
    out += "\r\n";
    return out;
}

void delayedClose(Stream& s) {
    s.closeWrite();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void serveConnection(Stream& stream, const RouteTable& routes, const std::string& peer) {
    Reader reader(stream);
    bool afterPost = false;
    for (;;) {
        Exchange x;
        HeadError err;
        int rc = readHead(reader, x, afterPost, err);
        if (rc == 1) return;
        if (rc == 2) {
            stream.write(err.reply.data(), err.reply.size());
            if (err.delayClose) delayedClose(stream);
            return;
        }
        Request& req = x.req;
        req.remoteAddr = peer;
        afterPost = req.method == "POST";
        Body body(reader, stream, x.chunked, x.chunked ? -1 : x.contentLength, x.expectContinue);
        req.body = &body;

        const bool http10 = req.versionMinor == 0;
        bool keepAlive = http10 ? hasToken(x.connectionHeader, "keep-alive") : !hasToken(x.connectionHeader, "close");
        bool lingerClose = false;

        Response res;
        if (x.expectFailed) {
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
        if (x.hasBody && !body.done()) {
            if (x.expectContinue && !body.touched()) {
                keepAlive = false;
            } else if (body.broken()) {
                keepAlive = false;
            } else if (!x.chunked && body.remaining() >= kMaxPostHandlerReadBytes) {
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

        std::string connection;
        if (!keepAlive && !http10) connection = "close";
        if (keepAlive && http10) connection = "keep-alive";

        const bool head = req.method == "HEAD";
        std::string out = renderHead(req, res, head, connection);
        bool bodyAllowed = !(res.status() == 204 || res.status() == 304);
        bool ok;
        if (!head && bodyAllowed && res.body().size() <= 65536) {
            // Header and body in one write: separate small writes would wait
            // on delayed ACKs.
            out += res.body();
            ok = stream.write(out.data(), out.size());
        } else {
            ok = stream.write(out.data(), out.size());
            if (ok && !head && bodyAllowed) ok = stream.write(res.body().data(), res.body().size());
        }
        if (!ok) return;
        if (!keepAlive) {
            if (lingerClose) delayedClose(stream);
            else stream.closeWrite();
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// TLS.

struct PrefixedSocket {
    net::Handle s;
    std::string prefix;
    std::size_t pos = 0;
};

int prefixedRead(BIO* b, char* out, size_t n, size_t* got) {
    auto* p = static_cast<PrefixedSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (p->pos < p->prefix.size()) {
        size_t k = std::min(n, p->prefix.size() - p->pos);
        std::memcpy(out, p->prefix.data() + p->pos, k);
        p->pos += k;
        *got = k;
        return 1;
    }
    long r = net::recvSome(p->s, out, n);
    if (r <= 0) {
        *got = 0;
        return 0;
    }
    *got = static_cast<size_t>(r);
    return 1;
}

int prefixedWrite(BIO* b, const char* in, size_t n, size_t* done) {
    auto* p = static_cast<PrefixedSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!net::sendAll(p->s, in, n)) return 0;
    *done = n;
    return 1;
}

long prefixedCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* prefixedMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "prefixed socket");
        BIO_meth_set_read_ex(meth, prefixedRead);
        BIO_meth_set_write_ex(meth, prefixedWrite);
        BIO_meth_set_ctrl(meth, prefixedCtrl);
        BIO_meth_set_create(meth, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return meth;
    }();
    return m;
}

struct HelloInfo {
    std::vector<int> versions;  // what the client offered, in its order
};

int helloIndex() {
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

int clientHelloCallback(SSL* ssl, int*, void*) {
    auto* info = static_cast<HelloInfo*>(SSL_get_ex_data(ssl, helloIndex()));
    if (info == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) == 1 && len >= 1) {
        size_t n = ext[0];
        for (size_t i = 1; i + 1 < len && i < n + 1; i += 2) {
            int v = (ext[i] << 8) | ext[i + 1];
            if ((v & 0x0f0f) == 0x0a0a) continue;  // GREASE
            info->versions.push_back(v);
        }
    } else {
        // Without the extension the client speaks its legacy version and
        // every older one.
        int v = static_cast<int>(SSL_client_hello_get0_legacy_version(ssl));
        for (int k : {0x0304, 0x0303, 0x0302, 0x0301})
            if (k <= v) info->versions.push_back(k);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::string alertText(int alert) {
    switch (alert) {
        case 0: return "close notify";
        case 10: return "unexpected message";
        case 20: return "bad record MAC";
        case 22: return "record overflow";
        case 40: return "handshake failure";
        case 42: return "bad certificate";
        case 43: return "unsupported certificate";
        case 44: return "revoked certificate";
        case 45: return "expired certificate";
        case 46: return "unknown certificate";
        case 47: return "illegal parameter";
        case 48: return "unknown certificate authority";
        case 49: return "access denied";
        case 50: return "error decoding message";
        case 51: return "error decrypting message";
        case 70: return "protocol version not supported";
        case 71: return "insufficient security level";
        case 80: return "internal error";
        case 86: return "inappropriate fallback";
        case 90: return "user canceled";
        case 109: return "missing extension";
        case 110: return "unsupported extension";
        case 112: return "unrecognized name";
        case 116: return "no application protocol";
        default: return "alert(" + std::to_string(alert) + ")";
    }
}

std::string hexVersions(const std::vector<int>& v) {
    std::string out = "[";
    char buf[8];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%x", v[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out + "]";
}

void logHandshake(const std::string& peer, const std::string& cause) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    console::errorLine(std::string(stamp) + " http: TLS handshake error from " + peer + ": " + cause);
}

// Reads the first five bytes of the connection. Returns how many arrived.
std::size_t readPrefix(net::Handle s, std::string& out) {
    char buf[5];
    std::size_t got = 0;
    while (got < 5) {
        long r = net::recvSome(s, buf + got, 5 - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.assign(buf, got);
    return got;
}

void serveTls(net::Handle s, SSL_CTX* ctx, const RouteTable& routes, const std::string& peer) {
    std::string prefix;
    std::size_t got = readPrefix(s, prefix);
    if (got == 0) {
        logHandshake(peer, "EOF");
        return;
    }
    if (got < 5) {
        logHandshake(peer, "unexpected EOF");
        return;
    }
    auto b = [&](int i) { return static_cast<unsigned char>(prefix[i]); };
    if (b(0) == 0x80) {
        static const char alert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46};
        net::sendAll(s, alert, sizeof alert);
        logHandshake(peer, "tls: unsupported SSLv2 handshake received");
        return;
    }
    int version = (b(1) << 8) | b(2);
    if ((b(0) != 0x16 && b(0) != 0x15) || version >= 0x1000) {
        if (prefix == "GET /" || prefix == "HEAD " || prefix == "POST " || prefix == "PUT /" || prefix == "OPTIO") {
            static const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
            net::sendAll(s, reply, sizeof reply - 1);
            net::shutdownWrite(s);
            net::lingerRead(s, 64 * 1024, 500);
            logHandshake(peer, "client sent an HTTP request to an HTTPS server");
        } else {
            logHandshake(peer, "tls: first record does not look like a TLS handshake");
        }
        return;
    }

    PrefixedSocket ps{s, prefix, 0};
    BIO* bio = BIO_new(prefixedMethod());
    BIO_set_data(bio, &ps);
    SSL* ssl = SSL_new(ctx);
    HelloInfo hello;
    SSL_set_ex_data(ssl, helloIndex(), &hello);
    SSL_set_bio(ssl, bio, bio);
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r != 1) {
        int e = SSL_get_error(ssl, r);
        unsigned long code = ERR_peek_error();
        std::string cause;
        int reason = ERR_GET_REASON(code);
        if (code != 0 && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
            cause = "remote error: tls: " + alertText(reason - SSL_AD_REASON_OFFSET);
        } else if (code != 0 && (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_VERSION_TOO_LOW)) {
            cause = "tls: client offered only unsupported versions: " + hexVersions(hello.versions);
        } else if (code != 0 && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            cause = "unexpected EOF";
        } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || code == 0) {
            cause = "EOF";
        } else {
            const char* text = ERR_reason_error_string(code);
            cause = std::string("tls: ") + (text ? text : "handshake failure");
        }
        ERR_clear_error();
        logHandshake(peer, cause);
        SSL_free(ssl);
        return;
    }
    {
        TlsStream stream(ssl, s);
        serveConnection(stream, routes, peer);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener.

Listener::~Listener() { close(); }

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_.exchange(-1)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_.exchange(-1);
        port_ = o.port_;
    }
    return *this;
}

bool Listener::isOpen() const { return fd_ != -1; }

void Listener::close() {
    std::intptr_t fd = fd_.exchange(-1);
    if (fd == -1) return;
    net::shutdownBoth(fd);  // wakes a thread blocked in accept
    net::closeSocket(fd);
}

Result<std::unique_ptr<Listener>> Listener::open(int port) {
    net::startup();
    using R = Result<std::unique_ptr<Listener>>;
    auto configure = [](std::intptr_t fd) {
        int one = 1;
#ifdef _WIN32
        // Without it Windows lets a second program bind the same port.
        ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
        ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    };
#ifdef _WIN32
    constexpr int kStream = SOCK_STREAM;
#else
    // Children (the browser launcher) must not inherit the listening sockets:
    // they would keep the ports busy after the program ends.
    constexpr int kStream = SOCK_STREAM | SOCK_CLOEXEC;
#endif
    std::intptr_t fd = static_cast<std::intptr_t>(::socket(AF_INET6, kStream, IPPROTO_TCP));
    bool v6 = fd != -1
#ifdef _WIN32
              && static_cast<SOCKET>(fd) != INVALID_SOCKET
#endif
        ;
    if (v6) {
        configure(fd);
        int zero = 0;
        ::setsockopt(static_cast<decltype(::socket(0, 0, 0))>(fd), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                     sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<unsigned short>(port));
        if (::bind(static_cast<decltype(::socket(0, 0, 0))>(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::string why = net::lastErrorText();
            net::closeSocket(fd);
            return R::fail("listen tcp :" + std::to_string(port) + ": bind: " + why);
        }
    } else {
        // No IPv6 on this host: IPv4 only.
        fd = static_cast<std::intptr_t>(::socket(AF_INET, kStream, IPPROTO_TCP));
        if (fd == -1) return R::fail("listen tcp :" + std::to_string(port) + ": socket: " + net::lastErrorText());
        configure(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<unsigned short>(port));
        if (::bind(static_cast<decltype(::socket(0, 0, 0))>(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::string why = net::lastErrorText();
            net::closeSocket(fd);
            return R::fail("listen tcp :" + std::to_string(port) + ": bind: " + why);
        }
    }
    if (::listen(static_cast<decltype(::socket(0, 0, 0))>(fd), SOMAXCONN) != 0) {
        std::string why = net::lastErrorText();
        net::closeSocket(fd);
        return R::fail("listen tcp :" + std::to_string(port) + ": listen: " + why);
    }
    auto l = std::make_unique<Listener>();
    l->fd_ = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(static_cast<decltype(::socket(0, 0, 0))>(fd), reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) l->port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    else l->port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return R{std::move(l), Error()};
}

std::intptr_t Listener::accept(std::string& peer, std::string& local, std::string& error) {
    std::intptr_t fd = fd_;
    if (fd == -1) {
        error = "use of closed network connection";
        return -1;
    }
#ifdef _WIN32
    auto c = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
#else
    auto c = ::accept4(static_cast<int>(fd), nullptr, nullptr, SOCK_CLOEXEC);
#endif
#ifdef _WIN32
    if (c == INVALID_SOCKET) {
#else
    if (c < 0) {
#endif
        error = net::lastErrorText();
        return -1;
    }
    auto h = static_cast<std::intptr_t>(c);
    peer = net::peerAddress(h);
    local = net::localAddress(h);
    return h;
}

// ---------------------------------------------------------------------------
// Serving.

Error serve(Listener& listener, const RouteTable& routes, std::shared_ptr<TlsContext> tls) {
    int backoffMs = 5;
    for (;;) {
        std::string peer, local, error;
        std::intptr_t c = listener.accept(peer, local, error);
        if (c == -1) {
            if (!listener.isOpen()) return Error();  // closed on purpose
            if (net::lastErrorIsTemporary()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
                backoffMs = std::min(backoffMs * 2, 1000);
                continue;
            }
            return Error("accept tcp: " + error);
        }
        backoffMs = 5;
        net::setNoDelay(c);
        try {
            std::thread([c, &routes, tls, peer] {
                if (tls) {
                    serveTls(c, static_cast<SSL_CTX*>(tls->native()), routes, peer);
                } else {
                    PlainStream stream(c);
                    serveConnection(stream, routes, peer);
                }
                net::closeSocket(c);
            }).detach();
        } catch (...) {
            net::closeSocket(c);
        }
    }
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& certFile, const std::string& keyFile) {
    using R = Result<std::shared_ptr<TlsContext>>;
    auto opensslError = [](const std::string& what) {
        unsigned long code = ERR_get_error();
        const char* text = code ? ERR_reason_error_string(code) : nullptr;
        ERR_clear_error();
        return what + (text ? std::string(": ") + text : std::string());
    };
    for (const auto& f : {certFile, keyFile}) {
        FILE* fp = std::fopen(f.c_str(), "rb");
        if (!fp) return R::fail("open " + f + ": " + std::strerror(errno));
        std::fclose(fp);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return R::fail(opensslError("tls: cannot create context"));
    auto ptr = std::make_shared<TlsContext>();
    ptr->ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_client_hello_cb(ctx, clientHelloCallback, nullptr);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        return R::fail(opensslError("tls: failed to load certificate chain from " + certFile));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return R::fail(opensslError("tls: failed to load private key from " + keyFile));
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return R::fail("tls: private key does not match public key");
    }
    return R{ptr, Error()};
}

}  // namespace lq::http
