/*
 * Holds the request and response side of a message: looking up headers and query values, reading a
 * request body into a bounded buffer, and keeping a reply's body. That body has three forms, an
 * owned string, a shared string, or a writer with an announced size, and setting a shared or sized
 * one discards the others. Files reach a sink in pieces, so a large one is never held in memory
 * whole by the sending loop. Response headers are stored under one canonical spelling, which
 * setting, finding and deleting all go through.
 */
#include "http/message.h"

#include <algorithm>
#include <memory>

#include "http/router.h"
#include "platform/files.h"

namespace lq::http {
namespace {

// ASCII only and independent of the locale, unlike the standard library's tolower and toupper.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Capitalises the first letter and each one after a hyphen, and lowers the rest: "content-TYPE"
// becomes "Content-Type", and "ETag" becomes "Etag". It serves as the map key for response
// headers, so any letter case finds the same entry.
std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool up = true;
    for (char& c : out) {
        c = up ? upper(c) : lower(c);
        up = (c == '-');
    }
    return out;
}

// The first header of that name wins. The result is a view into the request, and an absent header
// looks the same as an empty one; hasHeader tells them apart.
std::string_view Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (text::equalsNoCase(h.name, name)) return h.value;
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (text::equalsNoCase(h.name, name)) return true;
    return false;
}

// Returns the value of the first pair whose decoded key equals `key`. A pair whose key does not
// decode is skipped, while a matching key with an undecodable value ends the search with an empty
// string. A key without "=" has an empty value.
std::string Request::queryValue(std::string_view key) const {
    std::string_view q = rawQuery;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        std::string kd, vd;
        std::string kk(k), vv(v);
        // Plus signs turn into spaces before percent-decoding, so an escaped plus survives: "1+2"
        // gives "1 2", but "1%2B2" gives "1+2".
        std::replace(kk.begin(), kk.end(), '+', ' ');
        std::replace(vv.begin(), vv.end(), '+', ' ');
        if (!percentDecode(kk, kd)) continue;
        if (kd != key) continue;
        if (!percentDecode(vv, vd)) return {};
        return vd;
    }
    return {};
}

// Success is judged by `error` being empty at the end, so it has to be empty on entry. Reading
// stops at `limit` bytes, and what the body holds beyond that is left unread.
bool Request::readBodyInto(std::string& out, std::size_t limit, std::string& error) {
    if (body == nullptr) {
        out.clear();
        return true;
    }
    // What `out` held is overwritten, not cleared first: a buffer reused for
    // every frame is then not filled with zeros again each time, only where
    // it grows.
    std::size_t len = 0;
    // The buffer grows with the bytes that arrive, never ahead of them by
    // more than one step: an announced length is only a promise, and a
    // client that announces megabytes and sends nothing must not cost them.
    // Beyond what it announced the buffer does not grow at all.
    while (len < limit) {
        const std::int64_t known = body->knownRemaining();
        // Checked only with the buffer full: nothing more is due, so growing it for another read
        // would be wasted.
        if (len == out.size() && known == 0) break;
        if (out.size() - len < 16384 && out.size() < limit) {
            // With an empty buffer, a limit of 1 MiB and 100000 bytes announced, the first step is
            // 65536. Once those are filled, doubling would give 131072, but the 34464 still due
            // cap it at 100000.
            std::size_t want = std::min(limit, std::max<std::size_t>(out.size() * 2, 65536));
            if (known > 0) want = std::min(want, std::max(out.size(), len + static_cast<std::size_t>(known)));
            if (want > out.size()) out.resize(want);
        }
        // A reused buffer can be larger than `limit`, so the room offered is cut to the smaller of
        // the two.
        const std::size_t n = body->read(out.data() + len, std::min(out.size(), limit) - len, error);
        if (n == 0) break;
        len += n;
    }
    // Removes the unfilled end, including any bytes left from the buffer's previous use.
    out.resize(len);
    return error.empty();
}

BodyRead Request::readBody(std::size_t limit) {
    BodyRead out;
    out.ok = readBodyInto(out.data, limit, out.error);
    return out;
}

// Replaces any earlier value of that name. Line breaks become spaces, since a raw one would end
// the header and let the rest of the value pass as another header line: "a\r\nX: b" is stored as
// "a  X: b".
void Response::setHeader(std::string_view name, std::string_view value) {
    std::string v(value);
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    headers_[canonicalHeaderName(name)] = std::string(text::trim(v));
}

namespace {

// A sized body produced into memory.
class StringSink : public BodySink {
public:
    // Only a reference is kept, so the string must outlive the sink. Appending to memory has no
    // peer to lose, hence the fixed answers below.
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(std::string_view bytes) override {
        out_.append(bytes);
        return true;
    }
    bool peerGone() override { return false; }

private:
    std::string& out_;
};

// Large enough that a read or a TLS write costs little per byte, small
// enough that many downloads at once hold little.
constexpr std::size_t kFilePiece = 256 << 10;

}  // namespace

SendResult BodySink::sendFile(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length) {
    return sendFileInPieces(file, offset, length, [this](std::string_view bytes) { return write(bytes); });
}

// Sends `length` bytes from `offset` through one reused buffer: 600 KiB goes out as 256, 256 and
// 88 KiB when reads come back full. The result separates a failing file, with a reason, from a
// sink that refused the bytes.
SendResult sendFileInPieces(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length,
                            const std::function<bool(std::string_view)>& write) {
    if (length <= 0) return {};
    const std::size_t cap = static_cast<std::size_t>(std::min<std::int64_t>(length, kFilePiece));
    // Plain new leaves the bytes uninitialised; make_unique would zero a buffer that the read
    // overwrites anyway.
    std::unique_ptr<char[]> buf(new char[cap]);
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(cap)));
        std::size_t got = 0;
        if (files::Status st = file.readAt(offset, buf.get(), want, got); !st.ok())
            return {SendResult::SourceFailed, "reading " + files::pathText(file.path()) + ": " + st.reason()};
        // Bytes are still owed but the file has no more. Without this check the loop would never
        // end, as neither offset nor length would move.
        if (got == 0)
            return {SendResult::SourceFailed,
                    "reading " + files::pathText(file.path()) + ": file ended early (truncated while sent)"};
        if (!write(std::string_view(buf.get(), got))) return {SendResult::SinkFailed, {}};
        // Advances by what was read, not by what was asked for, so a short read is simply
        // continued.
        offset += static_cast<std::int64_t>(got);
        length -= static_cast<std::int64_t>(got);
    }
    return {};
}

// A sized body is produced on first use and kept in `produced_`, so later calls return the same
// text without running the writer again. A size of zero never runs it.
const std::string& Response::body() const {
    if (shared_) return *shared_;
    if (sized_ && produced_.empty() && sizedSize_ > 0) {
        StringSink sink(produced_);
        sized_(sink);
    }
    return sized_ ? produced_ : body_;
}

std::string& Response::mutableBody() {
    if (shared_) {
        // Copied, because other holders may share the string and must not see the edits.
        body_ = *shared_;
        shared_.reset();
    }
    if (sized_) {
        // The writer has to be dropped after this line, not before: body() returns the produced
        // text only while `sized_` is set.
        body_ = body();
        sized_ = nullptr;
        produced_.clear();
    }
    return body_;
}

// A null pointer leaves an empty body, as the other two forms are cleared as well.
void Response::setSharedBody(std::shared_ptr<const std::string> bytes) {
    body_.clear();
    sized_ = nullptr;
    produced_.clear();
    shared_ = std::move(bytes);
}

// The writer is only stored here. `size` is taken on trust as the number of bytes it will write.
void Response::sizedBody(std::int64_t size, SizedBodyWriter writer) {
    body_.clear();
    shared_.reset();
    produced_.clear();
    sizedSize_ = size;
    sized_ = std::move(writer);
}

void Response::deleteHeader(std::string_view name) { headers_.erase(canonicalHeaderName(name)); }

// Null means the header is not set, which differs from one set to an empty value.
const std::string* Response::findHeader(std::string_view name) const {
    auto it = headers_.find(canonicalHeaderName(name));
    return it == headers_.end() ? nullptr : &it->second;
}

// An unlisted status gets an empty phrase, so callers need no check of their own. The views point
// at literals and stay valid for the whole run.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace lq::http
