#pragma once
// What a handler sees of an HTTP exchange. Handlers never touch the
// connection: the request body arrives through a BodySource, the reply is
// collected in a Response and written by the server afterwards.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/text.h"

namespace lq::files {
class ReadOnlyFile;
}

namespace lq::http {

// Canonical header-name form: first letter and each letter after '-' upper
// case, the rest lower case ("content-type" -> "Content-Type").
std::string canonicalHeaderName(std::string_view name);

class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to n bytes. Returns the count, 0 at the end of the body. On a
    // broken body (bad chunk framing, connection lost) sets `error` and
    // returns 0.
    virtual std::size_t read(char* buf, std::size_t n, std::string& error) = 0;
    // The bytes still to come when the client said how many (-1 otherwise).
    virtual std::int64_t knownRemaining() const { return -1; }
};

// A request header as views into storage that whoever built the request owns
// (the connection's received head, or a test's copies), so a head of a
// megabyte does not turn into a megabyte of small strings.
struct Header {
    Header(std::string_view n, std::string_view v) : name(n), value(v) {}
    // A temporary string would leave the view dangling: refused at compile time.
    // (clang-format 14 cannot lay out a requires clause.)
    // clang-format off
    template <class N, class V>
        requires std::is_same_v<N, std::string> || std::is_same_v<V, std::string>
    Header(N&&, V&&) = delete;
    // clang-format on

    std::string_view name;   // as received
    std::string_view value;  // trimmed of surrounding blanks
};

struct BodyRead {
    std::string data;   // what was read, at most the limit
    bool ok = true;     // false when reading failed before the end or the limit
    std::string error;  // why, when !ok
};

class Request {
public:
    std::string method;    // exact, letter case kept
    std::string target;    // request-target as received
    std::string rawPath;   // path of the target, still percent-encoded
    std::string path;      // decoded path
    std::string rawQuery;  // after '?', without it
    int versionMinor = 1;  // HTTP/1.x
    std::vector<Header> headers;
    std::string remoteAddr;  // "ip:port", IPv6 as "[ip]:port"

    // First value of a header (name case-insensitive), "" when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;

    // First value of a query parameter (decoded), "" when absent.
    std::string queryValue(std::string_view key) const;

    // Reads the body lazily, at most `limit` bytes (fewer when it ends
    // first). The server answers "100 Continue" on the first read when the
    // client asked for it.
    BodyRead readBody(std::size_t limit);
    // The same into `out`, replacing what it held and growing it as the
    // bytes come (storage and size it already has are reused): false, with
    // `error` set, when reading failed.
    bool readBodyInto(std::string& out, std::size_t limit, std::string& error);

    BodySource* body = nullptr;  // null means an empty body
};

// How sending a body from its source went.
struct SendResult {
    enum Kind {
        Done,
        SinkFailed,    // the client can no longer be written to
        SourceFailed,  // the source failed to give its bytes: `error` says why
    };
    Kind kind = Done;
    std::string error;
    bool ok() const { return kind == Done; }
};

// Where a streamed reply body goes while it is produced.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Sends `bytes` now; false when the client can no longer be written to.
    virtual bool write(std::string_view bytes) = 0;
    // True when the client has closed the connection (checked without
    // waiting), for a producer that has nothing to send for a while.
    virtual bool peerGone() = 0;
    // Sends `length` bytes of `file` from `offset`: a file that ends before
    // them is SourceFailed. The default reads pieces into a buffer and
    // writes them; a sink over a socket may have the system copy them.
    virtual SendResult sendFile(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length);
};

// Reads `length` bytes of `file` from `offset` in pieces of some hundred
// KiB (the memory this takes does not grow with the file) and hands each to
// `write`, which returns false when its client is gone.
SendResult sendFileInPieces(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length,
                            const std::function<bool(std::string_view)>& write);

// Produces a body of a length announced beforehand, through the sink.
// Running it again produces the same bytes.
using SizedBodyWriter = std::function<SendResult(BodySink&)>;

// Produces a streamed body: writes through the sink until it is done or a
// write fails, then returns.
using BodyWriter = std::function<void(BodySink&)>;

class Response {
public:
    int status() const { return status_; }
    void setStatus(int code) { status_ = code; }

    // Sets (replaces) a header; the name is stored in canonical form. CR and
    // LF in the value become spaces, and the value is trimmed of blanks.
    void setHeader(std::string_view name, std::string_view value);
    void deleteHeader(std::string_view name);
    const std::string* findHeader(std::string_view name) const;
    // Headers in the order they are written: sorted by canonical name.
    const std::map<std::string, std::string>& headers() const { return headers_; }

    // Appends to the body (a shared or sized body is copied first).
    void write(std::string_view bytes) { mutableBody().append(bytes); }
    // The body's bytes. A sized body is produced into memory for this (for
    // tests and handlers that look at a reply); the server never asks.
    const std::string& body() const;
    std::string& mutableBody();

    // The body is `bytes`, sent as it is: every reader of a large buffer holds
    // a reference to it rather than a copy, for as long as its reply is sent.
    void setSharedBody(std::shared_ptr<const std::string> bytes);

    // The body is produced by `writer` while the reply is sent, for a reply of
    // no known length (a live stream). The server writes the head without
    // Content-Length, runs the writer after it (not for HEAD), then closes the
    // connection, which is what ends the body.
    void streamBody(BodyWriter writer) { writer_ = std::move(writer); }
    const BodyWriter& bodyWriter() const { return writer_; }

    // The body is `size` bytes that `writer` produces while the reply is sent
    // (a file read in pieces, memory that outlives the reply), so that it is
    // never held whole. The head announces the size; the connection closes
    // after a writer that failed or wrote another count. Not run for HEAD.
    void sizedBody(std::int64_t size, SizedBodyWriter writer);
    bool hasSizedBody() const { return static_cast<bool>(sized_); }
    std::int64_t sizedBodySize() const { return sizedSize_; }
    const SizedBodyWriter& sizedBodyWriter() const { return sized_; }

private:
    int status_ = 200;
    std::map<std::string, std::string> headers_;
    std::string body_;
    std::shared_ptr<const std::string> shared_;
    BodyWriter writer_;
    SizedBodyWriter sized_;
    std::int64_t sizedSize_ = 0;
    mutable std::string produced_;  // a sized body, once body() asked for it
};

using Handler = std::function<void(Request&, Response&)>;

// Reason phrase of a status code ("" when unknown).
std::string_view reasonPhrase(int status);

}  // namespace lq::http
