#pragma once
#include "http/message.h"

namespace lq::viewer {

// The PC viewer page (viewer.html, compiled into the program). Every method
// gets the same 200 reply with the page, never cached.
void viewerPage(http::Request& req, http::Response& res);

}  // namespace lq::viewer
