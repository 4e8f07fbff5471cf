#include "http/router.h"
#include "base/text.h"

#include <vector>

#include "http/handler_replies.h"

namespace lq::http {
namespace {

// The path split at literal slashes, each segment decoded on its own, so an
// encoded slash ("%2F") never acts as a separator.
std::vector<std::string> segments(std::string_view raw) {
    std::vector<std::string> out;
    if (!raw.empty() && raw[0] == '/') raw.remove_prefix(1);
    for (;;) {
        size_t slash = raw.find('/');
        std::string seg;
        if (!percentDecode(raw.substr(0, slash), seg)) seg = std::string(raw.substr(0, slash));
        out.push_back(std::move(seg));
        if (slash == std::string_view::npos) break;
        raw.remove_prefix(slash + 1);
    }
    return out;
}

// Compares a route's literal path with decoded request segments, walking the
// route path in place (this runs for every route on every request).
// `prefix`: the route's last (empty) segment stands for any remainder.
bool sameSegments(std::string_view routePath, const std::vector<std::string>& segs, bool prefix) {
    routePath.remove_prefix(1);  // route paths begin with "/"
    size_t i = 0;
    for (;; ++i) {
        size_t slash = routePath.find('/');
        std::string_view seg = routePath.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (prefix && last) return i < segs.size();
        if (i >= segs.size() || segs[i] != seg) return false;
        if (last) return i + 1 == segs.size();
        routePath.remove_prefix(slash + 1);
    }
}

const Route* findExact(const RouteTable& table, const std::vector<std::string>& segs) {
    for (const auto& r : table)
        if (r.match == Match::Exact && sameSegments(r.path, segs, false)) return &r;
    return nullptr;
}

// Exact > prefix > catch-all.
const Route* find(const RouteTable& table, const std::vector<std::string>& segs) {
    if (const Route* exact = findExact(table, segs)) return exact;
    const Route* all = nullptr;
    for (const auto& r : table) {
        if (r.match == Match::Prefix && sameSegments(r.path, segs, true)) return &r;
        if (r.match == Match::CatchAll && !all) all = &r;
    }
    return all;
}

std::string withQuery(std::string path, const Request& req) {
    if (!req.rawQuery.empty()) path += "?" + req.rawQuery;
    return path;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Bytes outside printable ASCII are written as %XX in a Location, and so is
// a backslash: browsers read "/\host" like "//host", another server.
std::string escapeLocation(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80 || c < 0x21 || c == 0x7f || c == '\\') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool percentDecode(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int hi = text::hexValue(s[i + 1]), lo = text::hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string cleanPath(std::string_view p, bool keepTrailingSlash) {
    if (p.empty()) return "/";
    std::string path(p);
    if (path[0] != '/') path.insert(path.begin(), '/');
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    rest.remove_prefix(1);
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg.empty() || seg == ".") {
            // repeated slash or "."
        } else if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto seg : parts) {
        out += '/';
        out.append(seg);
    }
    if (out.empty()) out = "/";
    if (keepTrailingSlash && path.back() == '/' && out != "/") out += '/';
    return out;
}

void writeRedirect(const Request& req, Response& res, std::string_view location) {
    std::string loc = escapeLocation(location);
    res.setHeader("Location", loc);
    res.setStatus(301);
    if (req.method == "GET" || req.method == "HEAD") {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        if (req.method == "GET") res.write("<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
    }
}

// The order of the checks: access first, on the route that the cleaned path
// reaches, so another spelling of a path ("//frame.jpg", "/./viewer") has
// the same rule, and a refused client learns nothing beyond the 403: not the
// clean spelling from a redirect, nor the methods a handler takes from a 405.
void dispatch(const RouteTable& table, Request& req, Response& res) {
    for (const auto& [name, value] : table.headers) res.setHeader(name, value);
    if (req.method == "CONNECT") {
        // Matched as it stands: no cleaning, no redirects.
        const Route* r = req.rawPath.empty() ? nullptr : find(table, segments(req.rawPath));
        if (!r) writeTextError(res, 404, "404 page not found");
        else if (allowRequest(r->access, table.origins, req, res, table.paired, table.refusals)) r->handler(req, res);
        return;
    }
    std::string cleaned = cleanPath(req.rawPath);
    auto segs = segments(cleaned);
    const Route* exact = findExact(table, segs);
    const Route* r = exact ? exact : find(table, segs);
    if (r && !allowRequest(r->access, table.origins, req, res, table.paired, table.refusals)) return;
    if (!exact) {
        // The root of a subtree asked for without its slash: one hop to it.
        auto withSlash = segs;
        withSlash.emplace_back();
        for (const auto& r : table) {
            if (r.match == Match::Prefix && sameSegments(r.path, withSlash, false) && cleaned + "/" != req.rawPath) {
                writeRedirect(req, res, withQuery(cleaned + "/", req));
                return;
            }
        }
    }
    if (cleaned != req.rawPath) {
        writeRedirect(req, res, withQuery(cleaned, req));
        return;
    }
    if (r) r->handler(req, res);
    else writeTextError(res, 404, "404 page not found");
}

}  // namespace lq::http
