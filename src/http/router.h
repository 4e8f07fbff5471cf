#pragma once
// Route tables: exact paths, one prefix path ending in "/", and the
// catch-all "/", each with the rule of who may reach it. Unclean paths are
// redirected (301) before any handler runs.
#include <string>
#include <vector>

#include "http/access.h"
#include "http/message.h"

namespace lq::http {

enum class Match { Exact, Prefix, CatchAll };

struct Route {
    std::string path;
    Match match;
    Handler handler;
    Access access{};  // the PC alone unless the table opens the route
};

// One server's routes, and the origins its own pages are served from: a
// request that may change state and names any other origin is refused.
// `paired` admits the devices that Reach::Paired routes serve besides the
// PC. `headers` go on every reply the table's routes give (refusals
// included); a handler may replace them. `refusals` words the 403 replies.
struct RouteTable : std::vector<Route> {
    using std::vector<Route>::vector;
    std::vector<std::string> origins;
    PairedCheck paired;
    Refusals refusals;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Lexical path cleaning: repeated slashes, "." and ".." removed; a trailing
// slash is kept when `keepTrailingSlash` and the result is not "/".
std::string cleanPath(std::string_view path, bool keepTrailingSlash = true);

// Percent-decodes `s`; false when an escape is malformed.
bool percentDecode(std::string_view s, std::string& out);

// Dispatches one request through `table`: the access rule of the route the
// cleaned path reaches, then the redirect rules, then the handler.
void dispatch(const RouteTable& table, Request& req, Response& res);

// `s` as a Location value: bytes outside printable ASCII and backslashes as
// %XX, everything else as it is.
std::string escapeLocation(std::string_view s);

// Writes a 301 to `location` (escaped here) in the form the method calls for.
void writeRedirect(const Request& req, Response& res, std::string_view location);

}  // namespace lq::http
