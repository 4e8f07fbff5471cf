// The file responder through a real server: the embedded folder, byte
// ranges (single and multipart) and conditional requests, raw bytes in and
// out.
#include "http_test_server.h"

#ifndef _WIN32

// Sends hand-written HTTP requests to a running server and compares the replies byte for byte, so
// header order and line ends count as much as status and body. The tests go from files without a
// time stamp to a 1000-byte file that has one, first with single ranges, then multipart, then
// conditional headers. Expected texts carry <date> in place of the Date value, so the comparisons
// rely on ex returning replies in that form. Tests share the fixture's constants but keep no state
// between requests, and every request here asks for the connection to close.
TEST_F(HttpServer, EmbeddedFolder) {
    // Closes both requests and replies: the last header line plus the empty line that ends the
    // head. Anything appended after it in a reply is body, which is why the HEAD row stops here
    // although its Content-Length is 25.
    const std::string end = "Connection: close\r\n\r\n";
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"GET /app.js HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 20\r\nContent-Type: text/javascript; charset=utf-8\r\n"
         "Date: <date>\r\n" +
             end + "console.log(\"app\");\n"},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 25\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n" +
             end},
        {"GET /index.html?a=1 HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./?a=1\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        // A query copied into Location is escaped like a path: "./?\\" could
        // otherwise lead a browser to another host.
        {"GET /index.html?a\\b HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./?a%5Cb\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        {"GET /nope/index.html HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        {"GET /app.js/?v=2 HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ../app.js?v=2\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        {"GET /static/app.js HTTP/1.1\r\nHost: x\r\n" + end,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: <date>\r\n"
         "Content-Length: 19\r\n" +
             end + "404 page not found\n"},
        {"GET /app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n" + end,
         "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n" + end},
        {"GET /app.js HTTP/1.1\r\nHost: x\r\nIf-Match: \"a\"\r\n" + end,
         "HTTP/1.1 412 Precondition Failed\r\nDate: <date>\r\nContent-Length: 0\r\n" + end},
        // Embedded files have no time stamp, so If-Range never matches.
        {"GET /app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nIf-Range: Tue, 02 Jan 2024 03:04:05 GMT\r\n" + end,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 20\r\nContent-Type: text/javascript; charset=utf-8\r\n"
         "Date: <date>\r\n" +
             end + "console.log(\"app\");\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ex(c.request), c.reply) << c.request;
}

TEST_F(HttpServer, ByteRanges) {
    const std::string pre = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n";
    const std::string ctype = "Content-Type: application/wasm\r\n";
    // The Range line is appended straight to kWasm, so that constant has to stop after a complete
    // header line, without the empty line that ends the head.
    auto ranged = [&](const std::string& range) { return ex(kWasm + "Range: " + range + "\r\n\r\n"); };
    // Content-Range names the last byte inclusively, hence the minus one: single(995, 5) expects
    // "bytes 995-999/1000" and the final five bytes of the body.
    auto single = [&](int start, int len) {
        return pre + "Content-Length: " + std::to_string(len) + "\r\nContent-Range: bytes " + std::to_string(start) +
               "-" + std::to_string(start + len - 1) + "/1000\r\n" + ctype + kLM +
               "Date: <date>\r\nConnection: close\r\n\r\n" +
               kVendorBody.substr(static_cast<size_t>(start), static_cast<size_t>(len));
    };
    EXPECT_EQ(ranged("bytes=0-9"), single(0, 10));
    EXPECT_EQ(ranged("bytes=-5"), single(995, 5));
    EXPECT_EQ(ranged("bytes=995-"), single(995, 5));
    // An end past the file is clipped to byte 999. The reply stays a 206 even though it carries
    // the whole file.
    EXPECT_EQ(ranged("bytes=0-99999999999"), single(0, 1000));
    // A range starting at or past the end is dropped while another one fits. The single survivor
    // is answered as a plain 206, not as multipart.
    EXPECT_EQ(ranged("bytes=1000-,2-3"), single(2, 2));
    // Blanks around the value and a plus sign before a number are accepted, so this reads as bytes
    // 1 to 2, two bytes long.
    EXPECT_EQ(ranged(" bytes=+1-+2 "), single(1, 2));
    // A suffix of zero bytes is satisfiable but empty: it starts at 1000 with length 0, so the
    // inclusive end comes out as 999, one below the start.
    EXPECT_EQ(ranged("bytes=-0"), pre + "Content-Length: 0\r\nContent-Range: bytes 1000-999/1000\r\n" + ctype + kLM +
                                      "Date: <date>\r\nConnection: close\r\n\r\n");

    const std::string full = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n" + ctype + kLM +
                             "Date: <date>\r\nConnection: close\r\n\r\n" + kVendorBody;
    EXPECT_EQ(ranged("bytes=0-,0-"), full);  // more bytes than the file: ignored
    // A list with no ranges in it is treated as if no Range header had been sent, not as
    // malformed.
    EXPECT_EQ(ranged("bytes="), full);
    EXPECT_EQ(ranged("bytes=,"), full);

    // A well-formed range wholly past the end gets the file size in Content-Range, so the client
    // can ask again. The malformed replies below have no such line.
    const std::string overlap =
        "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 33\r\nConnection: close\r\n\r\n"
        "invalid range: failed to overlap\n";
    EXPECT_EQ(ranged("bytes=1000-"), overlap);
    const std::string invalid =
        "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 14\r\nConnection: close\r\n\r\ninvalid range\n";
    // The unit is matched case-sensitively, and a start too large for 64 bits counts as malformed
    // rather than as past the end, unlike "bytes=1000-" above.
    for (const char* bad :
         {"Bytes=0-1", "bytes=abc", "bytes=5-2", "bytes=0-1-2", "bytes=7", "bytes=--1", "bytes=99999999999999999999-"})
        EXPECT_EQ(ranged(bad), invalid) << bad;
}

TEST_F(HttpServer, MultipartRanges) {
    // Three one-byte ranges, one of them repeated: parts come back in the order asked, duplicates
    // included. Their sum of 3 bytes is far below the file size, so the list is not ignored as
    // "0-,0-" is.
    std::string reply = ex(kWasm + "Range: bytes=0-0,-1, 0-0\r\n\r\n");
    std::smatch m;
    // The boundary can't be known beforehand, so it is taken from the reply and used to build the
    // expected text. The assertion stops the test here, since without a match there is no boundary
    // to compare with.
    ASSERT_TRUE(
        std::regex_search(reply, m, std::regex("Content-Type: multipart/byteranges; boundary=([0-9a-f]{60})\r\n")));
    std::string b = m[1];
    std::string body = "--" + b + "\r\nContent-Range: bytes 0-0/1000\r\nContent-Type: application/wasm\r\n\r\nw\r\n--" +
                       b + "\r\nContent-Range: bytes 999-999/1000\r\nContent-Type: application/wasm\r\n\r\nw\r\n--" +
                       b + "\r\nContent-Range: bytes 0-0/1000\r\nContent-Type: application/wasm\r\n\r\nw\r\n--" + b +
                       "--\r\n";
    // Content-Length covers the delimiters and part headers too, not just the three file bytes.
    // The file's own type and the Content-Range lines move into the parts.
    EXPECT_EQ(reply, "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nContent-Type: multipart/byteranges; boundary=" + b +
                         "\r\n" + kLM + "Date: <date>\r\nConnection: close\r\n\r\n" + body);

    // Up to 50 ranges are served as parts; a longer list gets the whole file,
    // unless a piece of it is malformed.
    auto ranges = [](int n) {
        // The first range is fixed so that commas only go between ranges: ranges(3) gives
        // "bytes=0-0,1-1,2-2".
        std::string r = "bytes=0-0";
        for (int i = 1; i < n; ++i) r += "," + std::to_string(i) + "-" + std::to_string(i);
        return r;
    };
    std::string fifty = ex(kWasm + "Range: " + ranges(50) + "\r\n\r\n");
    EXPECT_EQ(fifty.substr(0, 12), "HTTP/1.1 206");
    std::size_t parts = 0;
    // The assignment inside the condition moves to each match, and ++at steps past it so the next
    // search can't find the same one again. The main head of a multipart reply has no
    // Content-Range, so only parts are counted.
    for (std::size_t at = 0; (at = fifty.find("\r\nContent-Range: bytes ", at)) != std::string::npos; ++at) ++parts;
    EXPECT_EQ(parts, 50u);
    // These 51 ranges add up to just 51 bytes, so it is their number, not their total size, that
    // brings the whole file.
    EXPECT_EQ(ex(kWasm + "Range: " + ranges(51) + "\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\nContent-Type: application/wasm\r\n" +
                  kLM + "Date: <date>\r\nConnection: close\r\n\r\n" + kVendorBody);
    EXPECT_EQ(ex(kWasm + "Range: " + ranges(60) + ",x\r\n\r\n").substr(0, 12), "HTTP/1.1 416");
}

TEST_F(HttpServer, ConditionalRequestsOnAFileWithATimeStamp) {
    // The file's time stamp is 03:04:05, so the rows sit on it or one second to either side. A
    // date that doesn't parse, such as one ending in UTC, is ignored. Where both kinds are sent,
    // If-None-Match overrides If-Modified-Since and If-Match overrides If-Unmodified-Since.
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
        std::string reply =
            ex(c.method + " /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
               (c.method == "POST" ? "Content-Length: 0\r\n" : "") + c.headers + "\r\n");
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
        EXPECT_EQ(reply.substr(9, 3), std::to_string(c.status)) << c.method << " " << c.headers;
    }
    // A 304 drops Content-Type and Content-Length, while the 412 below keeps the type and states a
    // zero length.
    EXPECT_EQ(ex(kWasm + "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\n"),
              "HTTP/1.1 304 Not Modified\r\n" + kLM + "Date: <date>\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(
        ex("POST /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n"
           "If-None-Match: *\r\n\r\n"),
        "HTTP/1.1 412 Precondition Failed\r\nContent-Type: application/wasm\r\n" + kLM +
            "Date: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

#endif  // _WIN32
