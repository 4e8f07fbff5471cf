#include "http/access.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "http/handler_replies.h"

namespace lq::http {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strict dotted decimal: four parts of 0..255 without leading zeros (which
// some parsers read as octal).
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    for (auto& part : out) {
        if (&part != out.data()) {
            if (s.empty() || s[0] != '.') return std::nullopt;
            s.remove_prefix(1);
        }
        size_t n = 0;
        unsigned value = 0;
        while (n < s.size() && n < 3 && isDigit(s[n])) value = value * 10 + unsigned(s[n++] - '0');
        if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
        part = static_cast<std::uint8_t>(value);
        s.remove_prefix(n);
    }
    if (!s.empty()) return std::nullopt;
    return out;
}

// The textual IPv6 forms: up to eight hex groups, one "::" gap, and an
// optional dotted IPv4 tail. No zone index.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
    std::vector<unsigned> head, tail;
    std::vector<unsigned>* cur = &head;
    bool gap = false;
    if (s.substr(0, 2) == "::") {
        gap = true;
        cur = &tail;
        s.remove_prefix(2);
    }
    while (!s.empty()) {
        size_t n = 0;
        unsigned value = 0;
        while (n < s.size() && n < 4 && text::hexValue(s[n]) >= 0)
            value = value * 16 + unsigned(text::hexValue(s[n++]));
        if (n < s.size() && s[n] == '.') {
            auto v4 = parseIPv4(s);
            if (!v4) return std::nullopt;
            cur->push_back(unsigned((*v4)[0]) << 8 | (*v4)[1]);
            cur->push_back(unsigned((*v4)[2]) << 8 | (*v4)[3]);
            break;
        }
        if (n == 0) return std::nullopt;
        cur->push_back(value);
        s.remove_prefix(n);
        if (s.empty()) break;
        if (s[0] != ':') return std::nullopt;
        s.remove_prefix(1);
        if (s.empty()) return std::nullopt;  // a lone trailing colon
        if (s[0] == ':') {
            if (gap) return std::nullopt;
            gap = true;
            cur = &tail;
            s.remove_prefix(1);
        }
    }
    size_t groups = head.size() + tail.size();
    if (gap ? groups > 7 : groups != 8) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    auto put = [&out](size_t group, unsigned v) {
        out[2 * group] = static_cast<std::uint8_t>(v >> 8);
        out[2 * group + 1] = static_cast<std::uint8_t>(v & 0xff);
    };
    for (size_t i = 0; i < head.size(); ++i) put(i, head[i]);
    for (size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
    return out;
}

bool isLoopbackIPv6(const std::array<std::uint8_t, 16>& a) {
    static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a == one) return true;
    // IPv4-mapped (::ffff:127.x.y.z).
    return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
           a[11] == 0xff && a[12] == 127;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port, when there is a
// colon, is up to five digits (RFC 3986 allows it empty).
struct HostPort {
    std::string_view host;
    bool bracketed = false;
    bool ok = false;
};

HostPort splitHostPort(std::string_view s) {
    HostPort out;
    std::string_view port;
    bool hasPort = false;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) return out;
        out.host = s.substr(1, close - 1);
        out.bracketed = true;
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return out;
            port = rest.substr(1);
            hasPort = true;
        }
    } else {
        size_t colon = s.rfind(':');
        out.host = s.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = s.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort && (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit))) return out;
    out.ok = true;
    return out;
}

bool isLoopbackAddress(const HostPort& hp) {
    if (!hp.ok) return false;
    if (hp.bracketed) {
        auto a = parseIPv6(hp.host);
        return a && isLoopbackIPv6(*a);
    }
    auto a = parseIPv4(hp.host);
    return a && (*a)[0] == 127;
}

// The authority a request names besides its Host header: the one inside an
// absolute-form target ("http://host:port/path"), or an authority-form target
// itself. Empty for the usual origin-form ("/path") and for "*".
std::optional<std::string_view> targetAuthority(std::string_view target) {
    if (target.empty() || target[0] == '/' || target == "*") return std::nullopt;
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    std::string_view rest = target.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The origin ("scheme://host[:port]") of an absolute URL such as a Referer.
std::string_view originOf(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

bool isOwn(const std::vector<std::string>& ownOrigins, std::string_view origin) {
    return std::find(ownOrigins.begin(), ownOrigins.end(), origin) != ownOrigins.end();
}

}  // namespace

// Every name the request used for the server must be a name of this PC. A
// browser always sends Host, so a request without one is refused too.
bool fromThisPC(const Request& req) {
    if (!isLoopbackPeer(req.remoteAddr) || !req.hasHeader("Host") || !isLoopbackHost(req.header("Host"))) return false;
    auto authority = targetAuthority(req.target);
    return !authority || isLoopbackHost(*authority);
}

bool crossSite(const Request& req, const std::vector<std::string>& ownOrigins) {
    for (const auto& h : req.headers) {
        if (text::equalsNoCase(h.name, "Sec-Fetch-Site")) {
            if (text::equalsNoCase(h.value, "cross-site")) return true;
        } else if (text::equalsNoCase(h.name, "Origin")) {
            if (!isOwn(ownOrigins, h.value)) return true;
        } else if (text::equalsNoCase(h.name, "Referer")) {
            if (!h.value.empty() && !isOwn(ownOrigins, originOf(h.value))) return true;
        }
    }
    return false;
}

std::string_view peerHost(std::string_view remoteAddr) {
    if (!remoteAddr.empty() && remoteAddr[0] == '[') {
        size_t close = remoteAddr.find(']');
        return close == std::string_view::npos ? remoteAddr : remoteAddr.substr(1, close - 1);
    }
    return remoteAddr.substr(0, remoteAddr.rfind(':'));
}

bool isReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool isLoopbackPeer(std::string_view remoteAddr) {
    HostPort hp = splitHostPort(remoteAddr);
    return isLoopbackAddress(hp);
}

bool isLoopbackHost(std::string_view host) {
    HostPort hp = splitHostPort(host);
    if (hp.ok && !hp.bracketed && text::equalsNoCase(hp.host, "localhost")) return true;
    return isLoopbackAddress(hp);
}

bool allowRequest(const Access& rule, const std::vector<std::string>& ownOrigins, const Request& req, Response& res,
                  const PairedCheck& paired, const Refusals& refusals) {
    const bool read = isReadMethod(req.method);
    const Reach reach = read ? rule.read : rule.change;
    if (reach != Reach::LAN) {
        const bool pc = fromThisPC(req);
        const bool pairedPeer = reach == Reach::Paired && paired && paired(req);
        if (!pc && !pairedPeer) {
            writeTextError(res, 403, reach == Reach::Paired ? refusals.notPaired : refusals.pcOnly);
            return false;
        }
        // The PC's routes answer its own pages, players and tools, never a
        // page of another site open in the PC's browser (which could, for
        // one, take every stream place with image tags). A paired phone's
        // cookie is sent by its browser to this site's own pages alone.
        if (!pairedPeer && crossSite(req, ownOrigins)) {
            writeTextError(res, 403, kCrossSiteMessage);
            return false;
        }
    }
    // Browsers name the sending page's origin on every cross-origin request
    // that may change state; a request without Origin comes from a native
    // client or from a same-origin page, so it passes.
    if (!read) {
        for (const auto& h : req.headers) {
            if (text::equalsNoCase(h.name, "Origin") && !isOwn(ownOrigins, h.value)) {
                writeTextError(res, 403, kCrossSiteMessage);
                return false;
            }
        }
    }
    return true;
}

}  // namespace lq::http
