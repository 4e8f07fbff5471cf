#pragma once
// What both marker test files share: a data folder of the test's own with
// the console caught (MarkerTest), a handler called without sockets, the
// state reply, and the first bytes that make a body a picture of each kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "console_capture.h"
#include "marker/marker_store.h"
#include "temp_folder.h"
#include "test_request.h"

namespace lq::test {

// The starts that make bytes a picture of each kind.
inline const std::string kPNGStart("\x89PNG\r\n\x1a\n", 8), kJPEGStart = "\xFF\xD8\xFF",
                                                            kWebPStart("RIFF\x10\0\0\0WEBPVP8 ", 16);

class MarkerTest : public ::testing::Test {
protected:
    std::vector<std::string> takeLines() { return captured.take(); }

    std::string stateBody(marker::MarkerStore& store) {
        http::TestRequest req("GET", "/marker/state?ts=1");
        http::Response res;
        marker::markerStateHandler(store, req, res);
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(*res.findHeader("Content-Type"), "application/json; charset=utf-8");
        return res.body();
    }

    http::Response call(marker::MarkerStore& store,
                        void (*handler)(marker::MarkerStore&, http::Request&, http::Response&),
                        const std::string& method, const std::vector<http::Header>& headers = {},
                        std::string body = {}) {
        http::TestRequest req(method, "/marker/x", headers, std::move(body));
        http::Response res;
        handler(store, req, res);
        return res;
    }

    TempFolder root{"lq-marker-"};
    std::filesystem::path folder = root / "data" / "marker";
    ConsoleCapture captured;
};

}  // namespace lq::test
