// Request targets through the real router: a redirect must stay on this
// server (no Location a browser could read as another host), carry only
// printable ASCII, and lead to a path that is served without a further hop.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/access.h"
#include "http/message.h"
#include "http/router.h"
#include "test_request.h"

using namespace lq::http;

namespace {

const RouteTable& table() {
    static const RouteTable t = {
        {"/", Match::CatchAll, [](Request&, Response& r) { r.write("root"); }, kOpen},
        {"/vendor/", Match::Prefix, [](Request&, Response& r) { r.write("vendor"); }, kOpen},
        {"/frame", Match::Exact, [](Request&, Response& r) { r.write("frame"); }, kOpen},
        {"/marker/state", Match::Exact, [](Request&, Response& r) { r.write("state"); }, kOpen},
    };
    return t;
}

Response run(std::string method, std::string target) {
    TestRequest req(std::move(method), std::move(target));
    Response res;
    dispatch(table(), req, res);
    return res;
}

void checkLocation(const std::string& loc) {
    FUZZ_CHECK(!loc.empty() && loc[0] == '/');
    // "//host" and "/\host" both name another host in a browser.
    FUZZ_CHECK(loc.size() < 2 || (loc[1] != '/' && loc[1] != '\\'));
    for (unsigned char c : loc) {
        FUZZ_CHECK(c > 0x20 && c < 0x7f);
        FUZZ_CHECK(c != '\\');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* methods[] = {"GET", "HEAD", "POST", "CONNECT"};
    std::string method = methods[data[0] & 3];
    std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
    if (method != "CONNECT" && (target.empty() || target[0] != '/')) target.insert(target.begin(), '/');

    Response res = run(method, target);
    if (res.status() != 301) return 0;
    const std::string* loc = res.findHeader("Location");
    FUZZ_CHECK(loc != nullptr);
    checkLocation(*loc);
    // Following the redirect lands on a page, not on another redirect.
    Response again = run(method, *loc);
    FUZZ_CHECK(again.status() != 301);
    return 0;
}
