#include "http/message.h"

#include <algorithm>

#include "http/router.h"

namespace lq::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool up = true;
    for (char& c : out) {
        c = up ? upper(c) : lower(c);
        up = (c == '-');
    }
    return out;
}

std::string_view Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return true;
    return false;
}

std::string Request::queryValue(std::string_view key) const {
    std::string_view q = rawQuery;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        std::string kd, vd;
        std::string kk(k), vv(v);
        std::replace(kk.begin(), kk.end(), '+', ' ');
        std::replace(vv.begin(), vv.end(), '+', ' ');
        if (!percentDecode(kk, kd)) continue;
        if (kd != key) continue;
        if (!percentDecode(vv, vd)) return {};
        return vd;
    }
    return {};
}

BodyRead Request::readBody(std::size_t limit) {
    BodyRead out;
    if (body == nullptr) return out;
    char buf[65536];
    while (out.data.size() < limit) {
        std::string err;
        size_t want = std::min(sizeof buf, limit - out.data.size());
        size_t n = body->read(buf, want, err);
        if (n == 0) {
            if (!err.empty()) {
                out.ok = false;
                out.error = err;
            }
            break;
        }
        out.data.append(buf, n);
    }
    return out;
}

void Response::setHeader(std::string_view name, std::string_view value) {
    std::string v(value);
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    headers_[canonicalHeaderName(name)] = std::string(trimBlanks(v));
}

std::string& Response::mutableBody() {
    if (shared_) {
        body_ = *shared_;
        shared_.reset();
    }
    return body_;
}

void Response::setSharedBody(std::shared_ptr<const std::string> bytes) {
    body_.clear();
    shared_ = std::move(bytes);
}

void Response::deleteHeader(std::string_view name) { headers_.erase(canonicalHeaderName(name)); }

const std::string* Response::findHeader(std::string_view name) const {
    auto it = headers_.find(canonicalHeaderName(name));
    return it == headers_.end() ? nullptr : &it->second;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

class TestRequest::StringBody : public BodySource {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    std::size_t read(char* buf, std::size_t n, std::string&) override {
        size_t k = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

TestRequest::TestRequest(std::string method, std::string target, std::vector<Header> headers, std::string body) {
    request_.method = std::move(method);
    request_.target = target;
    size_t q = target.find('?');
    request_.rawPath = target.substr(0, q);
    if (q != std::string::npos) request_.rawQuery = target.substr(q + 1);
    if (!percentDecode(request_.rawPath, request_.path)) request_.path = request_.rawPath;
    // The caller's header texts may be temporaries: keep copies for the views.
    headerText_ = std::make_shared<std::deque<std::string>>();
    for (const auto& h : headers) {
        const std::string& name = headerText_->emplace_back(h.name);
        const std::string& value = headerText_->emplace_back(h.value);
        request_.headers.push_back(Header{name, value});
    }
    request_.remoteAddr = "127.0.0.1:50000";
    source_ = std::make_shared<StringBody>(std::move(body));
    request_.body = source_.get();
}

}  // namespace lq::http
