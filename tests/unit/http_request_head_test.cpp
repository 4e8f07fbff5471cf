// Request heads straight through their parser: where a head ends while its
// bytes arrive, and what a complete head says or why it is refused. The
// whole-server tests show the same replies on the wire; here every rule and
// limit has a row of its own.
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lq::http;

namespace {

// `fields` header lines of `valueSize` bytes after the request line.
std::string headWith(std::size_t fields, std::size_t valueSize = 1) {
    std::string h = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < fields; ++i) h += "X" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return h;
}

// A head whose closing LF is byte number `size`: one header line padded to fit.
std::string headOfSize(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nPad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

const char* name(HeadEnd e) {
    switch (e) {
        case HeadEnd::Found: return "Found";
        case HeadEnd::NeedMore: return "NeedMore";
        case HeadEnd::TooLarge: return "TooLarge";
        case HeadEnd::TooManyFields: return "TooManyFields";
    }
    return "?";
}

// Feeds `bytes` to a new scanner `step` bytes at a time, each call with all
// bytes so far, as the connection does; stops at the first answer that is
// not NeedMore.
HeadEnd scanInSteps(const std::string& bytes, std::size_t step, std::size_t& length) {
    HeadScanner s;
    HeadEnd e = HeadEnd::NeedMore;
    for (std::size_t have = std::min(step, bytes.size());; have = std::min(have + step, bytes.size())) {
        e = s.scan(std::string_view(bytes).substr(0, have));
        if (e != HeadEnd::NeedMore || have == bytes.size()) break;
    }
    length = s.length();
    return e;
}

TEST(HeadScanner, FindsTheEndWhateverTheBytesArriveIn) {
    const std::string simple = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        HeadEnd end;
        std::size_t length;  // when Found
    } cases[] = {
        {"CRLF lines", simple, HeadEnd::Found, simple.size()},
        {"a body behind the head is not part of it", simple + "body\r\n\r\n", HeadEnd::Found, simple.size()},
        {"bare LF lines", "GET / HTTP/1.1\nHost: x\n\n", HeadEnd::Found, 24},
        {"no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", HeadEnd::NeedMore, 0},
        {"half a line end", "GET / HTTP/1.1\r\nHost: x\r\n\r", HeadEnd::NeedMore, 0},
        // An empty first line is the (malformed) request line, not the end.
        {"empty request line", "\r\n\r\n", HeadEnd::Found, 4},
        {"empty request line alone", "\r\n", HeadEnd::NeedMore, 0},
        {"a hundred fields", headWith(100) + "\r\n", HeadEnd::Found, headWith(100).size() + 2},
        // Refused as soon as the line beyond the cap is complete, before any end.
        {"a hundred and one fields", headWith(101), HeadEnd::TooManyFields, 0},
        {"exactly the size limit", headOfSize(kHeadLimit), HeadEnd::Found, kHeadLimit},
        {"one byte over the size limit", headOfSize(kHeadLimit + 1), HeadEnd::TooLarge, 0},
        {"no line end within the limit", std::string(kHeadLimit, 'a'), HeadEnd::TooLarge, 0},
        {"no line end yet, one byte short of the limit", std::string(kHeadLimit - 1, 'a'), HeadEnd::NeedMore, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Byte by byte, in odd pieces, in network-sized reads and at once.
        const bool big = c.bytes.size() > 100000;
        for (std::size_t step :
             {big ? std::size_t{997} : std::size_t{1}, std::size_t{7919}, std::size_t{65536}, c.bytes.size()}) {
            std::size_t length = 0;
            HeadEnd got = scanInSteps(c.bytes, step, length);
            EXPECT_STREQ(name(got), name(c.end)) << "in steps of " << step;
            if (c.end == HeadEnd::Found) {
                EXPECT_EQ(length, c.length) << "in steps of " << step;
            }
        }
    }
}

// A parsed head with the text its header views point into.
struct Parsed {
    explicit Parsed(std::string text) : head(std::move(text)) { reply = parseRequestHead(head, req, framing); }
    Parsed(const Parsed&) = delete;
    std::string head;
    std::string reply;  // empty when the head is taken
    Request req;
    RequestFraming framing;
};

TEST(ParseRequestHead, TheRequestLineAndTarget) {
    struct Case {
        std::string head;
        std::string method, rawPath, path, rawQuery;
        int versionMinor;
    } cases[] = {
        {"GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a%20b/c", "/a b/c", "x=1&y", 1},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", 0},                 // 1.0 needs no Host
        {"get /x? HTTP/1.1\r\nHost: x\r\n\r\n", "get", "/x", "/x", "", 1},  // any token is a method
        {"GET http://h:1/p/q?r HTTP/1.1\r\nHost: y\r\n\r\n", "GET", "/p/q", "/p/q", "r", 1},
        {"GET http://h HTTP/1.1\r\nHost: y\r\n\r\n", "GET", "/", "/", "", 1},
        {"GET http://h?r HTTP/1.1\r\nHost: y\r\n\r\n", "GET", "/", "/", "r", 1},
        {"GET svn+ssh:/p HTTP/1.1\r\nHost: y\r\n\r\n", "GET", "/p", "/p", "", 1},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", "", "", 1},
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT", "", "", "", 1},  // authority form, no Host needed
        {"GET / HTTP/1.9\r\nHost: x\r\n\r\n", "GET", "/", "/", "", 9},
        // The HTTP/2 preface passes here; the connection refuses it after.
        {"PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "", "", 1},
        {"GET / HTTP/1.1\nHost: x\n\n", "GET", "/", "/", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Parsed p(c.head);
        ASSERT_EQ(p.reply, "");
        EXPECT_EQ(p.req.method, c.method);
        EXPECT_EQ(p.req.rawPath, c.rawPath);
        EXPECT_EQ(p.req.path, c.path);
        EXPECT_EQ(p.req.rawQuery, c.rawQuery);
        EXPECT_EQ(p.req.versionMinor, c.versionMinor);
    }
}

TEST(ParseRequestHead, HeadersAndFraming) {
    struct Case {
        const char* what;
        std::string fields;  // after "POST / HTTP/1.1\r\nHost: x\r\n"
        std::string connection;
        bool hasBody, chunked;
        std::int64_t contentLength;
        bool expectContinue, expectFailed;
    } cases[] = {
        {"no body", "", "", false, false, 0, false, false},
        {"a length", "Content-Length: 5\r\n", "", true, false, 5, false, false},
        {"a zero length", "Content-Length: 0\r\n", "", false, false, 0, false, false},
        {"the same length twice", "Content-Length: 5\r\ncontent-length:5\r\n", "", true, false, 5, false, false},
        {"a large length", "Content-Length: 9223372036854775799\r\n", "", true, false, 9223372036854775799, false,
         false},
        {"chunked", "Transfer-Encoding: Chunked\r\n", "", true, true, 0, false, false},
        // A length beside chunked framing may be read otherwise by a proxy on
        // the way: chunked is read, and the connection closes after the reply.
        {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "close", true, true, 3, false,
         false},
        {"Connection values joined", "Connection: keep-alive\r\nX: 1\r\nconnection:  Upgrade \r\n",
         "keep-alive,Upgrade", false, false, 0, false, false},
        {"100-continue with a body", "Content-Length: 3\r\nExpect: 100-Continue\r\n", "", true, false, 3, true, false},
        {"100-continue without a body", "Expect: 100-continue\r\n", "", false, false, 0, false, false},
        {"another expectation", "Content-Length: 3\r\nExpect: something\r\n", "", true, false, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p("POST / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
        ASSERT_EQ(p.reply, "");
        EXPECT_EQ(p.framing.connection, c.connection);
        EXPECT_EQ(p.framing.hasBody, c.hasBody);
        EXPECT_EQ(p.framing.chunked, c.chunked);
        EXPECT_EQ(p.framing.contentLength, c.contentLength);
        EXPECT_EQ(p.framing.expectContinue, c.expectContinue);
        EXPECT_EQ(p.framing.expectFailed, c.expectFailed);
    }

    // Values are trimmed, names and values kept as sent; bytes from 0x80 and
    // tabs inside are allowed.
    Parsed p("GET / HTTP/1.1\r\nHost:  [::1]:8765 \r\nX-Name:\t caf\xC3\xA9\tau lait \t\r\n\r\n");
    ASSERT_EQ(p.reply, "");
    ASSERT_EQ(p.req.headers.size(), 2u);
    EXPECT_EQ(p.req.headers[0].name, "Host");
    EXPECT_EQ(p.req.headers[0].value, "[::1]:8765");
    EXPECT_EQ(p.req.header("x-name"), "caf\xC3\xA9\tau lait");

    // HTTP/1.0 has no chunked framing and no 100-continue.
    Parsed old("POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_EQ(old.reply, "");
    EXPECT_FALSE(old.framing.chunked);
    EXPECT_FALSE(old.framing.expectContinue);
    EXPECT_EQ(old.framing.contentLength, 2);
}

TEST(ParseRequestHead, MalformedHeadsGetTheirFixedReply) {
    const std::string bad = fixedError("400 Bad Request", "400 Bad Request");
    auto why = [](const std::string& what) {
        return fixedError("400 Bad Request: " + what, "400 Bad Request: " + what);
    };
    const std::string version = fixedError("505 HTTP Version Not Supported: unsupported protocol version",
                                           "505 HTTP Version Not Supported: unsupported protocol version");
    struct Case {
        std::string head, reply;
    } cases[] = {
        // The request line.
        {"\r\n\r\n", bad},
        {"GET /\r\n\r\n", bad},
        {"GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", bad},
        {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {" / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET / http/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", bad},
        {"GET / HTTP/10.1\r\nHost: x\r\n\r\n", bad},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", version},
        {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", version},
        // The target.
        {"GET foo HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET :foo HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET 1ttp://h/ HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        {"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", bad},
        // Header lines.
        {"GET / HTTP/1.1\r\nHost: x\r\nNo colon\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", why("invalid header name")},
        {"GET / HTTP/1.1\r\nHost: x\r\n: empty name\r\n\r\n", why("invalid header name")},
        {"GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\n\r\n", why("invalid header value")},
        {"GET / HTTP/1.1\r\nHost: x\r\nA: a\x7f"
         "b\r\n\r\n",
         why("invalid header value")},
        {"GET / HTTP/1.1\r\nHost: x\r\nA: a\rb\r\n\r\n", why("invalid header value")},
        // Host.
        {"GET / HTTP/1.1\r\n\r\n", why("missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", why("malformed Host header")},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", why("malformed Host header")},
        // Framing.
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", bad},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         fixedError("501 Not Implemented", "Unsupported transfer encoding")},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         fixedError("501 Not Implemented", "Unsupported transfer encoding")},
    };
    for (const auto& c : cases) {
        Parsed p(c.head);
        EXPECT_EQ(p.reply, c.reply) << testing::PrintToString(c.head);
    }
}

TEST(HasToken, ListsAreCommaSeparatedAndCaseBlind) {
    struct Case {
        const char* list;
        bool has;
    } cases[] = {
        {"close", true}, {"keep-alive, CLOSE", true}, {" close ,x", true},   {"a,,close", true},
        {"", false},     {"closed", false},           {"keep-alive", false}, {"clo se", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasToken(c.list, "close"), c.has) << c.list;
}

}  // namespace
