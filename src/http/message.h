#pragma once
// What a handler sees of an HTTP exchange. Handlers never touch the
// connection: the request body arrives through a BodySource, the reply is
// collected in a Response and written by the server afterwards.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lq::http {

bool iequals(std::string_view a, std::string_view b);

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
};

struct Header {
    std::string name;   // as received
    std::string value;  // trimmed of surrounding blanks
};

struct BodyRead {
    std::string data;   // what was read, at most the limit
    bool ok = true;     // false when reading failed before the end or the limit
    std::string error;  // why, when !ok
};

class Request {
public:
    std::string method;     // exact, letter case kept
    std::string target;     // request-target as received
    std::string rawPath;    // path of the target, still percent-encoded
    std::string path;       // decoded path
    std::string rawQuery;   // after '?', without it
    int versionMinor = 1;   // HTTP/1.x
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

    BodySource* body = nullptr;  // null means an empty body
};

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

    void write(std::string_view bytes) { body_.append(bytes); }
    const std::string& body() const { return body_; }
    std::string& mutableBody() { return body_; }

private:
    int status_ = 200;
    std::map<std::string, std::string> headers_;
    std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;

// Reason phrase of a status code ("" when unknown).
std::string_view reasonPhrase(int status);

// Builds a request for in-process tests: `target` is split and decoded as the
// server does; `body` is served by an in-memory source owned by the request.
class TestRequest {
public:
    TestRequest(std::string method, std::string target,
                std::vector<Header> headers = {}, std::string body = {});
    Request& get() { return request_; }
    operator Request&() { return request_; }

private:
    class StringBody;
    Request request_;
    std::shared_ptr<BodySource> source_;
};

}  // namespace lq::http

namespace lq::http {
// The content type a browser would infer from the first 512 bytes of a body.
std::string_view detectContentType(std::string_view data);
}  // namespace lq::http
