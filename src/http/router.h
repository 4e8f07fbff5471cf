#pragma once
// Route tables: exact paths, one prefix path ending in "/", and the
// catch-all "/". Unclean paths are redirected (301) before any handler runs.
#include <string>
#include <vector>

#include "http/message.h"

namespace lq::http {

enum class Match { Exact, Prefix, CatchAll };

struct Route {
    std::string path;
    Match match;
    Handler handler;
};

using RouteTable = std::vector<Route>;

// Lexical path cleaning: repeated slashes, "." and ".." removed; a trailing
// slash is kept when `keepTrailingSlash` and the result is not "/".
std::string cleanPath(std::string_view path, bool keepTrailingSlash = true);

// Percent-decodes `s`; false when an escape is malformed.
bool percentDecode(std::string_view s, std::string& out);

// Dispatches one request through `table`, applying the redirect rules first.
void dispatch(const RouteTable& table, Request& req, Response& res);

// Writes a 301 to `location` in the form the method calls for.
void writeRedirect(const Request& req, Response& res, std::string_view location);

}  // namespace lq::http
