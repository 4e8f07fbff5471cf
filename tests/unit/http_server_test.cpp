// The HTTP layer end to end: a real server on a free port, raw bytes in and out.
//
// The server tests drive it through POSIX sockets and are built on Linux
// only; on Windows the same server code is covered by the smoke test of the
// real program. Path cleaning and dates are checked on both.
#include "eventually.h"
#include "http/conditions.h"
#include "http_test_server.h"

// Checks path cleaning and HTTP dates by direct calls, then the server by comparing the bytes it
// sends back. One server runs on its own thread for the whole fixture, and the tests open their
// own connections to its port. Many go through ex, which sends one request on a fresh connection,
// reads to the end and puts a fixed mark in place of the Date value. A request given to ex must
// therefore lead to a close: by Connection: close, by HTTP/1.0, or by a reply that ends the
// connection. Tests of kept connections and of input sent in steps use Client directly.
TEST(PathCleaning, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/frame//status", "/frame/status"},
        {"/frame/./status", "/frame/status"},
        {"/frame/../frame/status", "/frame/status"},
        {"/frame//status/", "/frame/status/"},
        {"//", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/.", "/a"},
        {"/./", "/"},
        {"/..", "/"},
        {"/../x", "/x"},
        {"", "/"},
        {"a/b", "/a/b"},
        {"/", "/"},
    };
    // A final slash survives cleaning, but a final dot segment leaves none: "/a/b/../" gives "/a/"
    // while "/a/b/.." gives "/a". Going up from the root stays at the root, and a missing first
    // slash is added.
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    // With false as second argument the final slash is dropped as well.
    EXPECT_EQ(cleanPath("/a/b/", false), "/a/b");
}

TEST(HttpDate, ParsesTheThreeFormsAndFormatsIMF) {
    // 1704153600 is midnight UTC on 2 January 2024; 3 h 4 min 5 s add 11045 seconds.
    const std::int64_t t = 1704164645;
    EXPECT_EQ(parseHTTPDate("Tue, 02 Jan 2024 03:04:05 GMT"), t);
    // Day and month names match in either case.
    EXPECT_EQ(parseHTTPDate("tue, 02 jan 2024 03:04:05 GMT"), t);
    // The two-digit year 24 has to be read as 2024.
    EXPECT_EQ(parseHTTPDate("Tuesday, 02-Jan-24 03:04:05 GMT"), t);
    // The asctime form pads a one-digit day with a space and names no zone; it is taken as GMT.
    EXPECT_EQ(parseHTTPDate("Tue Jan  2 03:04:05 2024"), t);
    // GMT is the one zone name accepted here, even though UTC would mean the same time.
    EXPECT_EQ(parseHTTPDate("Tue, 02 Jan 2024 03:04:05 UTC"), std::nullopt);
    EXPECT_EQ(parseHTTPDate("garbage"), std::nullopt);
    EXPECT_EQ(formatHTTPDate(t), "Tue, 02 Jan 2024 03:04:05 GMT");
}

#ifndef _WIN32

// The redirect keeps the query and depends on the method: GET gets a small HTML link, HEAD the
// same head without a length, POST an empty body. In the link & becomes &amp;, which is why the
// first body counts 60 bytes and not 56. "//vendor" is cleaned and given its final slash in one
// step, so the client is redirected once.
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
    // Expects a reply with a complete head; the 4 skips the blank line's CRLFCRLF.
    auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
    // %66 is "f": a segment is decoded before it is compared with the route's.
    EXPECT_EQ(body(ex("GET /%66rame/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "{\"ageMs\":-1,\"fps\":0,\"seq\":0}\n");
    // An encoded slash is no separator: the catch-all takes it, and no file has that name.
    EXPECT_EQ(body(ex("GET /frame%2Fstatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "404 page not found\n");
    // An exact route does not take a trailing slash, so this too ends at the catch-all.
    EXPECT_EQ(body(ex("GET /frame/status/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "404 page not found\n");
    // The first segment here is "vendor/wasm" as a single name, so the /vendor/ prefix does not
    // match.
    EXPECT_EQ(body(ex("GET /vendor%2Fwasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "404 page not found\n");
    // Here the first segment is plain "vendor" and the prefix matches. The handler then compares
    // the decoded path, in which %2F has become a slash, and serves the file.
    EXPECT_EQ(body(ex("GET /vendor/wasm%2Fvision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              kVendorBody);
    EXPECT_EQ(body(ex("GET /app%2Ejs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "console.log(\"app\");\n");
    // For an absolute target only the path part chooses the route; neither "other" nor the
    // differing Host matters.
    EXPECT_EQ(body(ex("GET http://other/frame/status HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n")),
              "{\"ageMs\":-1,\"fps\":0,\"seq\":0}\n");
}

TEST_F(HttpServer, MalformedRequestsGetFixedReplies) {
    // These replies carry neither Date nor Content-Length, so the close is what marks the end of
    // the body.
    auto fixed = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string bad = fixed("400 Bad Request", "400 Bad Request");
    // Rows differ in how far the request got. "Bad Header" without a colon gets the plain 400,
    // while "Bad Header: 1" parses as a field and is refused for its name. A blank line before the
    // first request is refused. PRI with HTTP/2.0 gets a dated 400 instead of the 505 that GET
    // gets, and HTTP/1.0 may leave out Host.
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
        {"GET / HTTP/1.1\r\n\r\n",
         fixed("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         fixed("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {"GET / HTTP/1.1\r\nHost: x\r\nBad Header: 1\r\n\r\n",
         fixed("400 Bad Request: invalid header name", "400 Bad Request: invalid header name")},
        {"GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\n\r\n",
         fixed("400 Bad Request: invalid header value", "400 Bad Request: invalid header value")},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", fixed("505 HTTP Version Not Supported: unsupported protocol version",
                                                    "505 HTTP Version Not Supported: unsupported protocol version")},
        {"POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         fixed("501 Not Implemented", "Unsupported transfer encoding")},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {"PRI * HTTP/2.0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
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
    // The 4 stands for the closing CRLFCRLF. With 53 bytes in start the filler is 1052615 long,
    // and the head comes to 1052672 bytes.
    std::string filler(limit - start.size() - 4, 'a');
    std::string ok = ex(start + filler + "\r\n\r\n");
    EXPECT_EQ(ok.substr(0, 15), "HTTP/1.1 200 OK");
    // One more byte, 1052673 in all, is refused.
    EXPECT_EQ(
        ex(start + filler + "a\r\n\r\n"),
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "431 Request Header Fields Too Large");
}

TEST_F(HttpServer, HeaderLinesAreCapped) {
    const std::string tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "431 Request Header Fields Too Large";
    // Host and Connection count as fields, so the loop starts at 2: head(100, n) adds 98 lines,
    // X-2 to X-99.
    auto head = [](std::size_t fields, std::size_t valueSize) {
        std::string h = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        for (std::size_t i = 2; i < fields; ++i)
            h += "X-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
        return h + "\r\n";
    };
    // A hundred fields are served, even when they fill the head's size limit.
    EXPECT_EQ(ex(head(100, 10000)).substr(0, 15), "HTTP/1.1 200 OK");
    // This head is tiny, so it can only be the number of fields that gets it refused.
    EXPECT_EQ(ex(head(101, 1)), tooLarge);

    // A head of one-letter lines is refused as soon as the cap is passed,
    // while the client is still sending it.
    std::string lines = "GET /health HTTP/1.1\r\nHost: x\r\n";
    // The lines make 1050000 bytes, which keeps the whole head under the byte limit of 1052672;
    // the 431 must come from the line cap. It also comes before the lines are parsed, as a line
    // without a colon would give a 400.
    for (int i = 0; i < 350000; ++i) lines += "a\r\n";
    Client c(port_);
    // Sending needs its own thread: the server may stop reading partway, and a send blocked on
    // full buffers would keep this thread from reading the reply.
    std::thread sender([&] { c.send(lines + "\r\n"); });
    EXPECT_EQ(c.readAll(), tooLarge);
    // The sender uses c and lines by reference, so it must end before they go out of scope.
    sender.join();
}

TEST_F(HttpServer, AFailingConnectionEndsAloneAndServingGoesOn) {
    Client c(port_);
    c.send("GET /oom HTTP/1.1\r\nHost: x\r\n\r\n");
    // The handler throws std::bad_alloc before writing, and the client sees a close without a
    // single reply byte.
    EXPECT_EQ(c.readAll(), "");
    EXPECT_EQ(ex("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpServer, SharedAndStreamedBodies) {
    EXPECT_EQ(ex("GET /shared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 70000\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n" +
                  std::string(70000, 's'));

    // A streamed body has no length: the connection closes after it.
    EXPECT_EQ(ex("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nConnection: close\r\n\r\nonetwo");
    // The keep-alive wish is not granted, since only the close can end a body of unknown length.
    // HTTP/1.0 closes by default, so no Connection header says so.
    EXPECT_EQ(ex("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\nonetwo");
    // HEAD sends the head alone, without running the writer, and keeps the connection.
    const int run = streamsRun_;
    Client k(port_);
    k.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(noDate(k.readReply(true)), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n");
    // An answer to a second request shows that the connection outlived the HEAD.
    k.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(k.readReply().substr(0, 15), "HTTP/1.1 200 OK");
    // The counter is shared by the fixture's tests, hence the comparison with the value taken
    // before the HEAD.
    EXPECT_EQ(streamsRun_, run);

    // A writer with nothing to send sees the client leave.
    {
        Client w(port_);
        w.send("GET /stream?wait HTTP/1.1\r\nHost: x\r\n\r\n");
        // The head arrives although the writer has sent nothing. Waiting for it makes sure the
        // request reached its handler before the block ends and w goes away.
        EXPECT_EQ(w.readReply(true).substr(0, 15), "HTTP/1.1 200 OK");
    }
    // The writer polls for the client's leaving every 10 ms on a server thread, so the count rises
    // a little later.
    EXPECT_TRUE(lq::test::eventually([] { return streamsLeft_ > 0; }));
    // The counter starts at 0 and no other test here opens a waiting stream, so an exact 1 is
    // right.
    EXPECT_EQ(streamsLeft_, 1);
}

TEST_F(HttpServer, HealthSniffingAndHead) {
    // The handler only writes "OK"; the text/plain type is worked out from the body.
    EXPECT_EQ(
        ex("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nOK");
    // HEAD reports the length 2 that GET would send, but no body follows.
    EXPECT_EQ(
        ex("HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    // The route allows GET and POST only, and HEAD is not let through as a kind of GET. Its 405
    // also leaves out the Content-Length: 0 that PUT gets.
    EXPECT_EQ(ex("PUT /signal/offer HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ex("HEAD /signal/offer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpServer, KeepAliveAndHttp10) {
    Client c(port_);
    // Pipelined requests are answered in order on one connection.
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /frame/status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(
        noDate(c.readReply()),
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOK");
    EXPECT_NE(c.readReply().find("{\"ageMs\":-1"), std::string::npos);

    // ex can only return because HTTP/1.0 without keep-alive closes after the reply.
    EXPECT_EQ(
        ex("GET /health HTTP/1.0\r\n\r\n"),
        "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOK");
    Client k(port_);
    k.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(
        noDate(k.readReply()),
        "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nOK");
    // Connection is a list compared without regard to case, and close wins over keep-alive.
    k.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n");
    EXPECT_NE(k.readReply().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(k.closedWithin());
}

// /read answers with the number of bytes it read, or "error". In the first request chunks of 3 and
// 4 bytes give "read 7" although Content-Length says 5: the chunked framing wins.
TEST_F(HttpServer, RequestBodies) {
    auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
    // Chunked, with extensions and trailers.
    EXPECT_EQ(
        body(ex(
            "POST /read HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
            "3;x=1\r\nabc\r\n4\r\ndefg\r\n0\r\nT: 1\r\n\r\n")),
        "read 7");
    // "zz" is no hexadecimal chunk size, so reading the body fails and the handler reports it.
    EXPECT_EQ(
        body(ex("POST /read HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")),
        "error");

    // Expect: 100-continue is answered when the handler reads.
    Client c(port_);
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // No body byte has been sent yet, so this interim reply can only come from the server asking
    // for it.
    EXPECT_EQ(c.readReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    EXPECT_EQ(body(c.readReply()), "read 3");
    // ...and when it replies without reading, the connection closes instead.
    Client d(port_);
    d.send("POST /read?skip HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The first reply is already the 415; no 100 Continue comes before it.
    std::string r = d.readReply();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 415");
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    // The server can't tell whether the 3 promised bytes will still come. On a kept connection
    // they could be taken for the start of the next request.
    EXPECT_TRUE(d.closedWithin());
}

// The limit lies at 256 KiB: 262143 unread bytes are read and thrown away to keep the connection,
// 262144 are not.
TEST_F(HttpServer, UnreadBodyIsDrainedOrTheConnectionCloses) {
    struct Case {
        size_t size;
        bool kept;
    } cases[] = {{200000, true}, {262143, true}, {262144, false}};
    for (const auto& c : cases) {
        Client k(port_);
        k.send("POST /read?skip HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" +
               std::string(c.size, 'x'));
        std::string r = k.readReply();
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 415") << c.size;
        // Finding no close header must agree with kept, so one line checks both outcomes.
        EXPECT_EQ(r.find("Connection: close") == std::string::npos, c.kept) << c.size;
        if (c.kept) {
            // Had any "x" of the old body been left unread, it would spoil this request line.
            k.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(k.readReply().substr(0, 15), "HTTP/1.1 200 OK") << c.size;
        } else {
            EXPECT_EQ(k.readAll().size(), 0u);
        }
    }
}

#endif  // _WIN32
