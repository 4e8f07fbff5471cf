#include "vision/vision_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "fixtures/vision/tls_server.h"
#include "http/file_responder.h"
#include "test_request.h"

namespace fs = std::filesystem;
using lq::http::Response;
using lq::http::TestRequest;
using namespace lq::vision;

namespace {

#ifndef _WIN32
void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string header(const Response& res, const char* name) {
    const std::string* v = res.findHeader(name);
    return v ? *v : std::string("<absent>");
}

// The source server: answers every asset path with its own 5000-byte
// content, slowly, and counts the requests; "/missing/..." paths are 404 and
// "/portal/..." paths a 200 sign-in page, as a captive portal answers.
class Source {
public:
    explicit Source(const fs::path& dir)
        : server(dir, [this](const std::string& path, lqtest::TlsConn& c) {
              ++hits;
              c.sleepFor(delay);
              std::string status = "HTTP/1.1 200 OK";
              std::string body = bodyFor(path);
              if (path.rfind("/missing/", 0) == 0) {
                  status = "HTTP/1.1 404 Not Found";
                  body = "gone";
              } else if (path.rfind("/portal/", 0) == 0) {
                  body = "<!DOCTYPE html>\n<html><head><title>Sign in to the Wi-Fi</title></head><body>" +
                         std::string(2000, ' ') + "</body></html>\n";
              }
              c.send(status + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
          }) {}

    // Random bytes behind the start that each kind of file has.
    static std::string bodyFor(const std::string& sourcePath) {
        std::string body = lqtest::pattern(5000, static_cast<unsigned>(std::hash<std::string>{}(sourcePath)));
        if (sourcePath.ends_with(".wasm")) body.replace(0, 4, std::string("\0asm", 4));
        else if (sourcePath.ends_with(".tflite")) body.replace(4, 4, "TFL3");
        else body.replace(0, 3, "// ");
        return body;
    }

    std::atomic<int> hits{0};
    std::chrono::milliseconds delay{0};
    lqtest::TlsServer server;
};

class VendorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lq-vision-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        source_ = std::make_unique<Source>(dir_);
        lq::console::setSinkForTesting([this](std::string_view line) {
            std::lock_guard<std::mutex> g(linesMu_);
            lines_.emplace_back(line);
        });
        useSources(source_->server.base(), source_->server.base());
    }
    void TearDown() override {
        lq::console::setSinkForTesting({});
        cache_.reset();
        source_.reset();
        fs::remove_all(dir_);
    }

    void useSources(const std::string& package, const std::string& model) {
        HttpClient client;
        client.caFileForTesting = source_->server.caFile();
        client.timeout = std::chrono::seconds(20);
        cache_ = std::make_unique<VisionCache>(dir_ / "data", Sources{package, model}, client);
    }

    Response get(const std::string& target, std::vector<lq::http::Header> headers = {},
                 const std::string& method = "GET") {
        TestRequest req(method, target, std::move(headers));
        Response res;
        vendorHandler(*cache_, req, res);
        return res;
    }

    fs::path cached(std::string_view name) const { return cacheFilePath(dir_ / "data", name); }
    std::string sourceBody(std::string_view name) const {
        return Source::bodyFor(std::string(findAsset(name)->path));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(linesMu_);
        return lines_;
    }

    fs::path dir_;
    std::unique_ptr<Source> source_;
    std::unique_ptr<VisionCache> cache_;
    std::mutex linesMu_;
    std::vector<std::string> lines_;
};

TEST_F(VendorTest, UnknownNamesAre404WithoutOutputOrFetch) {
    for (const char* target : {"/vendor/", "/vendor/wasm/other.js", "/vendor/Vision_bundle.mjs",
                               "/vendor/wasm/", "/vendor/vision_bundle.mjs/", "/vendor/vendor-v9/vision_bundle.mjs"}) {
        SCOPED_TRACE(target);
        Response res = get(target);
        EXPECT_EQ(res.status(), 404);
        EXPECT_EQ(res.body(), "404 page not found\n");
        EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(source_->hits, 0);
}

TEST_F(VendorTest, CachedFilesAreServedWithTheirContentType) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"vision_bundle.mjs", "text/javascript; charset=utf-8"},
        {"wasm/vision_wasm_internal.js", "text/javascript; charset=utf-8"},
        {"wasm/vision_wasm_internal.wasm", "application/wasm"},
        {"wasm/vision_wasm_nosimd_internal.js", "text/javascript; charset=utf-8"},
        {"wasm/vision_wasm_nosimd_internal.wasm", "application/wasm"},
        {"blaze_face_short_range.tflite", "application/octet-stream"},
    };
    ASSERT_EQ(std::size(cases), assetTable().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = lqtest::pattern(1000, 7);  // exactly the minimum: present
        writeFile(cached(c.name), data);
        Response res = get(std::string("/vendor/") + c.name);
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(res.body(), data);
        EXPECT_EQ(header(res, "Content-Type"), c.type);
        EXPECT_NE(header(res, "Last-Modified"), "<absent>");
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(source_->hits, 0);
}

TEST_F(VendorTest, AShortCacheFileIsFetchedAgainThenServedFromTheCache) {
    const std::string name = "wasm/vision_wasm_internal.wasm";
    writeFile(cached(name), lqtest::pattern(999));

    Response first = get("/vendor/" + name);
    EXPECT_EQ(first.status(), 200);
    EXPECT_EQ(first.body(), sourceBody(name));
    EXPECT_EQ(lines(), (std::vector<std::string>{"AI download: " + name + "\n", "AI download OK: " + name + "\n"}));
    EXPECT_EQ(source_->hits, 1);

    Response second = get("/vendor/" + name);
    EXPECT_EQ(second.status(), 200);
    EXPECT_EQ(second.body(), sourceBody(name));
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(source_->hits, 1);
}

TEST_F(VendorTest, TheModelComesFromTheModelHost) {
    // Only the model host answers; the package host refuses connections.
    useSources("https://127.0.0.1:" + std::to_string(lqtest::closedPort()), source_->server.base());
    Response res = get("/vendor/blaze_face_short_range.tflite");
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), sourceBody("blaze_face_short_range.tflite"));
}

TEST_F(VendorTest, AFailedDownloadIs502AndIsTriedAgainNextTime) {
    useSources(source_->server.base() + "/missing", source_->server.base());
    const std::string name = "vision_bundle.mjs";
    writeFile(cached(name), "tiny");

    Response res = get("/vendor/" + name);
    EXPECT_EQ(res.status(), 502);
    EXPECT_EQ(res.body(), "AI download failed: HTTP 404 Not Found\n");
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(lines(), (std::vector<std::string>{"AI download: " + name + "\n",
                                                 "AI download ERROR: " + name + " HTTP 404 Not Found\n"}));
    EXPECT_EQ(get("/vendor/" + name).status(), 502);
    EXPECT_EQ(source_->hits, 2);
    std::ifstream in(cached(name));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tiny");
}

// A 2xx reply that is not the file asked for (a sign-in page here) is
// refused for every kind of asset: 502 with the reason, nothing cached, and
// an earlier short file left as it was.
TEST_F(VendorTest, AReplyThatIsNotTheAssetIsRefusedAndNotCached) {
    useSources(source_->server.base() + "/portal", source_->server.base() + "/portal");
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"vision_bundle.mjs", "the reply is a web page, not JavaScript"},
        {"wasm/vision_wasm_internal.js", "the reply is a web page, not JavaScript"},
        {"wasm/vision_wasm_internal.wasm", "the reply is not a WebAssembly file"},
        {"blaze_face_short_range.tflite", "the reply is not a TFLite model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(cached(c.name), "short");
        const std::string error = "GET " + cache_->sourceURL(*findAsset(c.name)) + ": " + c.reason +
                                  " (a Wi-Fi sign-in page or a proxy's answer?)";
        Response res = get(std::string("/vendor/") + c.name);
        EXPECT_EQ(res.status(), 502);
        EXPECT_EQ(res.body(), "AI download failed: " + error + "\n");
        EXPECT_EQ(lines().back(), "AI download ERROR: " + std::string(c.name) + " " + error + "\n");
        std::ifstream in(cached(c.name));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");
        EXPECT_FALSE(fs::exists(cached(c.name).string() + ".tmp"));
    }
}

TEST_F(VendorTest, RangesConditionalsAndOtherMethodsGoThroughTheFileResponder) {
    const std::string name = "wasm/vision_wasm_internal.wasm";
    std::string data = lqtest::pattern(1000, 3);
    writeFile(cached(name), data);
    auto mtime = std::chrono::sys_seconds(std::chrono::seconds(1704164645));  // Tue, 02 Jan 2024 03:04:05 GMT
    fs::last_write_time(cached(name), std::chrono::file_clock::from_sys(mtime));

    Response range = get("/vendor/" + name, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(range.status(), 206);
    EXPECT_EQ(range.body(), data.substr(0, 10));
    EXPECT_EQ(header(range, "Content-Range"), "bytes 0-9/1000");
    EXPECT_EQ(header(range, "Content-Type"), "application/wasm");

    Response unchanged = get("/vendor/" + name, {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}});
    EXPECT_EQ(unchanged.status(), 304) << header(unchanged, "Last-Modified");
    EXPECT_TRUE(unchanged.body().empty());
    EXPECT_EQ(header(unchanged, "Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");

    Response post = get("/vendor/" + name, {}, "POST");
    EXPECT_EQ(post.status(), 200);
    EXPECT_EQ(post.body(), data);
    EXPECT_EQ(header(post, "Content-Type"), "application/wasm");
    EXPECT_TRUE(lines().empty());
}

TEST_F(VendorTest, SimultaneousRequestsForAMissingAssetShareOneDownload) {
    source_->delay = std::chrono::milliseconds(1000);
    const std::string name = "wasm/vision_wasm_nosimd_internal.wasm";
    constexpr int kClients = 4;
    std::vector<Response> replies(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { replies[i] = get("/vendor/" + name); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(source_->hits, 1);
    for (const auto& r : replies) {
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.body(), sourceBody(name));
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"AI download: " + name + "\n", "AI download OK: " + name + "\n"}));
    EXPECT_FALSE(fs::exists(cached(name).string() + ".tmp"));
}

TEST_F(VendorTest, SimultaneousFailuresAreSharedAndOtherAssetsAreFetchedApart) {
    source_->delay = std::chrono::milliseconds(1000);
    useSources(source_->server.base() + "/missing", source_->server.base());
    Response a, b, model;
    std::thread t1([&] { a = get("/vendor/vision_bundle.mjs"); });
    std::thread t2([&] { b = get("/vendor/vision_bundle.mjs"); });
    std::thread t3([&] { model = get("/vendor/blaze_face_short_range.tflite"); });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(a.status(), 502);
    EXPECT_EQ(b.status(), 502);
    EXPECT_EQ(b.body(), "AI download failed: HTTP 404 Not Found\n");
    EXPECT_EQ(model.status(), 200);
    EXPECT_EQ(source_->hits, 2);
}

#endif  // _WIN32

TEST(VisionTable, CacheFilePathsAndContentTypes) {
    fs::path data = "/d";
    EXPECT_EQ(cacheFilePath(data, "wasm/vision_wasm_internal.wasm"),
              data / "vendor-v9" / "wasm" / "vision_wasm_internal.wasm");
    EXPECT_EQ(cacheFilePath(data, "vision_bundle.mjs"), data / "vendor-v9" / "vision_bundle.mjs");

    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.wasm", "application/wasm"},             {"a.tflite", "application/octet-stream"},
        {"a.JS", ""},                               {"dir.js/file", ""},
        {"noext", ""},                              {"a.wasm.txt", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(assetContentType(c.name), c.type) << c.name;
}

TEST(VisionTable, WhatEachKindOfAssetMayStartWith) {
    using namespace std::string_literals;
    const std::string wasm = "wasm/vision_wasm_internal.wasm", model = "blaze_face_short_range.tflite",
                      script = "vision_bundle.mjs", loader = "wasm/vision_wasm_nosimd_internal.js";
    struct Case {
        std::string name, head;
        bool ok;
    } cases[] = {
        {wasm, "\0asm\x01\0\0\0"s, true},
        {wasm, "\0as"s, false},
        {wasm, "<!DOCTYPE html>", false},
        {wasm, "", false},
        {model, "\x1c\0\0\0TFL3\x14\0"s, true},
        {model, "TFL3\0\0\0\0", false},  // the identifier belongs after the root offset
        {model, "\x1c\0\0\0TFL", false},
        {model, "<html><body>", false},
        {script, "var a=1;", true},
        {script, "\xEF\xBB\xBF\n  export {}", true},
        {loader, "\n\t <html>", false},
        {loader, "\xEF\xBB\xBF<!doctype html>", false},
        {script, "<?xml version=\"1.0\"?>", false},
    };
    for (const auto& c : cases) {
        std::string problem = assetBodyProblem(c.name, c.head);
        EXPECT_EQ(problem.empty(), c.ok) << c.name << " " << testing::PrintToString(c.head) << ": " << problem;
    }
}

}  // namespace
