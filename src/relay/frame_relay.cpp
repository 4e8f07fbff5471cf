#include "relay/frame_relay.h"

#include "http/reply.h"

namespace lq::relay {

void framePostHandler(FrameSlot&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void frameGetHandler(FrameSlot&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void frameStatusHandler(FrameSlot&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }

}  // namespace lq::relay
