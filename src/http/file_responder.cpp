/*
 * Turns a block of memory or an opened file into a reply. The embedded-folder handler resolves a
 * path to a table entry and passes its data on as memory, the disk handler opens a file, and both
 * end in one common routine. That routine settles the conditional headers first, then Range, then
 * the content type, and returns early with 412, 304, 416 or 500. Otherwise it announces an exact
 * length and leaves a writer on the response. The writer runs later, so it carries its own copies
 * of what it needs, including a shared hold on the open file.
 */
#include "http/file_responder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <cstdlib>
#include <memory>
#include <vector>

#include "http/conditions.h"
#include "http/sniff.h"
#include "http/handler_replies.h"
#include "http/router.h"
#include "platform/files.h"

namespace lq::http {
namespace {

// Error replies of the responder drop what described the file.
void serveError(Response& res, int status, std::string_view message) {
    // A caller may have set caching and validator headers for the file beforehand; left in place,
    // they would let the error text be cached or validated as if it were the file. Content-Range
    // is not dropped, which the 416 reply relies on.
    res.deleteHeader("Cache-Control");
    res.deleteHeader("ETag");
    res.deleteHeader("Last-Modified");
    res.deleteHeader("Content-Encoding");
    writeTextError(res, status, message);
}

// The end position is inclusive, hence the minus one: start 0, length 500, size 1200 gives "bytes
// 0-499/1200".
std::string contentRange(std::int64_t start, std::int64_t length, std::int64_t size) {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

// Thirty bytes become 60 hex digits, two per byte with the high half first. The characters need no
// quoting in the Content-Type header.
std::string newBoundary() {
    unsigned char raw[30];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The location is relative, so the client resolves it against the URL it asked for. With query
// "a=1", "./" becomes "./?a=1".
void localRedirect(const Request& req, Response& res, std::string location) {
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    // The query is the client's: a backslash or a control byte in it is
    // escaped as in every other Location.
    res.setHeader("Location", escapeLocation(location));
    res.setStatus(301);
}

// HTTP dates carry whole seconds, so the time is rounded down, also before 1970: -1.5 s is cut to
// -1 by the cast, differs from the original, and becomes -2.
std::optional<std::int64_t> toSeconds(std::optional<FileTime> t) {
    if (!t) return std::nullopt;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    if (t->time_since_epoch().count() < 0 && std::chrono::seconds(secs) != t->time_since_epoch()) --secs;  // floor
    if (t->time_since_epoch().count() == 0) return std::nullopt;  // the epoch means "unknown"
    return secs;
}

}  // namespace

// Looks only at what follows the last dot, and compares letter case exactly: "a.PNG" yields an
// empty view, which makes the caller fall back to sniffing.
std::string_view contentTypeForName(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = name.substr(dot);
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".wasm") return "application/wasm";
    if (ext == ".tflite") return "application/octet-stream";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".svg") return "image/svg+xml";
    return {};
}

namespace {

// What a reply is cut from: memory that outlives the reply (sent from where
// it is) or a file open for reading (read only where a range asks).
struct Source {
    // When `file` is set it is the source and `memory` is ignored. Copies are cheap and share the
    // file, which therefore stays open as long as a pending writer holds one.
    std::int64_t size = 0;
    std::string_view memory;
    std::shared_ptr<const files::ReadOnlyFile> file;

    // Sends `length` bytes from `start`.
    SendResult send(BodySink& sink, std::int64_t start, std::int64_t length) const {
        if (file) return sink.sendFile(*file, start, length);
        if (!sink.write(memory.substr(static_cast<size_t>(start), static_cast<size_t>(length))))
            return {SendResult::SinkFailed, {}};
        return {};
    }

    // The first bytes, as much as content sniffing looks at; false when the
    // file can't be read.
    bool head(std::string& out) const {
        if (!file) {
            out.assign(memory.substr(0, kSniffBytes));
            return true;
        }
        // A read may return fewer bytes than asked for, so the loop goes on until the buffer is
        // full or a read yields nothing. The final resize cuts off the part that was never filled.
        out.resize(static_cast<size_t>(std::min<std::int64_t>(size, kSniffBytes)));
        std::size_t got = 0;
        while (got < out.size()) {
            std::size_t n = 0;
            if (!file->readAt(static_cast<std::int64_t>(got), out.data() + got, out.size() - got, n).ok()) return false;
            if (n == 0) break;
            got += n;
        }
        out.resize(got);
        return true;
    }

    static constexpr std::size_t kSniffBytes = 512;
};

// One part of a multipart reply: its header, then its range.
struct Part {
    std::string header;
    ByteRange range;
};

// The steps depend on their order: preconditions can end the reply before a range is parsed, and
// the ranges must be final before length, status and writer are chosen from them.
void serveSource(const Request& req, Response& res, std::string_view name, const Source& src,
                 std::optional<FileTime> modTime) {
    auto mod = toSeconds(modTime);
    if (mod) res.setHeader("Last-Modified", formatHTTPDate(*mod));

    // If-Unmodified-Since counts only when If-Match gave no verdict; a tag comparison outranks a
    // date.
    Cond c = checkIfMatch(req);
    if (c == Cond::None) c = checkIfUnmodifiedSince(req, mod);
    if (c == Cond::False) {
        res.setStatus(412);
        return;
    }
    bool notModified = false;
    // A False verdict means the client already has this content: 304 for GET and HEAD, 412 for
    // other methods. If-Modified-Since is consulted only on None, so a True from the tags is not
    // overturned by the date.
    switch (checkIfNoneMatch(req)) {
        case Cond::False:
            if (req.method == "GET" || req.method == "HEAD") {
                notModified = true;
            } else {
                res.setStatus(412);
                return;
            }
            break;
        case Cond::None: notModified = checkIfModifiedSince(req, mod) == Cond::False; break;
        case Cond::True: break;
    }
    if (notModified) {
        // A 304 has no body, so the headers describing one go. ETag and Last-Modified stay for the
        // client to refresh its stored copy.
        res.deleteHeader("Content-Type");
        res.deleteHeader("Content-Length");
        res.deleteHeader("Content-Encoding");
        res.setStatus(304);
        return;
    }
    // A failed If-Range means the client's partial copy is of other content, so it gets the whole
    // file rather than a piece that would not fit.
    bool rangeWanted = req.hasHeader("Range") && checkIfRange(req, mod) != Cond::False;

    const std::int64_t size = src.size;
    std::vector<ByteRange> ranges;
    if (rangeWanted) {
        switch (parseRange(req.header("Range"), size, ranges)) {
            case RangeError::Invalid: serveError(res, 416, "invalid range"); return;
            case RangeError::NoOverlap:
                // No range can overlap an empty file; it is answered as a plain 200 of length zero
                // instead of an error.
                if (size == 0) {
                    ranges.clear();
                    break;
                }
                res.setHeader("Content-Range", "bytes */" + std::to_string(size));
                serveError(res, 416, "invalid range: failed to overlap");
                return;
            case RangeError::None: break;
        }
        // A reply larger than the file, or cut into more parts than any real
        // client asks for, is refused by sending the whole file instead.
        std::int64_t sum = 0;
        // For a file of 1000 bytes, the ranges 0-599 and 300-999 add up to 600 + 700 = 1300, so
        // both are dropped and the reply is a 200 with all 1000 bytes.
        for (auto& r : ranges) sum += r.length;
        if (sum > size || ranges.size() > kMaxRanges) ranges.clear();
    }

    // A type set by the caller is kept; then the name's; only then are the
    // first bytes looked at.
    std::string ctype;
    // The type is copied out because a multipart reply replaces the header below, while each part
    // still has to name the file's own type.
    if (const std::string* set = res.findHeader("Content-Type")) {
        ctype = *set;
    } else {
        ctype = std::string(contentTypeForName(name));
        if (ctype.empty()) {
            std::string first;
            if (!src.head(first)) {
                serveError(res, 500, "500 Internal Server Error");
                return;
            }
            ctype = std::string(detectContentType(first));
        }
        res.setHeader("Content-Type", ctype);
    }

    const bool head = req.method == "HEAD";
    std::int64_t length = 0;
    SizedBodyWriter writer;
    if (ranges.size() == 1) {
        const ByteRange r = ranges[0];
        res.setHeader("Content-Range", contentRange(r.start, r.length, size));
        length = r.length;
        // Captured by value: `ranges` is gone by the time the writer runs.
        writer = [src, r](BodySink& sink) { return src.send(sink, r.start, r.length); };
    } else if (ranges.size() > 1) {
        // Every part's header is known before any byte is read, so the
        // length is announced and the parts stream one after the other.
        std::string boundary = newBoundary();
        std::vector<Part> parts;
        bool first = true;
        for (const auto& r : ranges) {
            // The line break before a later delimiter ends the previous part's data; the first
            // delimiter has nothing before it.
            std::string h = first ? "--" : "\r\n--";
            first = false;
            h += boundary;
            h += "\r\nContent-Range: " + contentRange(r.start, r.length, size) + "\r\nContent-Type: " + ctype +
                 "\r\n\r\n";
            // This sum has to match the writer's output byte for byte, since it becomes
            // Content-Length. The closing delimiter adds 68 bytes: 4 before the 60-digit boundary
            // and 4 after it.
            length += static_cast<std::int64_t>(h.size()) + r.length;
            parts.push_back({std::move(h), r});
        }
        std::string closing = "\r\n--" + boundary + "--\r\n";
        length += static_cast<std::int64_t>(closing.size());
        res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
        writer = [src, parts = std::move(parts), closing = std::move(closing)](BodySink& sink) {
            for (const Part& p : parts) {
                if (!sink.write(p.header)) return SendResult{SendResult::SinkFailed, {}};
                // The first failure ends the reply and is passed on, so the sender learns whether
                // the source or the sink gave out.
                if (SendResult r = src.send(sink, p.range.start, p.range.length); !r.ok()) return r;
            }
            if (!sink.write(closing)) return SendResult{SendResult::SinkFailed, {}};
            return SendResult{};
        };
    } else {
        length = size;
        writer = [src](BodySink& sink) { return src.send(sink, 0, src.size); };
    }
    // Set for HEAD as well, which announces the length a GET would have but gets no writer.
    res.setHeader("Content-Length", std::to_string(length));
    // An empty list here covers both no range asked for and ranges discarded above, so either way
    // the status is 200.
    res.setStatus(ranges.empty() ? 200 : 206);
    res.mutableBody().clear();
    if (!head) res.sizedBody(length, std::move(writer));
    res.setHeader("Accept-Ranges", "bytes");
}

}  // namespace

// `file` stays null, which makes the source send straight from `data`.
void serveContent(const Request& req, Response& res, std::string_view name, std::string_view data,
                  std::optional<FileTime> modTime) {
    Source src;
    src.size = static_cast<std::int64_t>(data.size());
    src.memory = data;
    serveSource(req, res, name, src, modTime);
}

void serveDiskFile(const Request& req, Response& res, const std::filesystem::path& file) {
    auto opened = std::make_shared<files::ReadOnlyFile>();
    if (files::Status st = opened->open(file); !st.ok()) {
        using E = std::errc;
        const std::error_code& e = st.code;
        // Comparing with std::errc goes through the generic error conditions, so the system's own
        // codes for the same failure match too.
        if (e == E::no_such_file_or_directory || e == E::not_a_directory) serveError(res, 404, "404 page not found");
        else if (e == E::permission_denied || e == E::operation_not_permitted) serveError(res, 403, "403 Forbidden");
        else serveError(res, 500, "500 Internal Server Error");
        return;
    }
    Source src;
    src.size = opened->size();
    std::optional<FileTime> mod = opened->modified();
    // Size and time are read before this move, which leaves `opened` null.
    src.file = std::move(opened);
    serveSource(req, res, file.filename().string(), src, mod);
}

void serveEmbeddedFolder(const Request& req, Response& res, std::span<const EmbeddedFile> table) {
    const std::string& u = req.path;
    const std::string index = "/index.html";
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // path. "/docs/index.html" is sent to "./", that is "/docs/", keeping one address per page.
    if (u.size() >= index.size() && u.compare(u.size() - index.size(), index.size(), index) == 0) {
        localRedirect(req, res, "./");
        return;
    }
    // The lookup name has no leading slash, so the root path becomes the empty name handled next.
    std::string name = cleanPath(u, false).substr(1);
    if (name.empty()) {
        const EmbeddedFile* f = findEmbedded(table, "index.html");
        if (!f) {
            writeTextError(res, 404, "404 page not found");
            return;
        }
        serveContent(req, res, f->name, f->data, std::nullopt);
        return;
    }
    const EmbeddedFile* f = findEmbedded(table, name);
    if (!f) {
        writeTextError(res, 404, "404 page not found");
        return;
    }
    // With name "css/site.css" the target is "../site.css", which a client at "/css/site.css/"
    // resolves to "/css/site.css". Served in place, relative links inside the file would resolve
    // one level too deep.
    if (!u.empty() && u.back() == '/') {
        size_t slash = name.rfind('/');
        localRedirect(req, res, "../" + (slash == std::string::npos ? name : name.substr(slash + 1)));
        return;
    }
    serveContent(req, res, f->name, f->data, std::nullopt);
}

}  // namespace lq::http
