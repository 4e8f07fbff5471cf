#pragma once
#include <string_view>

#include "http/message.h"

namespace lq::viewer {

// The PC viewer page (viewer.html, compiled into the program). Every method
// gets the same 200 reply with the page, never cached, under a content
// policy that admits only this server's own files: the page's style sheet
// and script are files of their own (viewer.css, viewer.js), so no inline
// code runs.
void viewerPage(http::Request& req, http::Response& res);

// The page's own files ("/viewer.css", "/viewer.js"): `name` is the file's
// name in the viewer folder. Served with their exact types and never cached,
// so a new program never pairs an old script with its new page.
void viewerFileHandler(std::string_view name, http::Request& req, http::Response& res);

// The viewer's content policy: this server's own files and requests (the
// frames it receives are shown as blob: pictures), nothing
// inline, no plug-ins, no other page may frame it.
inline constexpr std::string_view kViewerPolicy =
    "default-src 'self'; img-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace lq::viewer
