#include "viewer/viewer.h"

#include "http/reply.h"

namespace lq::viewer {

void viewerPage(http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }

}  // namespace lq::viewer
