#include "vision/vision_cache.h"

#include "http/reply.h"

namespace lq::vision {

void vendorHandler(VisionCache&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }

}  // namespace lq::vision
