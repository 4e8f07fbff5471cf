// Range and conditional headers over a small file: whatever the headers say,
// the reply is one of the expected statuses and every byte it carries is the
// byte of the file that its Content-Range names.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/file_responder.h"
#include "http/message.h"
#include "test_request.h"

using namespace lq::http;

namespace {

// "bytes first-last/size" -> the range's start and length; checks the size.
// An empty range ("-0", or a suffix of an empty file) reads "bytes S-(S-1)/S",
// as the reference server writes it.
bool parseContentRange(std::string_view v, std::size_t size, std::size_t& start, std::size_t& length) {
    std::string s(v);
    long long a = 0, b = 0, n = 0;
    char tail = 0;
    if (std::sscanf(s.c_str(), "bytes %lld-%lld/%lld%c", &a, &b, &n, &tail) != 3) return false;
    FUZZ_CHECK(n == static_cast<long long>(size));
    FUZZ_CHECK(a >= 0 && b + 1 >= a && b + 1 <= n);
    start = static_cast<std::size_t>(a);
    length = static_cast<std::size_t>(b + 1 - a);
    return true;
}

void checkPart(std::string_view contentRange, std::string_view bytes, std::string_view content) {
    std::size_t start = 0, length = 0;
    FUZZ_CHECK(parseContentRange(contentRange, content.size(), start, length));
    FUZZ_CHECK(bytes == content.substr(start, length));
}

// Walks a multipart/byteranges body and checks each part.
void checkMultipart(std::string_view body, std::string_view boundary, std::string_view content) {
    std::string delim = "--" + std::string(boundary);
    std::size_t pos = body.find(delim);
    FUZZ_CHECK(pos != std::string_view::npos);
    int parts = 0;
    while (true) {
        pos += delim.size();
        if (body.substr(pos, 2) == "--") break;  // closing delimiter
        FUZZ_CHECK(body.substr(pos, 2) == "\r\n");
        std::size_t headEnd = body.find("\r\n\r\n", pos);
        FUZZ_CHECK(headEnd != std::string_view::npos);
        std::string_view head = body.substr(pos, headEnd - pos);
        std::size_t cr = head.find("Content-Range: ");
        FUZZ_CHECK(cr != std::string_view::npos);
        std::string_view crValue = head.substr(cr + 15);
        crValue = crValue.substr(0, crValue.find("\r\n"));
        std::size_t dataStart = headEnd + 4;
        std::size_t next = body.find("\r\n" + delim, dataStart);
        FUZZ_CHECK(next != std::string_view::npos);
        checkPart(crValue, body.substr(dataStart, next - dataStart), content);
        pos = next + 2;
        ++parts;
    }
    FUZZ_CHECK(parts >= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* names[] = {"Range",         "If-Range",          "If-Match",
                                  "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
    std::vector<Header> headers;
    std::deque<std::string> values;  // what the header views point into
    int count = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
        const char* name = names[in.ConsumeIntegralInRange<int>(0, 5)];
        headers.push_back({name, values.emplace_back(in.ConsumeRandomLengthString(200))});
    }
    const bool head = in.ConsumeBool();
    const bool withTime = in.ConsumeBool();
    std::string content = in.ConsumeRemainingBytesAsString();

    TestRequest req(head ? "HEAD" : "GET", "/f.bin", headers);
    Response res;
    std::optional<FileTime> modTime;
    if (withTime) modTime = FileTime(std::chrono::seconds(1700000000));
    serveContent(req, res, "f.bin", content, modTime);

    const int status = res.status();
    FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 412 || status == 416);
    // HEAD: the responder leaves the content out (error texts are dropped by
    // the server when it writes the reply).
    if (head && (status == 200 || status == 206)) FUZZ_CHECK(res.body().empty());
    if (head || status == 304 || status == 412) return 0;
    const std::string* type = res.findHeader("Content-Type");
    const std::string* range = res.findHeader("Content-Range");
    switch (status) {
        case 200: FUZZ_CHECK(res.body() == content); break;
        case 206:
            FUZZ_CHECK(type != nullptr);
            if (type->rfind("multipart/byteranges; boundary=", 0) == 0) {
                FUZZ_CHECK(range == nullptr);
                checkMultipart(res.body(), std::string_view(*type).substr(31), content);
            } else {
                FUZZ_CHECK(range != nullptr);
                checkPart(*range, res.body(), content);
            }
            break;
        case 416:
            // A malformed header is refused without a Content-Range.
            FUZZ_CHECK(range == nullptr || *range == "bytes */" + std::to_string(content.size()));
            break;
    }
    return 0;
}
