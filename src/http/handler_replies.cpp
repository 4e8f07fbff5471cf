/*
 * Fills a Response with the JSON and plain-text forms handlers use, and tests request methods;
 * nothing is sent from here.
 */
#include "http/handler_replies.h"

namespace lq::http {

namespace {
void jsonHeaders(Response& res) {
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.setStatus(200);
}
}  // namespace

void writeJSON(Response& res, const json::Value& value) {
    jsonHeaders(res);
    res.write(json::write(value));
    res.write("\n");
}

// The response keeps a share of the string, so one rendered text can serve many replies.
void writeJSONBody(Response& res, std::shared_ptr<const std::string> body) {
    jsonHeaders(res);
    res.setSharedBody(std::move(body));
}

void writeTextError(Response& res, int status, std::string_view message) {
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setStatus(status);
    res.write(message);
    res.write("\n");
}

// GET does not imply HEAD: list both. After false, the 405 is already set.
bool checkMethod(const Request& req, Response& res, std::initializer_list<std::string_view> allowed) {
    for (auto m : allowed)
        if (req.method == m) return true;
    res.setStatus(405);
    return false;
}

}  // namespace lq::http
