#pragma once
// Request heads: finding where one ends among the bytes received so far, and
// parsing a complete one. Plain functions over bytes; the connection code
// feeds them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lq::http {

// The request line, the header lines and the closing empty line together.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;
// Header lines per request: a head of many tiny lines would otherwise cost
// far more to hold than it weighs on the wire.
inline constexpr std::size_t kMaxHeaderFields = 100;

enum class HeadEnd { Found, NeedMore, TooLarge, TooManyFields };

// Finds the end of a head while its bytes arrive. Each call gets everything
// received for this head so far, from its first byte; bytes already looked
// at are not scanned again.
class HeadScanner {
public:
    HeadEnd scan(std::string_view received);
    // The head's size through its final LF, once scan() returned Found.
    std::size_t length() const { return length_; }

private:
    std::size_t scanned_ = 0;    // bytes looked at
    std::size_t lineStart_ = 0;  // where the current line begins
    std::size_t lines_ = 0;      // complete lines, the request line included
    std::size_t length_ = 0;
};

// What the connection needs to know of a request beyond the Request itself.
struct RequestFraming {
    std::string connection;  // the Connection header values, joined by ","
    bool hasBody = false;
    bool chunked = false;
    std::int64_t contentLength = 0;
    bool expectContinue = false;
    bool expectFailed = false;
};

// Parses a complete head (as HeadScanner found it) into `req` and `framing`.
// The header views of `req` point into `head`, which must outlive them.
// Returns an empty string on success, otherwise the fixed reply to send
// before closing the connection.
std::string parseRequestHead(std::string_view head, Request& req, RequestFraming& framing);

// A reply written as a fixed string, with no Date, before any handler runs.
std::string fixedError(const std::string& status, const std::string& body);

// Whether a comma-separated header value lists `token` (case-insensitive).
bool hasToken(std::string_view list, std::string_view token);

}  // namespace lq::http
