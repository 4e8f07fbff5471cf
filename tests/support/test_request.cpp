/*
 * Builds a Request in memory, so a handler or the router can be called without a socket. The
 * request keeps views and a bare body pointer into storage that the shared pointers own, so a
 * TestRequest, or a copy of it, must outlive the use of its request.
 */
#include "test_request.h"

#include <algorithm>

#include "http/router.h"

namespace lq::http {

class TestRequest::StringBody : public BodySource {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    // Hands out at most what is left and returns 0 once the body is used up.
    std::size_t read(char* buf, std::size_t n, std::string&) override {
        size_t k = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }
    // As a body sent with Content-Length.
    std::int64_t knownRemaining() const override { return static_cast<std::int64_t>(data_.size() - pos_); }

private:
    std::string data_;
    size_t pos_ = 0;
};

TestRequest::TestRequest(std::string method, const std::string& target, const std::vector<Header>& headers,
                         std::string body) {
    request_.method = std::move(method);
    request_.target = target;
    size_t q = target.find('?');
    request_.rawPath = target.substr(0, q);
    if (q != std::string::npos) request_.rawQuery = target.substr(q + 1);
    if (!percentDecode(request_.rawPath, request_.path)) request_.path = request_.rawPath;
    // The caller's header texts may be temporaries: keep copies for the views.
    headerText_ = std::make_shared<std::deque<std::string>>();
    // A deque keeps its elements in place as it grows at the end, so views taken in earlier rounds
    // stay valid.
    for (const auto& h : headers) {
        const std::string& name = headerText_->emplace_back(h.name);
        const std::string& value = headerText_->emplace_back(h.value);
        request_.headers.emplace_back(name, value);
    }
    request_.remoteAddr = "127.0.0.1:50000";
    source_ = std::make_shared<StringBody>(std::move(body));
    request_.body = source_.get();
}

}  // namespace lq::http
