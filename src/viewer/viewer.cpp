#include "viewer/viewer.h"

#include "http/embedded.h"
#include "http/reply.h"

namespace lq::viewer {

void viewerPage(http::Request&, http::Response& res) {
    const auto* page = http::findEmbedded(lq_viewer_files, lq_viewer_files_count, "viewer.html");
    if (page == nullptr) {  // only if the build left the page out
        http::writeTextError(res, 500, "viewer page missing");
        return;
    }
    res.setStatus(200);
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.write(page->data);
}

}  // namespace lq::viewer
