/*
 * Answers requests for the viewer page and its files from the copies built into the program. Both
 * handlers look in the same embedded table and set their caching headers only after a match.
 */
#include "viewer/viewer.h"

#include "http/file_responder.h"
#include "http/handler_replies.h"
#include "viewer/page_files.h"

namespace lq::viewer {
namespace {

constexpr std::string_view kNoCache = "no-store, no-cache, must-revalidate, max-age=0";

}  // namespace

void viewerPage(http::Request&, http::Response& res) {
    const auto* page = http::findEmbedded(pageFiles(), "viewer.html");
    if (page == nullptr) {  // only if the build left the page out
        http::writeTextError(res, 500, "viewer page missing");
        return;
    }
    res.setStatus(200);
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", kNoCache);
    res.setHeader("Content-Security-Policy", kViewerPolicy);
    // Repeats the policy's frame-ancestors 'none' for browsers that do not know that directive.
    res.setHeader("X-Frame-Options", "DENY");
    res.write(page->data);
}

void viewerFileHandler(std::string_view name, http::Request& req, http::Response& res) {
    const auto* file = http::findEmbedded(pageFiles(), name);
    if (file == nullptr) {
        http::writeTextError(res, 404, "404 page not found");
        return;
    }
    res.setHeader("Cache-Control", kNoCache);
    // With this, browsers refuse a script or style sheet whose declared type does not fit.
    res.setHeader("X-Content-Type-Options", "nosniff");
    http::serveContent(req, res, file->name, file->data, std::nullopt);
}

}  // namespace lq::viewer
