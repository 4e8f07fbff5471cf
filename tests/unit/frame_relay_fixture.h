#pragma once
// What both frame relay test files share: a frame's bytes, and a post or a
// download of one through the slot's handlers, without sockets.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "relay/frame_relay.h"
#include "test_request.h"

namespace lq::test {

// `n` bytes of `fill` that start as a JPEG does.
inline std::string frameBytes(std::size_t n, char fill) {
    std::string s(n, fill);
    s[0] = '\xFF';
    s[1] = '\xD8';
    return s;
}

inline http::Response post(relay::FrameSlot& slot, const std::string& body,
                           std::optional<std::string> type = "image/jpeg", const std::string& method = "POST") {
    std::vector<http::Header> headers;
    if (type) headers.emplace_back("Content-Type", *type);
    http::TestRequest req(method, "/frame", headers, body);
    http::Response res;
    relay::framePostHandler(slot, req, res);
    return res;
}

inline http::Response get(relay::FrameSlot& slot, const std::string& target = "/frame.jpg") {
    http::TestRequest req("GET", target);
    http::Response res;
    relay::frameGetHandler(slot, req, res);
    return res;
}

}  // namespace lq::test
