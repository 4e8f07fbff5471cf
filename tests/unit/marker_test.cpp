#include "marker/marker_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <set>

#include "console_capture.h"
#include "temp_folder.h"
#include "test_request.h"

namespace lq::marker {
namespace {

namespace fs = std::filesystem;
using http::TestRequest;

const std::string kDefaultJSON =
    "{\n  \"config\": {\n    \"scale\": 1,\n    \"offsetX\": 0,\n    \"offsetY\": 0,\n    \"flipH\": false\n  },\n"
    "  \"mime\": \"\"\n}";

// The starts that make bytes a picture of each kind.
const std::string kPNGStart("\x89PNG\r\n\x1a\n", 8), kJPEGStart = "\xFF\xD8\xFF",
                                                     kWebPStart("RIFF\x10\0\0\0WEBPVP8 ", 16);

class MarkerTest : public ::testing::Test {
protected:
    std::vector<std::string> takeLines() { return captured.take(); }

    static void writeFile(const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::optional<std::string> readFile(const fs::path& p) {
        if (!fs::exists(p)) return std::nullopt;
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Windows has no file modes (access comes from the user's profile the
    // data folder lives in), so there only the file's presence is checked.
    static void expectMode(const fs::path& p, [[maybe_unused]] unsigned want) {
        std::error_code ec;
        auto st = fs::status(p, ec);
        ASSERT_FALSE(ec) << p << ": " << ec.message();
        EXPECT_TRUE(fs::exists(st)) << p;
#ifndef _WIN32
        EXPECT_EQ(static_cast<unsigned>(st.permissions() & fs::perms::mask), want) << p;
#endif
    }

    std::string stateBody(MarkerStore& store) {
        TestRequest req("GET", "/marker/state?ts=1");
        http::Response res;
        markerStateHandler(store, req, res);
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(*res.findHeader("Content-Type"), "application/json; charset=utf-8");
        return res.body();
    }

    http::Response call(MarkerStore& store, void (*handler)(MarkerStore&, http::Request&, http::Response&),
                        const std::string& method, std::vector<http::Header> headers = {}, std::string body = {}) {
        TestRequest req(method, "/marker/x", std::move(headers), std::move(body));
        http::Response res;
        handler(store, req, res);
        return res;
    }

    test::TempFolder root{"lq-marker-"};
    fs::path folder = root / "data" / "marker";
    test::ConsoleCapture captured;
};

// ---- load ----

TEST_F(MarkerTest, FirstRunCreatesTheFolderAndKeepsTheDefaults) {
    MarkerStore store(folder);
    EXPECT_FALSE(loadMarkerStore(store));
    EXPECT_TRUE(fs::is_directory(folder));
    expectMode(folder, 0700u);
    expectMode(folder.parent_path(), 0700u);
    EXPECT_EQ(stateBody(store),
              "{\"config\":{\"scale\":1,\"offsetX\":0,\"offsetY\":0,\"flipH\":false},\"custom\":false,\"mime\":\"\","
              "\"version\":2}\n");
}

TEST_F(MarkerTest, LoadTable) {
    const std::string kPNG("\x89PNG\r\n\x1a\n-png", 12), kJPEG = "\xFF\xD8\xFF-jpeg", kGIF = "GIF89a-gif",
                                                         kWebP("RIFF\x10\0\0\0WEBPVP8 ", 16);
    struct Case {
        const char* what;
        std::optional<std::string> json;
        std::optional<std::string> bin;
        MarkerConfig config;
        std::string mime;
        bool custom;
    };
    const MarkerConfig defaults;
    const Case cases[] = {
        {"saved state",
         "{\"config\":{\"scale\":1.5,\"offsetX\":-3,\"offsetY\":4.25,\"flipH\":true},\"mime\":\"image/png\"}",
         "PNG",
         {1.5, -3, 4.25, true},
         "image/png",
         true},
        {"scale 0 becomes 1",
         "{\"config\":{\"scale\":0},\"mime\":\"image/png\"}",
         "PNG",
         {1, 0, 0, false},
         "image/png",
         true},
        {"scale 9 stays", "{\"config\":{\"scale\":9,\"offsetX\":999}}", std::nullopt, {9, 999, 0, false}, "", false},
        {"only mime", "{\"mime\":\"image/webp\"}", "W", {1, 0, 0, false}, "image/webp", true},
        {"mime without image",
         "{\"config\":{\"scale\":2},\"mime\":\"image/png\"}",
         std::nullopt,
         {2, 0, 0, false},
         "",
         false},
        {"mime with empty image", "{\"mime\":\"image/png\"}", "", {1, 0, 0, false}, "", false},
        // An image without a recorded type takes the type its bytes show, or
        // is dropped: it is never served without one.
        {"image without json", std::nullopt, kPNG, defaults, "image/png", true},
        {"image without json, not a picture", std::nullopt, "IMG", defaults, "", false},
        {"invalid json, image kept", "{\"config\":", kJPEG, defaults, "image/jpeg", true},
        {"trailing garbage", "{\"config\":{\"scale\":2},\"mime\":\"a<b\"} x", kPNG, defaults, "image/png", true},
        {"BOM", "\xEF\xBB\xBF{\"config\":{\"scale\":2}}", kPNG, defaults, "image/png", true},
        {"config array discards the whole file", "{\"mime\":\"image/png\",\"config\":[]}", kGIF, defaults, "image/gif",
         true},
        {"mime number", "{\"config\":{\"scale\":2},\"mime\":5}", "IMG", defaults, "", false},
        // A record that names its image's length and digest pairs only with
        // that image; another one is dropped rather than served as this type.
        {"paired record", markerJSON({2, 0, 0, false}, "image/png", "IMG"), "IMG", {2, 0, 0, false}, "image/png", true},
        {"record of another image",
         markerJSON({2, 0, 0, false}, "image/png", "IMG"),
         kJPEG,
         {2, 0, 0, false},
         "",
         false},
        {"record of an image of the same length", markerJSON({}, "image/png", "IMG"), "GMI", defaults, "", false},
        // An older record may be out of step with its image; the bytes win.
        {"older record, other picture", "{\"mime\":\"image/png\"}", kJPEG, defaults, "image/jpeg", true},
        {"overflow", "{\"config\":{\"scale\":1e400}}", std::nullopt, defaults, "", false},
        {"mixed-case keys",
         "{\"Config\":{\"Scale\":2,\"OFFSETY\":-7},\"MIME\":\"x\"}",
         "IMG",
         {2, 0, -7, false},
         "x",
         true},
        {"null file", "null", std::nullopt, defaults, "", false},
        {"nulls", "{\"config\":null,\"mime\":null}", kWebP, defaults, "image/webp", true},
        {"white space after", "{\"config\":{\"flipH\":true}}\n\t ", std::nullopt, {1, 0, 0, true}, "", false},
        {"tiny offset kept",
         "{\"config\":{\"offsetX\":1e-7,\"offsetY\":1e21}}",
         std::nullopt,
         {1, 1e-7, 1e21, false},
         "",
         false},
    };
    // Files that are no record of ours; each is moved aside and named.
    const std::set<std::string> damaged = {"invalid json, image kept",
                                           "trailing garbage",
                                           "BOM",
                                           "config array discards the whole file",
                                           "mime number",
                                           "overflow"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.json) writeFile(folder / "marker.json", *c.json);
        if (c.bin) writeFile(folder / "marker.bin", *c.bin);
        MarkerStore store(folder);
        LoadReport report;
        ASSERT_FALSE(loadMarkerStore(store, &report));
        EXPECT_EQ(report.image, c.custom);
        EXPECT_EQ(report.settings, c.json.has_value() && !damaged.count(c.what));
        auto s = store.state();
        EXPECT_EQ(s.config, c.config);
        EXPECT_EQ(s.mime, c.mime);
        EXPECT_EQ(s.custom, c.custom);
        EXPECT_EQ(s.version, 2u);
        if (c.custom) {
            EXPECT_EQ(*store.image().bytes, *c.bin);
        }
        // A damaged record and an image dropped at load are said on the
        // console; nothing else is.
        auto lines = takeLines();
        if (damaged.count(c.what)) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "[Marker] The saved settings file was damaged; it was moved to " +
                                    (folder / "marker.json.bad").string() + " and the default settings are used\n");
            lines.erase(lines.begin());
            EXPECT_EQ(readFile(folder / "marker.json.bad"), *c.json);
            EXPECT_FALSE(fs::exists(folder / "marker.json"));
        }
        if (c.bin && !c.bin->empty() && !c.custom) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("the default marker is used"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

TEST_F(MarkerTest, ADamagedRecordReplacesAnOlderBadOneAndNothingLoadedIsSaidSo) {
    fs::create_directories(folder);
    writeFile(folder / "marker.json.bad", "older damage");
    writeFile(folder / "marker.json", "{\"config\": {\"scale\": 2");  // cut short
    MarkerStore store(folder);
    LoadReport report;
    ASSERT_FALSE(loadMarkerStore(store, &report));
    EXPECT_FALSE(report.settings);
    EXPECT_FALSE(report.image);
    EXPECT_EQ(readFile(folder / "marker.json.bad"), "{\"config\": {\"scale\": 2");
    EXPECT_EQ(store.state().config, MarkerConfig{});
}

TEST_F(MarkerTest, LoadedValuesAreWrittenInTheWireForm) {
    fs::create_directories(folder);
    writeFile(folder / "marker.json",
              "{\"config\":{\"offsetX\":1e-7,\"offsetY\":1e21,\"scale\":-0},\"mime\":\"a<b>&\\u2028\\b\"}");
    writeFile(folder / "marker.bin", "x");
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    // -0 equals 0, so the scale becomes 1.
    EXPECT_EQ(stateBody(store),
              "{\"config\":{\"scale\":1,\"offsetX\":1e-7,\"offsetY\":1e+21,\"flipH\":false},\"custom\":true,"
              "\"mime\":\"a\\u003cb\\u003e\\u0026\\u2028\\b\",\"version\":2}\n");
}

TEST_F(MarkerTest, FolderThatCannotBeCreated) {
    // A regular file where a parent folder should be: fails even for root.
    writeFile(root / "data", "not a folder");
    MarkerStore store(folder);
    Error err = loadMarkerStore(store);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
    EXPECT_EQ(store.state().version, 1u);

    // Every change still applies and answers, but says that it was not
    // saved and why: in the reply, in the state and on the console.
    const std::string why = "mkdir " + folder.string() + ": not a directory";
    // In JSON a Windows path's backslashes are escaped.
    std::string whyJSON;
    for (char c : why) {
        if (c == '\\') whyJSON += '\\';
        whyJSON += c;
    }
    const std::string notSaved = ",\"saved\":false,\"saveError\":\"" + whyJSON + "\"}\n";
    const std::string lost = " for this run only: NOT saved, so it is lost when the program ends\n";
    auto res = call(store, markerResetHandler, "POST");
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":2" + notSaved);
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"[Marker] reset: " + why + "\n", "[Marker] Reset to default" + lost}));
    EXPECT_NE(stateBody(store).find(",\"saveError\":\"" + whyJSON + "\",\"version\":2}"), std::string::npos)
        << stateBody(store);

    res = call(store, markerConfigHandler, "POST", {}, "{\"scale\":2}");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":3" + notSaved);
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"[Marker] save config: " + why + "\n", "[Marker] Settings changed" + lost}));
    EXPECT_EQ(store.state().config.scale, 2);

    res = call(store, markerImageHandler, "POST", {{"Content-Type", "image/png"}}, kPNGStart + "PNG");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":4" + notSaved);
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"[Marker] save image: " + why + "\n", "[Marker] Custom image updated" + lost}));

    res = call(store, markerImageHandler, "DELETE");
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"[Marker] clear image: " + why + "\n",
                                                     "[Marker] Custom image cleared" + lost}));

    // Once the folder can be made, the next change saves the whole current
    // state, and the state stops reporting a failure.
    fs::remove(root / "data");
    res = call(store, markerConfigHandler, "POST", {}, "{\"scale\":2}");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":6}\n");
    EXPECT_EQ(stateBody(store).find("saveError"), std::string::npos);
    EXPECT_EQ(readFile(folder / "marker.json"),
              "{\n  \"config\": {\n    \"scale\": 2,\n    \"offsetX\": 0,\n    \"offsetY\": 0,\n    \"flipH\": false\n"
              "  },\n  \"mime\": \"\"\n}");
}

// ---- save ----

TEST_F(MarkerTest, SavedFilesFollowEveryChange) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    const auto json = folder / "marker.json";
    const auto bin = folder / "marker.bin";

    call(store, markerConfigHandler, "POST", {}, "{\"scale\":0.5,\"offsetX\":-12.5,\"offsetY\":0.1,\"flipH\":true}");
    EXPECT_EQ(readFile(json),
              "{\n  \"config\": {\n    \"scale\": 0.5,\n    \"offsetX\": -12.5,\n    \"offsetY\": 0.1,\n"
              "    \"flipH\": true\n  },\n  \"mime\": \"\"\n}");
    EXPECT_FALSE(fs::exists(bin));
    expectMode(json, 0600u);

    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0');
    call(store, markerImageHandler, "POST", {{"Content-Type", "Image/PNG; q=1"}}, image);
    EXPECT_EQ(readFile(bin), image);
    expectMode(bin, 0600u);
    EXPECT_NE(readFile(json)->find("\"mime\": \"image/png\""), std::string::npos);

    call(store, markerImageHandler, "DELETE");
    EXPECT_FALSE(fs::exists(bin));
    EXPECT_EQ(readFile(json),
              "{\n  \"config\": {\n    \"scale\": 0.5,\n    \"offsetX\": -12.5,\n    \"offsetY\": 0.1,\n"
              "    \"flipH\": true\n  },\n  \"mime\": \"\"\n}");

    call(store, markerImageHandler, "POST", {{"Content-Type", "image/webp"}}, kWebPStart);
    call(store, markerResetHandler, "POST");
    EXPECT_EQ(readFile(json), kDefaultJSON);
    EXPECT_FALSE(fs::exists(bin));
    // No temporary files are left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"marker.json"});

    // What was saved is what the next start loads (the version starts over).
    call(store, markerConfigHandler, "POST", {}, "{\"scale\":3,\"offsetY\":-201}");
    call(store, markerImageHandler, "POST", {{"Content-Type", "image/jpeg"}}, kJPEGStart + "JPEGDATA");
    MarkerStore again(folder);
    ASSERT_FALSE(loadMarkerStore(again));
    auto a = again.state();
    auto b = store.state();
    EXPECT_EQ(a.config, b.config);
    EXPECT_EQ(a.mime, "image/jpeg");
    EXPECT_TRUE(a.custom);
    EXPECT_EQ(a.version, 2u);
}

TEST_F(MarkerTest, SaveReplacesALeftoverTemporaryFile) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    writeFile(folder / "marker.json.tmp", std::string(5000, 'z'));
    fs::permissions(folder / "marker.json.tmp", fs::perms::all);
    store.setConfig({2, 1, 1, false});
    ASSERT_FALSE(saveMarkerStore(store));
    expectMode(folder / "marker.json", 0600u);
    EXPECT_EQ(readFile(folder / "marker.json"), markerJSON({2, 1, 1, false}, ""));
    EXPECT_FALSE(fs::exists(folder / "marker.json.tmp"));
}

// ---- endpoints ----

TEST_F(MarkerTest, ImageUploadTable) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    struct Case {
        const char* what;
        std::optional<std::string> type;
        std::size_t size;
        int status;
        std::string reply;              // for refusals
        std::string mime;               // stored type when accepted
        std::string start = kPNGStart;  // the body's first bytes
    };
    const std::string notAPicture = "PNG/WebP/JPEG required: the file's content is not a PNG, WebP or JPEG image\n";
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
        if (c.type) headers.push_back({"Content-Type", *c.type});
        std::string body(c.size, static_cast<char>('a' + c.size % 26));
        body.replace(0, std::min(c.start.size(), body.size()), c.start.substr(0, body.size()));
        auto res = call(store, markerImageHandler, "POST", headers, body);
        EXPECT_EQ(res.status(), c.status);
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
        EXPECT_TRUE(got.body() == body);
        EXPECT_EQ(*got.findHeader("Content-Type"), c.mime);
        EXPECT_EQ(*got.findHeader("Cache-Control"), "no-store");
        EXPECT_EQ(*got.findHeader("X-Marker-Version"), std::to_string(version));
        EXPECT_EQ(*got.findHeader("X-Content-Type-Options"), "nosniff");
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
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":3}\n");
    EXPECT_EQ(takeLines(), std::vector<std::string>{"[Marker] Custom image cleared\n"});
    EXPECT_TRUE(fs::exists(folder / "marker.json"));

    for (const char* m : {"PUT", "HEAD", "get", "PATCH"}) {
        res = call(store, markerImageHandler, m, {{"Content-Type", "image/png"}}, "x");
        EXPECT_EQ(res.status(), 405) << m;
        EXPECT_EQ(res.body(), "") << m;
    }
    for (const char* m : {"GET", "PUT", "HEAD"}) {
        EXPECT_EQ(call(store, markerConfigHandler, m, {}, "{\"scale\":2}").status(), 405) << m;
        EXPECT_EQ(call(store, markerResetHandler, m).status(), 405) << m;
    }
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
        SCOPED_TRACE(c.body.substr(0, 60));
        // A known state first, so a refusal is seen to change nothing.
        store.setConfig({1.25, 5, 6, true});
        auto before = store.state().version;
        takeLines();
        auto res = call(store, markerConfigHandler, "POST", {{"Content-Type", "text/plain"}}, c.body);
        if (!c.config) {
            EXPECT_EQ(res.status(), 400);
            EXPECT_EQ(res.body(), "invalid config\n");
            EXPECT_EQ(store.state().version, before);
            EXPECT_EQ(store.state().config, (MarkerConfig{1.25, 5, 6, true}));
            continue;
        }
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":" + std::to_string(before + 1) + "}\n");
        EXPECT_EQ(stateBody(store), "{\"config\":" + *c.config + ",\"custom\":false,\"mime\":\"\",\"version\":" +
                                        std::to_string(before + 1) + "}\n");
        EXPECT_TRUE(takeLines().empty()) << "a settings change has no success line";
    }
}

TEST_F(MarkerTest, ResetRestoresDefaultsAndRemovesTheImage) {
    MarkerStore store(folder);
    ASSERT_FALSE(loadMarkerStore(store));
    call(store, markerImageHandler, "POST", {{"Content-Type", "image/png"}}, kPNGStart + "PNG");
    call(store, markerConfigHandler, "POST", {}, "{\"scale\":2,\"flipH\":true}");
    takeLines();
    auto res = call(store, markerResetHandler, "POST", {}, "ignored body");
    EXPECT_EQ(res.body(), "{\"ok\":true,\"version\":5}\n");
    EXPECT_EQ(takeLines(), std::vector<std::string>{"[Marker] Reset to default\n"});
    EXPECT_EQ(stateBody(store),
              "{\"config\":{\"scale\":1,\"offsetX\":0,\"offsetY\":0,\"flipH\":false},\"custom\":false,\"mime\":\"\","
              "\"version\":5}\n");
    EXPECT_EQ(call(store, markerImageHandler, "GET").status(), 404);
    // The state reply answers any method alike.
    TestRequest req("DELETE", "/marker/state");
    http::Response st;
    markerStateHandler(store, req, st);
    EXPECT_EQ(st.status(), 200);
    EXPECT_EQ(st.body(), stateBody(store));
}

}  // namespace
}  // namespace lq::marker
