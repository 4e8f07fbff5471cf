// File replies produced while they are sent: decisions from the file's size
// and time alone, ranges read alone, a file that shrinks while it is sent,
// and the kernel copy writing what the read-and-write path writes.
#include "http_test_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "http/connection.h"
#include "http/socket.h"
#include "platform/files.h"
#include "temp_folder.h"
#include "test_request.h"

namespace {

namespace fs = std::filesystem;

// Makes bytes that look random but are the same on every run and platform, as the standard fixes
// what this generator yields for a seed. Without a repeating pattern, a read from a wrong offset
// can't match by luck.
std::string pattern(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next line sees all the bytes.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs a reply's sized body into a sink that keeps only what a check needs.
class CallbackSink : public BodySink {
public:
    explicit CallbackSink(std::function<bool(std::string_view)> f) : f_(std::move(f)) {}
    bool write(std::string_view bytes) override { return f_(bytes); }
    bool peerGone() override { return false; }

private:
    std::function<bool(std::string_view)> f_;
};

TEST(ReadOnlyFile, ReadsAtAnyPositionAndRefusesWhatIsNoFile) {
    const lq::test::TempFolder dir("lq-rofile-");
    const std::string data = pattern(300000, 1);
    put(dir / "f.bin", data);

    files::ReadOnlyFile f;
    ASSERT_TRUE(f.open(dir / "f.bin").ok());
    EXPECT_EQ(f.size(), 300000);
    // Seconds are what HTTP dates carry (and all some systems keep).
    using std::chrono::floor, std::chrono::seconds;
    EXPECT_EQ(floor<seconds>(f.modified()).time_since_epoch(),
              floor<seconds>(fs::file_time_type::clock::to_sys(fs::last_write_time(dir / "f.bin"))).time_since_epoch());
    char buf[1000];
    std::size_t got = 0;
    // At 299500 only 500 bytes are left, so `got` comes back as 500 although 1000 were asked for.
    // substr() clips in the same way, so one comparison serves all three positions.
    for (std::int64_t at : {299500, 0, 123456}) {  // any order: no shared position
        ASSERT_TRUE(f.readAt(at, buf, sizeof buf, got).ok());
        EXPECT_EQ(std::string(buf, got), data.substr(static_cast<std::size_t>(at), 1000)) << at;
    }
    // Reading exactly at the end succeeds with a count of 0; it is not an error.
    ASSERT_TRUE(f.readAt(300000, buf, sizeof buf, got).ok());
    EXPECT_EQ(got, 0u) << "the end reads as nothing";

    files::ReadOnlyFile moved = std::move(f);
    // A move hands over the open file: the source reports itself closed and the target reads on.
    EXPECT_FALSE(f.isOpen());
    ASSERT_TRUE(moved.readAt(0, buf, 10, got).ok());
    EXPECT_EQ(std::string(buf, got), data.substr(0, 10));

    files::ReadOnlyFile g;
    EXPECT_EQ(g.open(dir / "missing").code, std::errc::no_such_file_or_directory);
    // A folder is refused when it is opened, not at the first read, and the object stays closed.
    files::Status folder = g.open(dir);
    EXPECT_EQ(folder.step, files::Step::Open);
    EXPECT_EQ(folder.code, std::errc::is_a_directory);
    EXPECT_FALSE(g.isOpen());
    moved = files::ReadOnlyFile();  // closed: Windows removes no folder with an open file
}

TEST(EmbeddedFiles, AreSentFromTheirOwnMemory) {
    static const std::string_view app = "console.log(\"app\");\n";
    const EmbeddedFile table[] = {{"app.js", app}};
    TestRequest req("GET", "/app.js");
    Response res;
    serveEmbeddedFolder(req, res, table);
    // A sized body is one whose length is known while its bytes are produced only when the writer
    // runs.
    ASSERT_TRUE(res.hasSizedBody());
    const char* from = nullptr;
    CallbackSink sink([&](std::string_view b) {
        // Keeps the address the sink was handed. It can equal the start of `app` only if the last
        // write begins at the text's first byte, so the text has to go out in one piece, straight
        // from where it lies.
        from = b.data();
        return true;
    });
    EXPECT_TRUE(res.sizedBodyWriter()(sink).ok());
    EXPECT_EQ(from, app.data()) << "no copy on the way";
    // The writer has already run once; body() must still give the whole text.
    EXPECT_EQ(res.body(), app);
}

TEST(DiskFile, WhatCannotBeServedGetsItsErrorText) {
    const lq::test::TempFolder dir("lq-diskfile-");
    put(dir / "file", "x");
    // "file/below" treats a regular file as a folder, which the system reports by another error
    // than a missing name; both must end as 404. A folder itself exists but can't be sent, hence
    // 500.
    struct Case {
        fs::path path;
        int status;
        std::string body;
    } cases[] = {
        {dir / "missing", 404, "404 page not found\n"},
        {dir / "file" / "below", 404, "404 page not found\n"},
        {dir, 500, "500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        TestRequest req("GET", "/x");
        Response res;
        // Set before the call, as a route would do for a good reply. An error has to drop it
        // again, or a client could keep the 404 for a minute.
        res.setHeader("Cache-Control", "max-age=60");
        serveDiskFile(req, res, c.path);
        EXPECT_EQ(res.status(), c.status);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(res.findHeader("Cache-Control"), nullptr);
    }
}

#ifdef __linux__

// Bytes this process has read from files so far (sendfile counts too).
std::int64_t bytesRead() {
    // The file holds lines of a name, a colon and a number. Reading by words leaves the colon on
    // the name, which is why it is part of the comparison. The count covers the whole process, so
    // callers use differences and leave some slack.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Resident memory of this process now, in bytes.
std::int64_t residentBytes() {
    // The first two numbers are the total and the resident size, both in pages, hence the
    // multiplication.
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(DiskFile, APipeOrAnUnreadableFileIsRefusedWithoutWaiting) {
    const lq::test::TempFolder dir("lq-diskfile-");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    TestRequest req("GET", "/x");
    Response res;
    serveDiskFile(req, res, dir / "pipe");  // a pipe without a writer: a blocking open would hang here
    EXPECT_EQ(res.status(), 500);
    if (::geteuid() != 0) {  // root reads whatever the mode says
        put(dir / "secret", "x");
        // With no permission bits the open itself is denied, which is told apart from a missing
        // file: 403, not 404.
        fs::permissions(dir / "secret", fs::perms::none);
        Response denied;
        serveDiskFile(req, denied, dir / "secret");
        EXPECT_EQ(denied.status(), 403);
        EXPECT_EQ(denied.body(), "403 Forbidden\n");
    }
}

TEST(LargeFile, ConditionsRangesAndHeadReadNothingAndTheBodyNeverSitsInMemory) {
    const lq::test::TempFolder dir("lq-large-");
    const fs::path file = dir / "big.bin";
    // 5368709120 bytes. The `ll` matters, as 5 << 30 doesn't fit an int.
    const std::int64_t size = 5ll << 30;  // beyond 32 bits, and sparse: no disk used
    put(file, "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    {
        // Opened for reading and writing so that the file keeps its size; opening for output alone
        // would empty it. Only the last four bytes are written, and the rest reads as zeros. The
        // block closes the stream before the time is set.
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(size - 4);
        out << "tail";
    }
    // Set after the last write, which would change it. The first entry is the access time and the
    // second the modification time; 1704164645 is the moment that `lm` spells out.
    timespec times[2] = {{1704164645, 0}, {1704164645, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string lm = "Tue, 02 Jan 2024 03:04:05 GMT";

    // The ranges are worked out from the size of 5368709120. "-6" is the last six bytes, two zeros
    // and "tail"; 5368709116 is the size less 4, so two bytes from there are "ta"; 6000000000 lies
    // beyond the end, hence 416. The 412 comes from a date one second before the file's. The
    // If-Range date equals the file's, so that range is honoured. HEAD announces the full length
    // and sends nothing.
    struct Case {
        std::string method;
        std::vector<Header> headers;
        int status;
        std::string contentLength, body;
    } cases[] = {
        {"GET", {{"If-Modified-Since", lm}}, 304, "<absent>", ""},
        {"GET", {{"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 412, "<absent>", ""},
        {"GET", {{"Range", "bytes=6000000000-"}}, 416, "<absent>", "invalid range: failed to overlap\n"},
        {"HEAD", {}, 200, std::to_string(size), ""},
        {"GET", {{"Range", "bytes=-6"}}, 206, "6", std::string(2, '\0') + "tail"},
        {"GET", {{"Range", "bytes=5368709116-5368709117"}, {"If-Range", lm}}, 206, "2", "ta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : std::string(c.headers[0].value)));
        const std::int64_t before = bytesRead();
        TestRequest req(c.method, "/big.bin", c.headers);
        Response res;
        res.setHeader("Content-Type", "application/octet-stream");
        serveDiskFile(req, res, file);
        EXPECT_EQ(res.status(), c.status);
        const std::string* length = res.findHeader("Content-Length");
        EXPECT_EQ(length ? *length : "<absent>", c.contentLength);
        EXPECT_EQ(res.body(), c.body);
        // The measure also spans the body() call above, so the two 206 cases include the reading
        // of their bytes. 64 KiB leaves room for small reads such as that of the counter itself.
        EXPECT_LT(bytesRead() - before, 64 << 10) << "only the asked bytes are read";
    }

    // A whole file goes through in pieces: what the process holds stays far
    // below what it sends.
    const fs::path gib = dir / "gib.bin";
    put(gib, "");
    // 256 MiB that are all hole, so the file costs no disk space.
    fs::resize_file(gib, 256u << 20);
    TestRequest req("GET", "/gib.bin");
    Response res;
    serveDiskFile(req, res, gib);
    ASSERT_TRUE(res.hasSizedBody());
    ASSERT_EQ(res.sizedBodySize(), 256 << 20);
    // Taken when the reply is ready but before its writer runs, so `peak` is the growth during
    // sending alone.
    const std::int64_t base = residentBytes();
    std::int64_t sent = 0, peak = 0, calls = 0;
    CallbackSink sink([&](std::string_view b) {
        sent += static_cast<std::int64_t>(b.size());
        // Only every 64th call measures, since each measurement opens and parses a file. The limit
        // of 16 MiB is a sixteenth of what is sent.
        if (++calls % 64 == 0) peak = std::max(peak, residentBytes() - base);
        return true;
    });
    EXPECT_TRUE(res.sizedBodyWriter()(sink).ok());
    EXPECT_EQ(sent, 256 << 20);
    EXPECT_LT(peak, 16 << 20);
}

// A stream in memory for serveConnection: the fallback path (read, then
// write), as over TLS or on Windows.
class MemoryStream : public Stream {
public:
    explicit MemoryStream(std::string in) : in_(std::move(in)) {}
    long read(char* buf, std::size_t n) override {
        // Gives out what is left and then 0, the end of the input, as if the client had finished
        // sending.
        n = std::min(n, in_.size() - pos_);
        in_.copy(buf, n, pos_);
        pos_ += n;
        return static_cast<long>(n);
    }
    bool write(const char* buf, std::size_t n) override {
        out.append(buf, n);
        // Runs after the bytes are stored, so a callback that counts writes includes the present
        // one.
        if (onWrite) onWrite();
        return true;
    }
    void closeWrite() override {}
    bool peerGone() override { return false; }
    void lingerClose() override {}

    std::string out;
    std::function<void()> onWrite;

private:
    std::string in_;
    std::size_t pos_ = 0;
};

// Takes out what differs between two runs with the same requests: the dates and the 60 hex digits
// that separate the parts of a multi-range reply.
std::string noBoundary(std::string s) {
    static const std::regex boundary("[0-9a-f]{60}");
    return std::regex_replace(noDate(std::move(s)), boundary, "<boundary>");
}

class FileStream : public HttpServer {
protected:
    // The file of the test server, 1000 bytes, is replaced for these tests
    // by one larger than any single write.
    void SetUp() override {
        // The body is shared with the other tests of this server, so it is kept here and put back
        // by TearDown.
        saved_ = kVendorBody;
        kVendorBody = pattern(3 << 20, 7);
        put(*vendorFile_, kVendorBody);
        // Writing the file moved its modification time to now. The replies carry that time, so a
        // fixed one is set after the write.
        timespec times[2] = {{1704164645, 678000000}, {1704164645, 678000000}};
        ::utimensat(AT_FDCWD, vendorFile_->c_str(), times, 0);
    }
    void TearDown() override {
        kVendorBody = saved_;
        put(*vendorFile_, kVendorBody);
        timespec times[2] = {{1704164645, 678000000}, {1704164645, 678000000}};
        ::utimensat(AT_FDCWD, vendorFile_->c_str(), times, 0);
    }
    // Serves all of `requests` as one connection on the calling thread and returns every byte
    // written. It uses the test server's own routes, so the result can be compared with what comes
    // over a real socket.
    static std::string overMemory(const std::string& requests, std::function<void()> onWrite = {}) {
        MemoryStream s(requests);
        s.onWrite = std::move(onWrite);
        serveConnection(s, *routes_, "127.0.0.1:1");
        return s.out;
    }
    std::string saved_;
};

TEST_F(FileStream, TheKernelCopyAndTheFallbackWriteTheSameBytes) {
    // Left without the blank line that ends a request, so that each use can add headers of its
    // own.
    const std::string get = "GET /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\n";
    // Six requests sent at once on one connection: the whole file, a long range, a suffix, three
    // ranges in one, a tiny range, and a HEAD made by swapping the first three letters. The last
    // one asks for the connection to be closed, which ends the exchange.
    const std::string requests = get + "\r\n" + get + "Range: bytes=100-2000000\r\n\r\n" + get +
                                 "Range: bytes=-70000\r\n\r\n" + get + "Range: bytes=0-9,1000000-3000000,-5\r\n\r\n" +
                                 get + "Range: bytes=5-6\r\n\r\n" + "HEAD" + get.substr(3) +
                                 "Connection: close\r\n\r\n";
    const std::string fallback = overMemory(requests);
    const std::string kernel = ex(requests);
    // Each made comparable once: the regular expressions over megabytes are
    // most of this test's time under a sanitizer.
    const std::string kernelSeen = noBoundary(kernel), fallbackSeen = noBoundary(fallback);
    // The comparison below prints no bytes when it fails; the two sizes give a first hint.
    EXPECT_EQ(kernelSeen.size(), fallbackSeen.size());
    EXPECT_TRUE(kernelSeen == fallbackSeen) << "the replies differ";
    // Every reply was there, whole, on one connection.
    EXPECT_NE(fallback.find(kVendorBody.substr(100, 1900901)), std::string::npos);
    EXPECT_NE(fallback.find(kVendorBody.substr((3 << 20) - 70000)), std::string::npos);
    // The last status line belongs to the HEAD request. Its reply announces all 3145728 bytes and
    // ends with the blank line.
    EXPECT_EQ(
        noDate(fallback.substr(fallback.rfind("HTTP/1.1"))),
        "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 3145728\r\nContent-Type: application/wasm\r\n" +
            kLM + "Date: <date>\r\nConnection: close\r\n\r\n");
}

TEST(SizedBody, AnotherCountThanAnnouncedEndsTheConnection) {
    RouteTable routes{{"/", Match::CatchAll, [](Request& q, Response& r) {
                           // Announces 4 bytes and writes 3 or 5. The writer reports success
                           // either way, so the server can find the mismatch only by counting.
                           // `wrote` is captured by value because the writer may run after the
                           // handler has returned.
                           const std::size_t wrote = q.path == "/short" ? 3 : 5;
                           r.setHeader("Content-Type", "text/plain");
                           r.sizedBody(4, [wrote](BodySink& sink) {
                               sink.write(std::string(wrote, 'x'));
                               return SendResult{};
                           });
                       }}};
    routes[0].access = kOpen;
    for (const char* path : {"/short", "/long"}) {
        SCOPED_TRACE(path);
        const std::string get = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        // Two requests are waiting, so a connection that stayed open would show a second reply.
        MemoryStream s(get + get);
        testing::internal::CaptureStderr();
        serveConnection(s, routes, "127.0.0.1:1");
        const std::string log = testing::internal::GetCapturedStderr();
        // The search starts at 1 to pass over the first reply's own status line.
        EXPECT_EQ(s.out.find("HTTP/1.1", 1), std::string::npos) << "the second request is not answered";
        EXPECT_EQ(s.out.find("xxxxx"), std::string::npos) << "no byte beyond the announced length";
        EXPECT_NE(log.find(" bytes where 4 were announced"), std::string::npos) << log;
    }
}

TEST(SocketSendFile, CopiesTheStretchAskedFor) {
    const lq::test::TempFolder dir("lq-sendfile-");
    const std::string data = pattern(200000, 3);
    put(dir / "f.bin", data);
    files::ReadOnlyFile f;
    ASSERT_TRUE(f.open(dir / "f.bin").ok());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    net::Socket a(pair[0]), b(pair[1]);
    // Nothing reads from the other end until this call returns, so all 100000 bytes have to fit
    // into the socket pair's buffers. A much larger stretch would stall here.
    net::FileCopy c = net::sendFile(a.get(), f.descriptor(), 1000, 100000);
    EXPECT_EQ(c.kind, net::FileCopy::Done);
    EXPECT_EQ(c.copied, 100000);
    // Ends the stream, so the loop below gets a 0 after the last byte instead of waiting for more.
    net::shutdownWrite(a.get());
    std::string got;
    char buf[65536];
    for (long n; (n = net::recvSome(b.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got == data.substr(1000, 100000));

    // Past the end of the file: it ended early.
    net::Socket x, y;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    x = net::Socket(pair[0]);
    y = net::Socket(pair[1]);
    // Ten bytes are left from 199990 to the end at 200000. The call reports both the failure and
    // the ten bytes that did go out.
    c = net::sendFile(x.get(), f.descriptor(), 199990, 20);
    EXPECT_EQ(c.kind, net::FileCopy::FileFailed);
    EXPECT_EQ(c.copied, 10);
}

TEST_F(FileStream, AFileCutShortWhileSentEndsTheConnectionWithOneLogLine) {
    const std::string get = "GET /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\n\r\n";
    // The fallback: the file shrinks after the head and the first piece went.
    testing::internal::CaptureStderr();
    int writes = 0;
    std::string reply = overMemory(get + get, [&] {
        // The file is cut once, to 1 MiB, after the second write. Less than that has been sent by
        // then, so sending goes on to the new end and stops there, as the size check below
        // expects.
        if (++writes == 2) fs::resize_file(*vendorFile_, 1 << 20);
    });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "the second request is not answered";
    const std::size_t headEnd = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(reply.size() - headEnd, std::size_t{1} << 20) << "the body stops where the file did";
    EXPECT_NE(reply.find("Content-Length: 3145728\r\n"), std::string::npos);
    // regex_match has to cover the whole log and a dot matches no newline, so a second line would
    // fail the test. "reading" marks the fallback path.
    EXPECT_TRUE(std::regex_match(
        log, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: reply body cut short: reading .*"
                        "vision_wasm_internal.wasm: file ended early \\(truncated while sent\\)\n")))
        << log;

    // The kernel copy: the client reads the start, the file shrinks, and
    // the server closes instead of sending the rest.
    put(*vendorFile_, std::string());
    // Far more than the socket buffers hold, so the server is still in the middle of the body when
    // the file is cut to nothing below.
    fs::resize_file(*vendorFile_, 256 << 20);
    testing::internal::CaptureStderr();
    Client c(port_);
    c.send(get + get);
    std::string start = c.readReply(true);
    ASSERT_NE(start.find("Content-Length: 268435456\r\n"), std::string::npos) << start;
    fs::resize_file(*vendorFile_, 0);
    // Returns once the server closes the connection; a server that waited for the missing bytes
    // would hold the test here.
    std::string rest = c.readAll();
    // The text expected below says "sending" where the fallback says "reading", which confirms
    // that this reply took the other path.
    log = testing::internal::GetCapturedStderr();
    EXPECT_LT(rest.size(), std::size_t{256} << 20);
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << "the second request is not answered";
    // Logged before the connection closed (a stalled one would lack it).
    EXPECT_TRUE(std::regex_match(log, std::regex(".* http: reply body cut short: sending .*vision_wasm_internal.wasm: "
                                                 "file ended early \\(truncated while sent\\)\n")))
        << log;
}

#endif  // __linux__

}  // namespace
