#pragma once
// Requests for in-process tests of handlers and routing, without sockets.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http/message.h"

namespace lq::http {

// Builds a request for in-process tests: `target` is split and decoded as the
// server does; `body` is served by an in-memory source owned by the request.
class TestRequest {
public:
    TestRequest(std::string method, const std::string& target, const std::vector<Header>& headers = {},
                std::string body = {});
    Request& get() { return request_; }
    operator Request&() { return request_; }

private:
    class StringBody;
    Request request_;
    std::shared_ptr<BodySource> source_;
    std::shared_ptr<std::deque<std::string>> headerText_;  // what the header views point into
};

}  // namespace lq::http
