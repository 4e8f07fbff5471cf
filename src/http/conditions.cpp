/*
 * Decides the outcome of conditional and range headers from a file's size and modification time,
 * and converts HTTP dates to and from Unix seconds. The check functions share two paths:
 * entity-tag headers go through a scan that looks just for "*", and date headers are parsed and
 * compared with the file's time. Cond::None leaves a header out of the decision, while True and
 * False say whether its condition holds. Nothing mutable is kept between calls, so the functions
 * can be called in any order.
 */
#include "http/conditions.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/calendar.h"

namespace lq::http {
namespace {

// Scans one entity-tag at the start of s; returns its length, 0 when malformed.
size_t scanETag(std::string_view s) {
    // A weak tag's prefix counts towards the returned length: W/"ab" gives 6, "ab" with its quotes
    // gives 4.
    size_t start = 0;
    if (s.substr(0, 2) == "W/") start = 2;
    if (s.size() - start < 2 || s[start] != '"') return 0;
    for (size_t i = start + 1; i < s.size(); ++i) {
        // Without the unsigned cast, bytes from 0x80 up could compare as negative where char is
        // signed and be refused.
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        return 0;
    }
    return 0;
}

// Accepts digits with at most one leading plus, which from_chars would not take itself. The digit
// loop shuts out a minus, so a parsed value is never negative; a number too large for 64 bits
// returns false.
bool parseInt64(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Both short tables follow the numbering of std::tm, January and Sunday being 0, because
// formatHTTPDate indexes them with tm_mon and tm_wday.
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// An unknown name gives -1, which parseHTTPDate passes on unchecked; makeTime turns it into an
// empty result.
int monthIndex(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (text::equalsNoCase(m, kMonths[i])) return i;
    return -1;
}

// The width must match exactly, so "2" is refused where two digits are due. Callers ask for at
// most four, which keeps the sum well inside an int.
bool digits(std::string_view s, size_t n, int& out) {
    if (s.size() != n) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Takes a month counted from 0 and refuses dates that do not exist, such as 29 February 2023,
// instead of rolling them over. The month test must come before mdays is indexed.
std::optional<std::int64_t> makeTime(int year, int mon, int day, int h, int m, int s) {
    if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 59) return std::nullopt;
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > mdays[mon] || (mon == 1 && day == 29 && !leap)) return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    int y = year - (mon < 2 ? 1 : 0);
    // January of year 0 gives y = -1. Division truncates towards zero, so the 399 is needed to
    // reach era -1 and keep yoe within 0..399.
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (mon + 10) % 12;  // March-based month, mon counts from 0
    // Starting the year in March puts the leap day last, so one formula gives the days before each
    // month: April (mp 1) gives 31, May (mp 2) gives 61.
    int doy = (153 * mp + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and the
    // epoch. For 1 January 1970, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + h * 3600 + m * 60 + s;
}

bool parseClock(std::string_view t, int& h, int& m, int& s) {
    return t.size() == 8 && t[2] == ':' && t[5] == ':' && digits(t.substr(0, 2), 2, h) &&
           digits(t.substr(3, 2), 2, m) && digits(t.substr(6, 2), 2, s);
}

// Whether an entity-tag list holds "*", read up to its end or its first
// malformed tag.
bool tagListHasStar(std::string_view list) {
    for (;;) {
        list = text::trim(list);
        if (list.empty()) return false;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        // A star inside a quoted tag is not seen here, since scanETag steps over the tag whole.
        if (list[0] == '*') return true;
        size_t n = scanETag(list);
        if (n == 0) return false;
        list.remove_prefix(n);
    }
}

}  // namespace

Cond checkIfMatch(const Request& req) {
    // Presence is tested apart from the value: an empty If-Match still counts as sent and fails.
    if (!req.hasHeader("If-Match")) return Cond::None;
    return tagListHasStar(req.header("If-Match")) ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& req) {
    if (!req.hasHeader("If-None-Match")) return Cond::None;
    return tagListHasStar(req.header("If-None-Match")) ? Cond::False : Cond::True;
}

namespace {

// Whether the file was last modified no later than the date in `header`;
// unset when the header is absent or no date, or the time is unknown.
std::optional<bool> unmodifiedSince(const Request& req, std::string_view header, std::optional<std::int64_t> mod) {
    std::string_view v = req.header(header);
    if (v.empty() || !mod) return std::nullopt;
    auto t = parseHTTPDate(v);
    if (!t) return std::nullopt;
    // Equal seconds count as unmodified, so a client that echoes the date it was given gets a
    // match.
    return *mod <= *t;
}

}  // namespace

Cond checkIfUnmodifiedSince(const Request& req, std::optional<std::int64_t> mod) {
    auto same = unmodifiedSince(req, "If-Unmodified-Since", mod);
    if (!same) return Cond::None;
    return *same ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& req, std::optional<std::int64_t> mod) {
    if (req.method != "GET" && req.method != "HEAD") return Cond::None;
    auto same = unmodifiedSince(req, "If-Modified-Since", mod);
    if (!same) return Cond::None;
    return *same ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& req, std::optional<std::int64_t> mod) {
    if (req.method != "GET" && req.method != "HEAD") return Cond::None;
    if (!req.hasHeader("If-Range")) return Cond::None;
    std::string_view ir = req.header("If-Range");
    if (ir.empty()) return Cond::None;
    if (scanETag(ir) != 0) return Cond::False;
    if (!mod) return Cond::False;
    auto t = parseHTTPDate(ir);
    if (!t) return Cond::False;
    // Equality is required here, unlike in unmodifiedSince: a file older than the date is also a
    // different file from the one the client holds part of.
    return *t == *mod ? Cond::True : Cond::False;
}

// Appends to `out` in the order listed. For a size of 100, "bytes=0-9,90-200,-5" gives start and
// length 0/10, 90/10 and 95/5.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
    s = text::trim(s);
    if (s.substr(0, 6) != "bytes=") return RangeError::Invalid;
    bool noOverlap = false;
    std::string_view rest = s.substr(6);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view ra = text::trim(rest.substr(0, comma));
        if (!ra.empty()) {
            size_t dash = ra.find('-');
            if (dash == std::string_view::npos) return RangeError::Invalid;
            std::string_view startText = text::trim(ra.substr(0, dash));
            std::string_view endText = text::trim(ra.substr(dash + 1));
            ByteRange r{};
            if (startText.empty()) {
                // Suffix form "-N": the last N bytes.
                if (endText.empty() || endText[0] == '-') return RangeError::Invalid;
                std::int64_t n;
                if (!parseInt64(endText, n)) return RangeError::Invalid;
                // A suffix longer than the file means the whole file; without the cap the start
                // would be negative.
                if (n > size) n = size;
                r.start = size - n;
                r.length = size - r.start;
            } else {
                std::int64_t i;
                if (!parseInt64(startText, i) || i < 0) return RangeError::Invalid;
                // A start at or past the end drops this range alone; the others in the list can
                // still be served.
                if (i >= size) {
                    noOverlap = true;
                    goto next;
                }
                r.start = i;
                if (endText.empty()) {
                    r.length = size - r.start;
                } else {
                    std::int64_t e;
                    // The order is checked before the end is clamped. As the start is below
                    // `size`, clamping cannot put the end before it.
                    if (!parseInt64(endText, e) || r.start > e) return RangeError::Invalid;
                    if (e >= size) e = size - 1;
                    r.length = e - r.start + 1;
                }
            }
            // One beyond the cap is enough to know the list is too long;
            // the rest is still checked for syntax.
            if (out.size() <= kMaxRanges) out.push_back(r);
        }
    next:
        // This test must precede the removal: npos + 1 wraps to 0, and the loop would read the
        // same text forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Ranges that were dropped matter only if none was kept. A list of nothing but commas returns
    // None with nothing added.
    if (noOverlap && out.empty()) return RangeError::NoOverlap;
    return RangeError::None;
}

std::string formatHTTPDate(std::int64_t unixSeconds) {
    auto t = static_cast<std::time_t>(unixSeconds);
    const std::tm tm = calendar::utc(t);
    char buf[64];
    // Names come from the tables above, so the process locale cannot change them.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Tries three layouts in turn, testing length and separators before slicing. The weekday must be a
// known name but is not compared with the date. Once a layout fits, makeTime's answer is final,
// even when empty.
std::optional<std::int64_t> parseHTTPDate(std::string_view v) {
    int day, year, h, m, s;
    // IMF-fixdate: "Tue, 02 Jan 2024 03:04:05 GMT"
    if (v.size() == 29 && v[3] == ',' && v[4] == ' ' && v[7] == ' ' && v[11] == ' ' && v[16] == ' ' && v[25] == ' ') {
        bool dayOk = false;
        for (auto d : kDays) dayOk = dayOk || text::equalsNoCase(v.substr(0, 3), d);
        if (dayOk && digits(v.substr(5, 2), 2, day) && digits(v.substr(12, 4), 4, year) &&
            parseClock(v.substr(17, 8), h, m, s) && v.substr(26) == "GMT")
            return makeTime(year, monthIndex(v.substr(8, 3)), day, h, m, s);
    }
    // RFC 850: "Tuesday, 02-Jan-24 03:04:05 GMT"
    size_t comma = v.find(", ");
    if (comma != std::string_view::npos) {
        bool dayOk = false;
        for (auto d : kLongDays) dayOk = dayOk || text::equalsNoCase(v.substr(0, comma), d);
        std::string_view r = v.substr(comma + 2);
        if (dayOk && r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r[18] == ' ' &&
            digits(r.substr(0, 2), 2, day) && digits(r.substr(7, 2), 2, year) && parseClock(r.substr(10, 8), h, m, s) &&
            r.substr(19) == "GMT") {
            // Two-digit years run from 1969 to 2068: 69 becomes 1969, 68 becomes 2068.
            year += year >= 69 ? 1900 : 2000;
            return makeTime(year, monthIndex(r.substr(3, 3)), day, h, m, s);
        }
    }
    // asctime: "Tue Jan  2 03:04:05 2024"
    if (v.size() == 24 && v[3] == ' ' && v[7] == ' ' && v[10] == ' ' && v[19] == ' ') {
        bool dayOk = false;
        for (auto d : kDays) dayOk = dayOk || text::equalsNoCase(v.substr(0, 3), d);
        std::string_view d = v.substr(8, 2);
        // This layout pads a one-digit day with a space, which digits() would refuse, so the digit
        // is read alone.
        bool dOk = d[0] == ' ' ? digits(d.substr(1), 1, day) : digits(d, 2, day);
        if (dayOk && dOk && parseClock(v.substr(11, 8), h, m, s) && digits(v.substr(20, 4), 4, year))
            return makeTime(year, monthIndex(v.substr(4, 3)), day, h, m, s);
    }
    return std::nullopt;
}

}  // namespace lq::http
