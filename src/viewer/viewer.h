#pragma once
#include "http/message.h"

namespace lq::viewer {

// The PC viewer page.
void viewerPage(http::Request& req, http::Response& res);

}  // namespace lq::viewer
