/*
 * Finds the end of a request head in a growing buffer, then turns the finished head into a request
 * plus the framing its connection needs. The scanner keeps its position between calls, so one
 * scanner follows one head, and its length says how many bytes to parse once the end is found.
 * Parsing takes the request line first, then collects the header lines, and judges version, host
 * and body framing only after all of them are read. A refusal is a complete reply string, and the
 * request may then be partly filled.
 */
#include "http/request_head.h"

#include <cctype>
#include <cstring>

#include "http/router.h"

namespace lq::http {
namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating NUL of its set, so a zero byte has to be excluded
    // separately.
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
        // Bytes outside ASCII pass, and so does an empty host, since the loop then has nothing to
        // refuse.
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
    // CONNECT names a host and port instead of a path; with a leading slash its target is parsed
    // like that of other methods.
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
            auto c = static_cast<unsigned char>(t[i]);
            bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                      (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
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
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path. Without a
    // '?', `q` is npos and substr takes the whole target.
    req.rawPath = t.substr(0, q);
    if (q != std::string::npos) req.rawQuery = t.substr(q + 1);
    return percentDecode(req.rawPath, req.path);
}

// Takes the next line off `rest`: up to its LF, without a CR before it.
std::string_view nextLine(std::string_view& rest) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // With no LF left this takes all the rest, so later calls return empty lines, which also end
    // the header loop of parseRequestHead.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, so the next line starts at 16; that line
// holds only a CR, and the LF at 17 gives a length of 18.
HeadEnd HeadScanner::scan(std::string_view received) {
    while (scanned_ < received.size()) {
        const void* nl = std::memchr(received.data() + scanned_, '\n', received.size() - scanned_);
        if (nl == nullptr) {
            // Only the search position moves: `lineStart_` stays, so a line that arrives over
            // several calls is still measured from its beginning.
            scanned_ = received.size();
            break;
        }
        auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - received.data());
        if (end + 1 > kHeadLimit) return HeadEnd::TooLarge;
        std::size_t len = end - lineStart_;
        bool empty = len == 0 || (len == 1 && received[lineStart_] == '\r');
        // The first line is the request line even when it is empty (and then
        // malformed); any later empty line closes the head.
        if (empty && lines_ > 0) {
            length_ = end + 1;
            return HeadEnd::Found;
        }
        ++lines_;
        // The request line is counted in `lines_` but is no header: 100 header lines pass, and the
        // 101st is refused as soon as its LF is seen.
        if (lines_ - 1 > kMaxHeaderFields) return HeadEnd::TooManyFields;
        lineStart_ = end + 1;
        scanned_ = end + 1;
    }
    // No line end within the limit can come any more.
    if (received.size() >= kHeadLimit) return HeadEnd::TooLarge;
    return HeadEnd::NeedMore;
}

std::string fixedError(const std::string& status, const std::string& body) {
    // No Content-Length is sent, so the caller has to close the connection after this reply: that
    // is what ends the body.
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Whole elements are compared after trimming, so "close" is found in "keep-alive, close"
        // but not in "closed".
        if (text::equalsNoCase(text::trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string parseRequestHead(std::string_view head, Request& req, RequestFraming& x) {
    std::string_view line = nextLine(head);
    size_t sp1 = line.find(' ');
    // Everything after the second space is the protocol, so a target with a space in it, as in
    // "GET /a b HTTP/1.1", fails the version match.
    size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return badRequest();
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view proto = line.substr(sp2 + 1);
    int major = 0, minor = 0;
    if (proto == "HTTP/1.1") {
        major = 1;
        minor = 1;
    } else if (proto == "HTTP/1.0") {
        major = 1;
        minor = 0;
    } else if (proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && proto[6] == '.' &&
               std::isdigit(static_cast<unsigned char>(proto[5])) &&
               std::isdigit(static_cast<unsigned char>(proto[7]))) {
        // Other versions are read rather than refused here, so that they get the 505 below instead
        // of a 400.
        major = proto[5] - '0';
        minor = proto[7] - '0';
    } else {
        return badRequest();
    }
    if (!isToken(req.method) || !parseTarget(req.method, req.target, req)) return badRequest();
    req.versionMinor = major == 1 ? minor : 1;

    int hostCount = 0;
    bool haveLength = false;
    std::string_view contentLength;
    // Remembered, not answered at once: faults in framing, version or Host are reported ahead of
    // these.
    bool badName = false, badValue = false;
    for (;;) {
        std::string_view h = nextLine(head);
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) return badRequest();
        std::string_view name = h.substr(0, colon);
        std::string_view v = text::trim(h.substr(colon + 1));
        if (!isToken(name)) badName = true;
        if (!validHeaderValue(v)) badValue = true;
        if (text::equalsNoCase(name, "Host")) ++hostCount;
        if (text::equalsNoCase(name, "Content-Length")) {
            // Repeated lengths are compared as text: "5" twice passes, "5" and "05" do not.
            if (haveLength && contentLength != v) return badRequest();
            haveLength = true;
            contentLength = v;
            if (contentLength.empty()) return badRequest();
        }
        if (text::equalsNoCase(name, "Connection")) {
            if (!x.connection.empty()) x.connection += ",";
            x.connection += v;
        }
        // Stores views into `head`, not copies.
        req.headers.emplace_back(name, v);
    }
    if (hostCount > 1) return badRequest();
    if (haveLength) {
        std::int64_t n = 0;
        for (char c : contentLength) {
            // Tested before multiplying, so that n * 10 + 9 still fits in 64 bits. Signs, blanks
            // and lists such as "5,5" fail the digit test.
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return badRequest();
            n = n * 10 + (c - '0');
        }
        x.contentLength = n;
    }
    if (major == 1 && minor >= 1 && req.hasHeader("Transfer-Encoding")) {
        // The value has to be "chunked" alone; "gzip, chunked" gets the 501.
        if (!text::equalsNoCase(req.header("Transfer-Encoding"), "chunked"))
            return fixedError("501 Not Implemented", "Unsupported transfer encoding");
        x.chunked = true;
        // A length beside chunked framing may be read otherwise by a proxy on
        // the way: the body is read as chunked and the connection closes
        // after the reply, so no byte can pass for a next request.
        if (haveLength) x.connection += x.connection.empty() ? "close" : ",close";
    }
    // The opening line of HTTP/2, "PRI * HTTP/2.0", is the one request of another major version
    // let through; the Host requirement does not apply to it.
    bool h2Preface = major == 2 && minor == 0 && req.method == "PRI" && req.target == "*";
    if (major != 1 && !h2Preface)
        return fixedError("505 HTTP Version Not Supported: unsupported protocol version",
                          "505 HTTP Version Not Supported: unsupported protocol version");
    if (major == 1 && minor >= 1 && hostCount == 0 && req.method != "CONNECT")
        return badRequest("missing required Host header");
    if (hostCount == 1 && !validHost(req.header("Host"))) return badRequest("malformed Host header");
    if (badName) return badRequest("invalid header name");
    if (badValue) return badRequest("invalid header value");
    // Needs both framing fields settled, and has to come before the Expect handling, which reads
    // it.
    x.hasBody = x.chunked || x.contentLength > 0;
    std::string_view expect = req.header("Expect");
    if (hasToken(expect, "100-continue")) {
        // Stays false for HTTP/1.0 or a request without a body, yet the expectation does not count
        // as failed then.
        x.expectContinue = minor >= 1 && major == 1 && x.hasBody;
    } else if (!expect.empty()) {
        x.expectFailed = true;
    }
    return {};
}

}  // namespace lq::http
