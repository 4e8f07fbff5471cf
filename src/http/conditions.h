#pragma once
// The request headers that make a file reply conditional or partial:
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range
// and Range, decided from a file's size and modification time alone; and the
// HTTP dates they carry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace lq::http {

// Parses an HTTP date (IMF-fixdate, RFC 850, asctime); empty when it does not parse.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);  // seconds since the epoch
// Formats seconds since the epoch as an IMF-fixdate.
std::string formatHTTPDate(std::int64_t unixSeconds);

// A condition's outcome; None when the header is absent or not applicable.
enum class Cond { None, True, False };

// `mod` is the file's modification time in seconds, empty when unknown. No
// file here has an entity-tag, so a listed tag never matches.
Cond checkIfMatch(const Request& req);
Cond checkIfNoneMatch(const Request& req);
Cond checkIfUnmodifiedSince(const Request& req, std::optional<std::int64_t> mod);
Cond checkIfModifiedSince(const Request& req, std::optional<std::int64_t> mod);
Cond checkIfRange(const Request& req, std::optional<std::int64_t> mod);

// Ranges honoured in one request: each part costs a header of some hundred
// bytes, so a long list of one-byte ranges would turn a small request into a
// reply many times the file's size.
constexpr std::size_t kMaxRanges = 50;

struct ByteRange {
    std::int64_t start;
    std::int64_t length;
};

enum class RangeError { None, Invalid, NoOverlap };

// Parses a Range header against a file of `size` bytes. At most kMaxRanges+1
// ranges are kept: one beyond the cap tells that the list is too long.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out);

}  // namespace lq::http
