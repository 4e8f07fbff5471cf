// The HTTP layer end to end: a real server on a free port, raw bytes in and out.
//
// The server tests drive it through POSIX sockets and are built on Linux
// only; on Windows the same server code is covered by the smoke test of the
// real program. Path cleaning and dates are checked on both.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "http/file_responder.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/server.h"

using namespace lq;
using namespace lq::http;

namespace {

#ifndef _WIN32
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><p>hi</p>\n"},
    {"app.js", "console.log(\"app\");\n"},
};

std::string kVendorBody(1000, 'w');

class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd_); }
    void send(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Everything until the server closes.
    std::string readAll() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // One reply framed by its Content-Length (or none for bodiless replies).
    std::string readReply(bool head = false) {
        while (buf_.find("\r\n\r\n") == std::string::npos && more()) {
        }
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) return std::exchange(buf_, {});
        std::string headPart = buf_.substr(0, end + 4);
        size_t len = 0;
        std::smatch m;
        static const std::regex cl("\r\nContent-Length: (\\d+)\r\n");
        if (!head && std::regex_search(headPart, m, cl)) len = std::stoul(m[1]);
        while (buf_.size() < end + 4 + len && more()) {
        }
        std::string reply = buf_.substr(0, end + 4 + len);
        buf_.erase(0, reply.size());
        return reply;
    }
    bool closedByPeer() {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0;
    }

private:
    bool more() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buf_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_;
    std::string buf_;
};

std::string noDate(std::string s) {
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(s, date, "Date: <date>\r\n");
}

class HttpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() / ("lq-http-test-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        vendorFile_ = new std::filesystem::path(*dir_ / "vision_wasm_internal.wasm");
        std::ofstream(*vendorFile_, std::ios::binary) << kVendorBody;
        // Tue, 02 Jan 2024 03:04:05.678 GMT
        timespec times[2] = {{1704164645, 678000000}, {1704164645, 678000000}};
        ::utimensat(AT_FDCWD, vendorFile_->c_str(), times, 0);

        routes_ = new RouteTable{
            {"/", Match::CatchAll, [](Request& q, Response& r) { serveEmbeddedFolder(q, r, kFiles, 2); }},
            {"/vendor/", Match::Prefix,
             [](Request& q, Response& r) {
                 if (q.path != "/vendor/wasm/vision_wasm_internal.wasm") {
                     writeTextError(r, 404, "404 page not found");
                     return;
                 }
                 r.setHeader("Content-Type", "application/wasm");
                 serveDiskFile(q, r, *vendorFile_);
             }},
            {"/frame/status", Match::Exact,
             [](Request&, Response& r) { writeJSON(r, json::sortedObject({{"seq", 0}, {"fps", 0}, {"ageMs", -1}})); }},
            {"/health", Match::Exact, [](Request&, Response& r) { r.write("OK"); }},
            {"/signal/offer", Match::Exact, [](Request& q, Response& r) { checkMethod(q, r, {"GET", "POST"}); }},
            // Reads at most 10 bytes, or nothing with ?skip.
            {"/read", Match::Exact,
             [](Request& q, Response& r) {
                 if (!q.rawQuery.empty()) {
                     writeTextError(r, 415, "jpeg required");
                     return;
                 }
                 auto b = q.readBody(1 << 20);
                 r.write(b.ok ? "read " + std::to_string(b.data.size()) : "error");
             }},
            {"/big", Match::Exact, [](Request&, Response& r) { r.write(std::string(5000, 'b')); }},
        };
        // The connection layer is under test here, not who may reach a route.
        for (auto& r : *routes_) r.access = kOpen;
        auto l = Listener::open(0);
        ASSERT_FALSE(l.error) << l.error.message();
        listener_ = l.value.release();
        port_ = listener_->port();
        std::thread([] { serve(*listener_, *routes_, nullptr); }).detach();
    }

    static std::string ex(const std::string& request) {
        Client c(port_);
        c.send(request);
        return noDate(c.readAll());
    }

    static inline std::filesystem::path* dir_;
    static inline std::filesystem::path* vendorFile_;
    static inline RouteTable* routes_;
    static inline Listener* listener_;
    static inline int port_;
};

const std::string kLM = "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n";
const std::string kWasm = "GET /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
#endif  // _WIN32

}  // namespace

TEST(PathCleaning, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/frame//status", "/frame/status"}, {"/frame/./status", "/frame/status"}, {"/frame/../frame/status", "/frame/status"},
        {"/frame//status/", "/frame/status/"}, {"//", "/"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/a/.", "/a"},
        {"/./", "/"}, {"/..", "/"}, {"/../x", "/x"}, {"", "/"}, {"a/b", "/a/b"}, {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(cleanPath("/a/b/", false), "/a/b");
}

TEST(HttpDate, ParsesTheThreeFormsAndFormatsIMF) {
    const std::int64_t t = 1704164645;
    EXPECT_EQ(parseHTTPDate("Tue, 02 Jan 2024 03:04:05 GMT"), t);
    EXPECT_EQ(parseHTTPDate("tue, 02 jan 2024 03:04:05 GMT"), t);
    EXPECT_EQ(parseHTTPDate("Tuesday, 02-Jan-24 03:04:05 GMT"), t);
    EXPECT_EQ(parseHTTPDate("Tue Jan  2 03:04:05 2024"), t);
    EXPECT_EQ(parseHTTPDate("Tue, 02 Jan 2024 03:04:05 UTC"), std::nullopt);
    EXPECT_EQ(parseHTTPDate("garbage"), std::nullopt);
    EXPECT_EQ(formatHTTPDate(t), "Tue, 02 Jan 2024 03:04:05 GMT");
}

#ifndef _WIN32

TEST_F(HttpServer, RedirectsBeforeRouting) {
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"GET /frame//status?a=1&b=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /frame/status?a=1&b=2\r\n"
         "Date: <date>\r\nContent-Length: 60\r\nConnection: close\r\n\r\n<a href=\"/frame/status?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
        {"HEAD /frame//status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /frame/status\r\nDate: <date>\r\n"
         "Connection: close\r\n\r\n"},
        {"POST /frame//status?q HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /frame/status?q\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"GET //vendor?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /vendor/?x=1\r\nDate: <date>\r\n"
         "Content-Length: 47\r\nConnection: close\r\n\r\n<a href=\"/vendor/?x=1\">Moved Permanently</a>.\n\n"},
        {"POST /vendor HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /vendor/\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"GET /caf\xC3\xA9//x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /caf%C3%A9/x\r\nDate: <date>\r\n"
         "Content-Length: 47\r\nConnection: close\r\n\r\n<a href=\"/caf%C3%A9/x\">Moved Permanently</a>.\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ex(c.request), c.reply) << c.request;
}

TEST_F(HttpServer, RoutesOnTheRawPathSegmentBySegment) {
    auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
    EXPECT_EQ(body(ex("GET /%66rame/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "{\"ageMs\":-1,\"fps\":0,\"seq\":0}\n");
    // An encoded slash is no separator: the catch-all takes it, and no file has that name.
    EXPECT_EQ(body(ex("GET /frame%2Fstatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "404 page not found\n");
    EXPECT_EQ(body(ex("GET /frame/status/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "404 page not found\n");
    EXPECT_EQ(body(ex("GET /vendor%2Fwasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "404 page not found\n");
    EXPECT_EQ(body(ex("GET /vendor/wasm%2Fvision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), kVendorBody);
    EXPECT_EQ(body(ex("GET /app%2Ejs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "console.log(\"app\");\n");
    EXPECT_EQ(body(ex("GET http://other/frame/status HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n")),
              "{\"ageMs\":-1,\"fps\":0,\"seq\":0}\n");
}

TEST_F(HttpServer, EmbeddedFolder) {
    const std::string end = "Connection: close\r\n\r\n";
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"GET /app.js HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 20\r\nContent-Type: text/javascript; charset=utf-8\r\n"
         "Date: <date>\r\n" + end + "console.log(\"app\");\n"},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 25\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n" + end},
        {"GET /index.html?a=1 HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./?a=1\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        {"GET /nope/index.html HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        {"GET /app.js/?v=2 HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ../app.js?v=2\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        {"GET /static/app.js HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: <date>\r\n"
         "Content-Length: 19\r\n" + end + "404 page not found\n"},
        {"GET /app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n" + end, "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n" + end},
        {"GET /app.js HTTP/1.1\r\nHost: x\r\nIf-Match: \"a\"\r\n" + end,
         "HTTP/1.1 412 Precondition Failed\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        // Embedded files have no time stamp, so If-Range never matches.
        {"GET /app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nIf-Range: Tue, 02 Jan 2024 03:04:05 GMT\r\n" + end,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 20\r\nContent-Type: text/javascript; charset=utf-8\r\n"
         "Date: <date>\r\n" + end + "console.log(\"app\");\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ex(c.request), c.reply) << c.request;
}

TEST_F(HttpServer, ByteRanges) {
    const std::string pre = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n";
    const std::string ctype = "Content-Type: application/wasm\r\n";
    auto ranged = [&](const std::string& range) { return ex(kWasm + "Range: " + range + "\r\n\r\n"); };
    auto single = [&](int start, int len) {
        return pre + "Content-Length: " + std::to_string(len) + "\r\nContent-Range: bytes " + std::to_string(start) + "-" +
               std::to_string(start + len - 1) + "/1000\r\n" + ctype + kLM + "Date: <date>\r\nConnection: close\r\n\r\n" +
               kVendorBody.substr(static_cast<size_t>(start), static_cast<size_t>(len));
    };
    EXPECT_EQ(ranged("bytes=0-9"), single(0, 10));
    EXPECT_EQ(ranged("bytes=-5"), single(995, 5));
    EXPECT_EQ(ranged("bytes=995-"), single(995, 5));
    EXPECT_EQ(ranged("bytes=0-99999999999"), single(0, 1000));
    EXPECT_EQ(ranged("bytes=1000-,2-3"), single(2, 2));
    EXPECT_EQ(ranged(" bytes=+1-+2 "), single(1, 2));
    EXPECT_EQ(ranged("bytes=-0"), pre + "Content-Length: 0\r\nContent-Range: bytes 1000-999/1000\r\n" + ctype + kLM +
                                      "Date: <date>\r\nConnection: close\r\n\r\n");

    const std::string full = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n" + ctype + kLM +
                             "Date: <date>\r\nConnection: close\r\n\r\n" + kVendorBody;
    EXPECT_EQ(ranged("bytes=0-,0-"), full);  // more bytes than the file: ignored
    EXPECT_EQ(ranged("bytes="), full);
    EXPECT_EQ(ranged("bytes=,"), full);

    const std::string overlap =
        "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 33\r\nConnection: close\r\n\r\n"
        "invalid range: failed to overlap\n";
    EXPECT_EQ(ranged("bytes=1000-"), overlap);
    const std::string invalid =
        "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 14\r\nConnection: close\r\n\r\ninvalid range\n";
    for (const char* bad : {"Bytes=0-1", "bytes=abc", "bytes=5-2", "bytes=0-1-2", "bytes=7", "bytes=--1", "bytes=99999999999999999999-"})
        EXPECT_EQ(ranged(bad), invalid) << bad;
}

TEST_F(HttpServer, MultipartRanges) {
    std::string reply = ex(kWasm + "Range: bytes=0-0,-1, 0-0\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex("Content-Type: multipart/byteranges; boundary=([0-9a-f]{60})\r\n")));
    std::string b = m[1];
    std::string body = "--" + b + "\r\nContent-Range: bytes 0-0/1000\r\nContent-Type: application/wasm\r\n\r\nw\r\n--" + b +
                       "\r\nContent-Range: bytes 999-999/1000\r\nContent-Type: application/wasm\r\n\r\nw\r\n--" + b +
                       "\r\nContent-Range: bytes 0-0/1000\r\nContent-Type: application/wasm\r\n\r\nw\r\n--" + b + "--\r\n";
    EXPECT_EQ(reply, "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nContent-Type: multipart/byteranges; boundary=" + b + "\r\n" + kLM +
                         "Date: <date>\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(HttpServer, ConditionalRequestsOnAFileWithATimeStamp) {
    struct Case {
        std::string method, headers;
        int status;
    } cases[] = {
        {"GET", "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n", 304},
        {"GET", "If-Modified-Since: Tue, 02 Jan 2024 03:04:04 GMT\r\n", 200},
        {"GET", "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 UTC\r\n", 200},
        {"GET", "If-Modified-Since: garbage\r\n", 200},
        {"GET", "If-Unmodified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n", 200},
        {"GET", "If-Unmodified-Since: Tue, 02 Jan 2024 03:04:04 GMT\r\n", 412},
        {"GET", "If-Match: *\r\n", 200},
        {"GET", "If-Match: \"x\"\r\n", 412},
        {"GET", "If-None-Match: *\r\n", 304},
        {"POST", "If-None-Match: *\r\n", 412},
        {"GET", "If-None-Match: \"x\"\r\nIf-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n", 200},
        {"GET", "If-Match: *\r\nIf-Unmodified-Since: Tue, 02 Jan 2024 03:04:04 GMT\r\n", 200},
        {"POST", "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n", 200},
        {"GET", "If-Range: Tue, 02 Jan 2024 03:04:05 GMT\r\nRange: bytes=0-1\r\n", 206},
        {"GET", "If-Range: Tue, 02 Jan 2024 03:04:06 GMT\r\nRange: bytes=0-1\r\n", 200},
        {"GET", "If-Range: \"x\"\r\nRange: bytes=0-1\r\n", 200},
        {"POST", "Range: bytes=0-3\r\n", 206},
    };
    for (const auto& c : cases) {
        std::string reply = ex(c.method + " /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                               (c.method == "POST" ? "Content-Length: 0\r\n" : "") + c.headers + "\r\n");
        EXPECT_EQ(reply.substr(9, 3), std::to_string(c.status)) << c.method << " " << c.headers;
    }
    EXPECT_EQ(ex(kWasm + "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\n"),
              "HTTP/1.1 304 Not Modified\r\n" + kLM + "Date: <date>\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ex("POST /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n"
                 "If-None-Match: *\r\n\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nContent-Type: application/wasm\r\n" + kLM +
                  "Date: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpServer, MalformedRequestsGetFixedReplies) {
    auto fixed = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string bad = fixed("400 Bad Request", "400 Bad Request");
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"GET /\r\n\r\n", bad},
        {"GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", bad},
        {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET foo HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", bad},
        {"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\n\r\n", fixed("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", fixed("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {"GET / HTTP/1.1\r\nHost: x\r\nBad Header: 1\r\n\r\n", fixed("400 Bad Request: invalid header name", "400 Bad Request: invalid header name")},
        {"GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\n\r\n", fixed("400 Bad Request: invalid header value", "400 Bad Request: invalid header value")},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", fixed("505 HTTP Version Not Supported: unsupported protocol version",
                                                     "505 HTTP Version Not Supported: unsupported protocol version")},
        {"POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", fixed("501 Not Implemented", "Unsupported transfer encoding")},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"PRI * HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"CONNECT host:443 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: <date>\r\n"
         "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"},
        {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: foo\r\n\r\nabc",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ex(c.request), c.reply) << c.request;
}

TEST_F(HttpServer, HeaderBlockLimit) {
    // "GET / HTTP/1.1\r\nHost: x\r\nX: " + filler + "\r\n\r\n" is exactly the limit.
    const size_t limit = 1048576 + 4096;
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX: ";
    std::string filler(limit - start.size() - 4, 'a');
    std::string ok = ex(start + filler + "\r\n\r\n");
    EXPECT_EQ(ok.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(ex(start + filler + "a\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "431 Request Header Fields Too Large");
}

TEST_F(HttpServer, HealthSniffingAndHead) {
    EXPECT_EQ(ex("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nOK");
    EXPECT_EQ(ex("HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ex("PUT /signal/offer HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ex("HEAD /signal/offer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpServer, KeepAliveAndHttp10) {
    Client c(port_);
    // Pipelined requests are answered in order on one connection.
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /frame/status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(noDate(c.readReply()), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOK");
    EXPECT_NE(c.readReply().find("{\"ageMs\":-1"), std::string::npos);

    EXPECT_EQ(ex("GET /health HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOK");
    Client k(port_);
    k.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(noDate(k.readReply()),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nOK");
    k.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n");
    EXPECT_NE(k.readReply().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(k.closedByPeer());
}

TEST_F(HttpServer, RequestBodies) {
    auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
    // Chunked, with extensions and trailers.
    EXPECT_EQ(body(ex("POST /read HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                      "3;x=1\r\nabc\r\n4\r\ndefg\r\n0\r\nT: 1\r\n\r\n")),
              "read 7");
    EXPECT_EQ(body(ex("POST /read HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")), "error");

    // Expect: 100-continue is answered when the handler reads.
    Client c(port_);
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    EXPECT_EQ(body(c.readReply()), "read 3");
    // ...and when it replies without reading, the connection closes instead.
    Client d(port_);
    d.send("POST /read?skip HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    std::string r = d.readReply();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 415");
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(d.closedByPeer());
}

TEST_F(HttpServer, UnreadBodyIsDrainedOrTheConnectionCloses) {
    struct Case {
        size_t size;
        bool kept;
    } cases[] = {{200000, true}, {262143, true}, {262144, false}};
    for (const auto& c : cases) {
        Client k(port_);
        k.send("POST /read?skip HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'x'));
        std::string r = k.readReply();
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 415") << c.size;
        EXPECT_EQ(r.find("Connection: close") == std::string::npos, c.kept) << c.size;
        if (c.kept) {
            k.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(k.readReply().substr(0, 15), "HTTP/1.1 200 OK") << c.size;
        } else {
            EXPECT_EQ(k.readAll().size(), 0u);
        }
    }
}

#endif  // _WIN32
