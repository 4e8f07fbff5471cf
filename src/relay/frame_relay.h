#pragma once
// The latest-frame slot between the phone and the PC viewer.
#include "http/message.h"

namespace lq::relay {

class FrameSlot {
public:
    FrameSlot() = default;
};

void framePostHandler(FrameSlot& slot, http::Request& req, http::Response& res);
void frameGetHandler(FrameSlot& slot, http::Request& req, http::Response& res);
void frameStatusHandler(FrameSlot& slot, http::Request& req, http::Response& res);

}  // namespace lq::relay
