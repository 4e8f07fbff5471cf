// The marker's endpoints as the phone and the viewer call them: image
// uploads (which types and sizes are taken, and the image served back), an
// image's download and removal, the methods each endpoint answers, settings
// changes (range, case and malformed bodies), and a reset. Loading and saving
// the record on disk are in marker_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "marker/marker_store.h"
#include "marker_fixture.h"
#include "test_request.h"

namespace lq::marker {
namespace {

namespace fs = std::filesystem;
using http::TestRequest;
using test::kJPEGStart;
using test::kPNGStart;
using test::kWebPStart;
using test::MarkerTest;

// The rows share one store, so the expected version is carried from row to row: an accepted upload
// adds one, a refused one must leave it alone.
TEST_F(MarkerTest, ImageUploadTable) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    struct Case {
        const char* what;
        std::optional<std::string> type;
        // The length of the whole body, its start included.
        std::size_t size;
        int status;
        std::string reply;              // for refusals
        std::string mime;               // stored type when accepted
        std::string start = kPNGStart;  // the body's first bytes
    };
    const std::string notAPicture = "PNG/WebP/JPEG required: the file's content is not a PNG, WebP or JPEG image\n";
    // The rows with a wrong type carry PNG bytes, so only the header can be the reason for their
    // 415. The size rows have a good type and a PNG start, so only the length can fail them. The
    // limit itself is accepted: kImageLimit bytes pass and one more does not.
    const Case cases[] = {
        {"gif", "image/gif", 10, 415, "PNG/WebP/JPEG required\n", ""},
        {"no header", std::nullopt, 10, 415, "PNG/WebP/JPEG required\n", ""},
        {"empty type", "", 10, 415, "PNG/WebP/JPEG required\n", ""},
        {"type with suffix", "image/pngx", 10, 415, "PNG/WebP/JPEG required\n", ""},
        {"empty body", "image/png", 0, 400, "bad image or over 8MB\n", ""},
        {"one over", "image/png", kImageLimit + 1, 400, "bad image or over 8MB\n", ""},
        {"png", "image/png", 10, 200, "", "image/png"},
        {"upper-case webp with parameters", " IMAGE/WEBP ; charset=x", 20, 200, "", "image/webp", kWebPStart},
        {"jpeg exactly 8 MiB", "image/jpeg", kImageLimit, 200, "", "image/jpeg", kJPEGStart},
        // The bytes decide, not the name or the declared type.
        {"text named .png", "image/png", 13, 415, notAPicture, "", "hello, world\n"},
        {"gif bytes declared png", "image/png", 10, 415, notAPicture, "", "GIF89a"},
        {"jpeg bytes declared png", "image/png", 10, 200, "", "image/jpeg", kJPEGStart},
    };
    std::uint64_t version = store.state().version;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<http::Header> headers;
        // Without a value no header is sent at all, which is a different case from the empty
        // header of the "empty type" row.
        if (c.type) headers.emplace_back("Content-Type", *c.type);
        // The filler letter follows from the size: 10 bytes give 'k', 20 give 'u'.
        std::string body(c.size, static_cast<char>('a' + c.size % 26));
        // Lays the start over the filler and cuts it to the body's length, so the size stays as
        // the row says. The 16 WebP bytes leave 4 of 20 as filler; with size 0 nothing is written
        // and the body stays empty.
        body.replace(0, std::min(c.start.size(), body.size()), c.start.substr(0, body.size()));
        auto res = call(store, markerImageHandler, "POST", headers, body);
        EXPECT_EQ(res.status(), c.status);
        // Taken in every round, before the branch, so one row's lines are not counted for the
        // next.
        auto lines = takeLines();
        if (c.status != 200) {
            EXPECT_EQ(res.body(), c.reply);
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(store.state().version, version);
            continue;
        }
        ++version;
        EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":" + std::to_string(version) + "}\n");
        EXPECT_EQ(lines, std::vector<std::string>{"[Marker] Custom image updated\n"});
        auto got = call(store, markerImageHandler, "GET");
        EXPECT_EQ(got.status(), 200);
        // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to 8 MiB.
        EXPECT_TRUE(got.body() == body);
        // For the row with JPEG bytes declared as PNG this is image/jpeg: the stored type comes
        // from the content.
        EXPECT_EQ(*got.findHeader("Content-Type"), c.mime);
        EXPECT_EQ(*got.findHeader("Cache-Control"), "no-store");
        EXPECT_EQ(*got.findHeader("X-Marker-Version"), std::to_string(version));
        EXPECT_EQ(*got.findHeader("X-Content-Type-Options"), "nosniff");
        // Equal addresses, not just equal bytes: serving the image makes no copy of it.
        EXPECT_EQ(got.body().data(), store.image().bytes->data()) << "the reply shares the stored image";
        auto s = store.state();
        EXPECT_TRUE(s.custom);
        EXPECT_EQ(s.mime, c.mime);
    }
}

TEST_F(MarkerTest, ImageGetDeleteAndMethods) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    auto res = call(store, markerImageHandler, "GET");
    EXPECT_EQ(res.status(), 404);
    EXPECT_EQ(res.body(), "");

    // DELETE with nothing stored still counts as a change.
    res = call(store, markerImageHandler, "DELETE");
    // A store loaded from an empty folder is at version 2, so its first change gives 3.
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":3}\n");
    EXPECT_EQ(takeLines(), std::vector<std::string>{"[Marker] Custom image cleared\n"});
    // The removal was saved too: the record is written even when there is no image to go with it.
    EXPECT_TRUE(fs::exists(folder / "marker.json"));

    // Method names are matched exactly, so lower-case "get" is refused, and HEAD is not answered
    // as a GET.
    for (const char* m : {"PUT", "HEAD", "get", "PATCH"}) {
        res = call(store, markerImageHandler, m, {{"Content-Type", "image/png"}}, "x");
        EXPECT_EQ(res.status(), 405) << m;
        EXPECT_EQ(res.body(), "") << m;
    }
    for (const char* m : {"GET", "PUT", "HEAD"}) {
        EXPECT_EQ(call(store, markerConfigHandler, m, {}, "{\"scale\":2}").status(), 405) << m;
        EXPECT_EQ(call(store, markerResetHandler, m).status(), 405) << m;
    }
    // Still the 3 from the DELETE. The refused config calls carried a valid body, so only the
    // method kept them from changing the scale.
    EXPECT_EQ(store.state().version, 3u);
    EXPECT_EQ(store.state().config, MarkerConfig{});
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(MarkerTest, ConfigTable) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    struct Case {
        std::string body;
        std::optional<std::string> config;  // JSON form in the state reply; nullopt: 400
    };
    // A body replaces all settings and is not merged into the old ones. A member that is missing
    // or null counts as zero or false, and then the ranges apply: scale 0.4 to 2.5, offsets -200
    // to 200. So "{}" gives scale 0.4, and scale 3 with offsetX -500 gives 2.5 and -200. Only the
    // first JSON value is read, so text after it does no harm. A null after a number keeps the
    // number, but a wrong type is refused even if a correct duplicate follows. 1e-400 becomes 0,
    // while 1e400 is refused.
    const Case cases[] = {
        {"{\"scale\":3,\"offsetX\":-500,\"offsetY\":12.5,\"flipH\":true}",
         "{\"scale\":2.5,\"offsetX\":-200,\"offsetY\":12.5,\"flipH\":true}"},
        {"{}", "{\"scale\":0.4,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"null", "{\"scale\":0.4,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"null}}}garbage", "{\"scale\":0.4,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"{\"scale\":0.4,\"offsetX\":200,\"offsetY\":-200}",
         "{\"scale\":0.4,\"offsetX\":200,\"offsetY\":-200,\"flipH\":false}"},
        {"{\"scale\":0.39,\"offsetX\":200.01,\"offsetY\":-1e300}",
         "{\"scale\":0.4,\"offsetX\":200,\"offsetY\":-200,\"flipH\":false}"},
        {"{\"SCALE\":2,\"OffsetX\":1,\"offsety\":2,\"FLIPH\":true}",
         "{\"scale\":2,\"offsetX\":1,\"offsetY\":2,\"flipH\":true}"},
        {"{\"\xC5\xBF"
         "cale\":2,\"OFFSETX\":-0}",
         "{\"scale\":2,\"offsetX\":-0,\"offsetY\":0,\"flipH\":false}"},
        {"{\"scale\":2,\"scale\":null}", "{\"scale\":2,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"{\"scale\":1e-400}", "{\"scale\":0.4,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"{\"scale\":1} trailing garbage", "{\"scale\":1,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"{\"scale\":1}{\"scale\":2}", "{\"scale\":1,\"offsetX\":0,\"offsetY\":0,\"flipH\":false}"},
        {"[]", std::nullopt},
        {"\"str\"", std::nullopt},
        {"12", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
        {"{\"scale\":\"2\"}", std::nullopt},
        {"{\"flipH\":1}", std::nullopt},
        {"{\"scale\":1e400}", std::nullopt},
        {"{\"offsetX\":{\"a\":1}}", std::nullopt},
        {"{\"scale\":\"x\",\"scale\":1}", std::nullopt},
        {"{\"scale\":1", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        // Complete only past the 32 KiB that are read.
        {"{\"x\":\"" + std::string(kConfigLimit, ' ') + "\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters because the last row's body is over 32 KiB.
        SCOPED_TRACE(c.body.substr(0, 60));
        // A known state first, so a refusal is seen to change nothing.
        store.setConfig({1.25, 5, 6, true});
        // Read after setConfig, which raises the version itself, so the +1 expected below is the
        // handler's alone.
        auto before = store.state().version;
        takeLines();
        // Sent as text/plain on purpose: the config endpoint does not go by the declared type.
        auto res = call(store, markerConfigHandler, "POST", {{"Content-Type", "text/plain"}}, c.body);
        if (!c.config) {
            EXPECT_EQ(res.status(), 400);
            EXPECT_EQ(res.body(), "invalid config\n");
            EXPECT_EQ(store.state().version, before);
            // The parentheses are needed, or the macro would take the commas inside the braces as
            // separators of its arguments.
            EXPECT_EQ(store.state().config, (MarkerConfig{1.25, 5, 6, true}));
            continue;
        }
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":" + std::to_string(before + 1) + "}\n");
        // The whole reply is compared, so the order of the members and the form of the numbers are
        // fixed too.
        EXPECT_EQ(stateBody(store), "{\"config\":" + *c.config + ",\"custom\":false,\"mime\":\"\",\"version\":" +
                                        std::to_string(before + 1) + "}\n");
        EXPECT_TRUE(takeLines().empty()) << "a settings change has no success line";
    }
}

TEST_F(MarkerTest, ResetRestoresDefaultsAndRemovesTheImage) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    // The replies of these two calls are not looked at. The version shows that both were taken: 2
    // after the load, 3 with the image, 4 with the settings, 5 with the reset.
    call(store, markerImageHandler, "POST", {{"Content-Type", "image/png"}}, kPNGStart + "PNG");
    call(store, markerConfigHandler, "POST", {}, "{\"scale\":2,\"flipH\":true}");
    takeLines();
    auto res = call(store, markerResetHandler, "POST", {}, "ignored body");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":5}\n");
    EXPECT_EQ(takeLines(), std::vector<std::string>{"[Marker] Reset to default\n"});
    // A reset sets scale 1, the real default, and not the 0.4 that an empty config body ends up
    // with.
    EXPECT_EQ(stateBody(store),
              "{\"config\":{\"scale\":1,\"offsetX\":0,\"offsetY\":0,\"flipH\":false},\"custom\":false,\"mime\":\"\","
              "\"version\":5}\n");
    EXPECT_EQ(call(store, markerImageHandler, "GET").status(), 404);
    // The state reply answers any method alike.
    TestRequest req("DELETE", "/marker/state");
    http::Response st;
    // This overload takes no polls and so cannot wait.
    markerStateHandler(store, req, st);
    EXPECT_EQ(st.status(), 200);
    EXPECT_EQ(st.body(), stateBody(store));
}

}  // namespace
}  // namespace lq::marker
