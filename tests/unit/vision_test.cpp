/*
 * Drives the /vendor/ handler and the VisionCache behind it with real files, a local TLS server
 * and captured console lines. A request goes from get() through vendorHandler to the cache, which
 * answers from the cached file, from a download out of Source, or from the built-in copy. Source
 * and the fixture compute an asset's bytes from its path alone, so both sides agree without
 * sharing data. The console lines and the request count of Source tell which of the three ways was
 * taken, since the reply is often the same. useSources() puts a new cache over the same folder,
 * which is how a restart is played.
 */
#include "vision/vision_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "console_capture.h"
#include "fixtures/vision/tls_server.h"
#include "http/file_responder.h"
#include "platform/digest.h"
#include "temp_folder.h"
#include "test_request.h"

namespace fs = std::filesystem;
using lq::http::Response;
using lq::http::TestRequest;
using namespace lq::vision;

namespace {

#ifndef _WIN32
// The unnamed stream is closed at the end of its statement, so the data has left its buffer before
// the next request reads the file. Binary mode keeps newlines and NUL bytes as they are, which the
// digests depend on.
void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A missing header comes back as "<absent>" and not as an empty string, so a test can tell it from
// a header that is there with no value.
std::string header(const Response& res, const char* name) {
    const std::string* v = res.findHeader(name);
    return v ? *v : std::string("<absent>");
}

// Bytes that pass for an asset of that name: random, behind the start its
// kind must have; a model is large enough to be plausible.
std::string assetLike(const std::string& name, unsigned seed) {
    // A model gets 70000 bytes, any other asset 5000. The start is written over the random bytes
    // without changing the size: a four-byte string replaces four bytes, "// " replaces three.
    std::string body = lqtest::pattern(name.ends_with(".tflite") ? 70000 : 5000, seed);
    // The length 4 is needed because the text begins with a NUL, where a plain C string would
    // already end.
    if (name.ends_with(".wasm")) body.replace(0, 4, std::string("\0asm", 4));
    else if (name.ends_with(".tflite")) body.replace(4, 4, "TFL3");
    else body.replace(0, 3, "// ");
    // The same name and seed must give the same bytes at each call, since the server and the
    // expected values are computed separately.
    return body;
}

// std::hash gives equal results for equal strings within one run of the program, which is all that
// is needed here: nothing made from a seed outlives the test.
unsigned seedOf(const std::string& s) { return static_cast<unsigned>(std::hash<std::string>{}(s)); }

// The source server: answers every asset path with its own content (the
// same bytes as the test's built-in copy, so they are the known files),
// slowly, and counts the requests; "/missing/..." paths are 404,
// "/portal/..." paths a 200 sign-in page, as a captive portal answers, and
// "/other/..." paths other bytes of the right kind.
class Source {
public:
    // The handler captures this, so a Source must stay where it was built; the fixture holds it by
    // unique_ptr. A base URL with "/missing", "/portal" or "/other" appended selects the kind of
    // answer by the start of the path.
    explicit Source(const fs::path& dir)
        : server(dir, [this](const std::string& path, lqtest::TlsConn& c) {
              // Counted before the delay and before the path is looked at, so a 404 counts as a
              // request too.
              ++hits;
              c.sleepFor(delay);
              std::string status = "HTTP/1.1 200 OK";
              std::string body = bodyFor(path);
              // The prefixes are tested before the ".tflite" ending, so a model asked for under
              // "/portal/" gets the sign-in page and not modelBody.
              if (path.rfind("/missing/", 0) == 0) {
                  status = "HTTP/1.1 404 Not Found";
                  body = "gone";
              } else if (path.rfind("/portal/", 0) == 0) {
                  // The padding brings the page above 2000 bytes, so it is not a tiny reply, and
                  // the tests expect it to be refused for its kind.
                  body = "<!DOCTYPE html>\n<html><head><title>Sign in to the Wi-Fi</title></head><body>" +
                         std::string(2000, ' ') + "</body></html>\n";
              } else if (path.rfind("/other/", 0) == 0) {
                  // assetLike still sees the real ending of the path and writes the right start,
                  // so such a reply can only be told from the known file by its digest.
                  body = assetLike(path, seedOf(path) + 1);
              } else if (path.ends_with(".tflite")) {
                  body = modelBody;
              }
              // The body may hold NUL bytes; it is appended as a std::string, so its whole size is
              // sent and agrees with Content-Length.
              c.send(status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     body);
          }) {}

    // The path must be the exact string of the asset table. With a prefix in front the seed, and
    // so the bytes, would be different.
    static std::string bodyFor(const std::string& sourcePath) { return assetLike(sourcePath, seedOf(sourcePath)); }

    // Atomic because the handler counts while test code on another thread reads it.
    std::atomic<int> hits{0};
    // The handler reads this and modelBody without a lock, so a test changes them only while no
    // request is under way.
    std::chrono::milliseconds delay{0};
    // The model host's model: not the built-in one, whose digest the
    // program could not know in advance.
    std::string modelBody = assetLike("m.tflite", 99);
    // Declared last, so it is built after the members its handler uses and destroyed before them.
    lqtest::TlsServer server;
};

// Each test gets its own temporary folder, server, console capture and cache. The tests replace
// the cache when they need other sources or a restart.
class VendorTest : public ::testing::Test {
protected:
    // The built-in table covers every asset, the model included. The built-in model is made from
    // its path and differs from modelBody, so a test can see which of the two was served.
    void SetUp() override {
        source_ = std::make_unique<Source>(dir_);
        for (const auto& a : assetTable()) {
            builtInBytes_.push_back(Source::bodyFor(std::string(a.path)));
            builtInSums_.push_back(lq::platform::sha256Hex(builtInBytes_.back()));
        }
        // A second loop, because the byte and digest vectors must have stopped growing before
        // entries are made from their elements; a reallocation would invalidate anything that
        // refers to them.
        for (std::size_t i = 0; i < assetTable().size(); ++i)
            builtIns_.push_back(BuiltInAsset{assetTable()[i].name, builtInBytes_[i], builtInSums_[i]});
        useSources(source_->server.base(), source_->server.base());
    }
    // The cache goes first, so the server is still there for whatever the cache has to finish
    // while it is destroyed.
    void TearDown() override {
        cache_.reset();
        source_.reset();
    }

    // A new cache, as at a new start of the program.
    void useSources(const std::string& package, const std::string& model) {
        // The client has to accept the test server's own CA. Its 20 seconds leave ample room for
        // the longest delay used here, one second.
        HttpClient client;
        client.caFileForTesting = source_->server.caFile();
        client.timeout = std::chrono::seconds(20);
        // The data folder stays the same, so files and the pinned digest survive while what the
        // old cache held in memory is lost. The built-in table is handed over here, so a test that
        // changes it must call useSources() afterwards.
        cache_ = std::make_unique<VisionCache>(dir_ / "data", Sources{package, model}, client, builtIns_);
    }

    // Calls the handler directly, with no HTTP server between. Apart from the cache it uses only
    // local objects, so several threads may call it at once.
    Response get(const std::string& target, std::vector<lq::http::Header> headers = {},
                 const std::string& method = "GET") {
        TestRequest req(method, target, std::move(headers));
        Response res;
        vendorHandler(*cache_, req, res);
        return res;
    }

    fs::path cached(std::string_view name) const { return cacheFilePath(dir_ / "data", name); }
    // A file that does not exist reads as an empty string, which then fails the comparison with
    // the expected bytes.
    std::string cachedBytes(std::string_view name) const {
        std::ifstream in(cached(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string builtInBody(std::string_view name) const {
        for (const auto& b : builtIns_)
            if (b.name == name) return std::string(b.data);
        // A name outside the table gives an empty body.
        return {};
    }
    // Looking at the lines keeps them, so counts add up over several requests in a test;
    // takeLines() clears them, so that only later output is compared.
    std::vector<std::string> lines() { return console_.lines(); }
    std::vector<std::string> takeLines() { return console_.take(); }

    lq::test::TempFolder dir_{"lq-vision-"};
    // Kept until the cache and its downloads are gone.
    lq::test::ConsoleCapture console_;
    std::unique_ptr<Source> source_;
    std::vector<std::string> builtInBytes_, builtInSums_;
    std::vector<BuiltInAsset> builtIns_;
    std::unique_ptr<VisionCache> cache_;
};

// Captured lines keep their newline, so expected texts end in one as well.
const std::string kBuiltInCached = " is served from the copy built into the program and now cached\n";

TEST_F(VendorTest, UnknownNamesAre404WithoutOutputOrFetch) {
    // Names must match exactly: a capital letter, a trailing slash, a bare folder and the cache's
    // own folder name "vendor-v9" are all unknown.
    for (const char* target : {"/vendor/", "/vendor/wasm/other.js", "/vendor/Vision_bundle.mjs", "/vendor/wasm/",
                               "/vendor/vision_bundle.mjs/", "/vendor/vendor-v9/vision_bundle.mjs"}) {
        SCOPED_TRACE(target);
        Response res = get(target);
        EXPECT_EQ(res.status(), 404);
        EXPECT_EQ(res.body(), "404 page not found\n");
        EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    }
    // Without output or a request, an unknown name is shown to be turned away before the cache
    // tries to get it.
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(source_->hits, 0);
}

TEST_F(VendorTest, KnownCachedFilesAreServedWithTheirContentType) {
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
    // An asset added to the table fails here until it gets a row of its own.
    ASSERT_EQ(std::size(cases), assetTable().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The built-in bytes are the known file, so the digest check passes. The model is accepted
        // too, although the test writes no ".sha256" file beside it.
        writeFile(cached(c.name), builtInBody(c.name));
        Response res = get(std::string("/vendor/") + c.name);
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(res.body(), builtInBody(c.name));
        EXPECT_EQ(header(res, "Content-Type"), c.type);
        EXPECT_NE(header(res, "Last-Modified"), "<absent>");
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(source_->hits, 0);
}

// A cached runtime file is checked by its digest the first time it is
// served after a start; one that is not the known file is never served.
TEST_F(VendorTest, AnUnknownCachedFileIsRefusedRemovedAndFetchedAgain) {
    const std::string name = "wasm/vision_wasm_internal.js";
    // The text starts like JavaScript and is 2022 bytes long, so neither its kind nor its size
    // gives it away and the digest has to.
    writeFile(cached(name), "// changed by someone\n" + std::string(2000, ' '));
    Response res = get("/vendor/" + name);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), builtInBody(name));
    auto l = lines();
    // ASSERT and not EXPECT, because the lines are indexed next and a shorter list would be read
    // past its end.
    ASSERT_EQ(l.size(), 3u);
    // Only the start is compared, as the digest follows it.
    EXPECT_EQ(l[0].rfind("AI cache: " + name + " is refused and removed: SHA-256 ", 0), 0u) << l[0];
    EXPECT_EQ(l[1], "AI download: " + name + "\n");
    EXPECT_EQ(l[2].rfind("AI download OK: " + name, 0), 0u) << l[2];
    EXPECT_EQ(cachedBytes(name), builtInBody(name));
    EXPECT_EQ(source_->hits, 1);
}

TEST_F(VendorTest, AShortCacheFileIsFetchedAgainThenServedFromTheCache) {
    const std::string name = "wasm/vision_wasm_internal.wasm";
    // 999 bytes count as no file at all: the download starts without the "is refused and removed"
    // line that a longer file with a wrong digest gets.
    writeFile(cached(name), lqtest::pattern(999));

    Response first = get("/vendor/" + name);
    EXPECT_EQ(first.status(), 200);
    // The bytes the server sends for the asset's path are also the built-in ones, so the download
    // passes the digest check.
    EXPECT_EQ(first.body(), Source::bodyFor(std::string(findAsset(name)->path)));
    // 5000 bytes are 0.005 MB, which is printed as 0.0.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"AI download: " + name + "\n", "AI download OK: " + name + " (0.0 MB)\n"}));
    EXPECT_EQ(source_->hits, 1);

    Response second = get("/vendor/" + name);
    EXPECT_EQ(second.status(), 200);
    EXPECT_EQ(second.body(), first.body());
    // Still the two lines and the one request of the first reply, so the second one came from the
    // cache.
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(source_->hits, 1);
}

// The model's digest cannot be known before it is fetched: the first one
// downloaded is pinned, and a different one later is refused.
TEST_F(VendorTest, TheModelComesFromTheModelHostAndItsDigestIsPinned) {
    const std::string name = "blaze_face_short_range.tflite";
    // Only the model host answers; the package host refuses connections.
    useSources("https://127.0.0.1:" + std::to_string(lqtest::closedPort()), source_->server.base());
    Response res = get("/vendor/" + name);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), source_->modelBody);
    // The pin lies beside the model under the model's name plus ".sha256". Reading with >> takes
    // the first word and leaves out any line end.
    std::ifstream pin(cached(name).string() + ".sha256");
    std::string pinned;
    pin >> pinned;
    EXPECT_EQ(pinned, lq::platform::sha256Hex(source_->modelBody));

    // The next start: the cached model is replaced by another one.
    writeFile(cached(name), assetLike(name, 5));
    // Four different models are in play: seed 99 is pinned, seed 5 lies in the cache, seed 6 is
    // what the host now sends, and the built-in one has the seed of its path. Neither 5 nor 6
    // matches the pin, so both are refused.
    source_->modelBody = assetLike(name, 6);
    useSources(source_->server.base(), source_->server.base());
    takeLines();
    res = get("/vendor/" + name);
    EXPECT_EQ(res.status(), 200);
    // The built-in model is served although its digest is not the pinned one either; the pin is
    // held against cached and downloaded models.
    EXPECT_EQ(res.body(), builtInBody(name));
    auto l = lines();
    // One line for each step: cached model refused, download begun, download refused, built-in
    // copy used.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_NE(l[0].find("is refused and removed: SHA-256 "), std::string::npos) << l[0];
    EXPECT_NE(l[0].find(" of the model first downloaded"), std::string::npos) << l[0];
    EXPECT_EQ(l[1], "AI download: " + name + "\n");
    EXPECT_NE(l[2].find(" of the model first downloaded"), std::string::npos) << l[2];
    EXPECT_EQ(l[3], "AI built-in: " + name + kBuiltInCached);
}

// No source, no problem: the built-in copy is served and cached, and once a
// download failed no other one is tried in this run.
TEST_F(VendorTest, AFailedDownloadServesAndCachesTheBuiltInCopy) {
    // Only the package files lead to a 404; the model host is left working.
    useSources(source_->server.base() + "/missing", source_->server.base());
    const std::string name = "vision_bundle.mjs";
    // Four bytes are too few to count as a cached file, so no refusal is printed before the
    // download.
    writeFile(cached(name), "tiny");

    Response res = get("/vendor/" + name);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), builtInBody(name));
    EXPECT_EQ(header(res, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(lines(), (std::vector<std::string>{"AI download: " + name + "\n",
                                                 "AI download ERROR: " + name + " HTTP 404 Not Found\n",
                                                 "AI built-in: " + name + kBuiltInCached}));
    EXPECT_EQ(cachedBytes(name), builtInBody(name));

    takeLines();
    // Another package file, not yet cached. It goes straight to its built-in copy, without an "AI
    // download" line.
    const std::string other = "wasm/vision_wasm_internal.wasm";
    EXPECT_EQ(get("/vendor/" + other).body(), builtInBody(other));
    // This one was cached by the first request, so it adds no line.
    EXPECT_EQ(get("/vendor/" + name).body(), builtInBody(name));
    EXPECT_EQ(lines(), (std::vector<std::string>{"AI built-in: " + other + kBuiltInCached}));
    // The single request is the one that got the 404.
    EXPECT_EQ(source_->hits, 1);
}

// A cache that cannot be written still gets the page its detector.
TEST_F(VendorTest, WithoutACacheFolderTheBuiltInCopyIsServedFromMemory) {
    useSources(source_->server.base() + "/missing", source_->server.base());
    fs::create_directories(dir_ / "data");
    // A plain file under the folder's name keeps the folder from being created, whatever rights
    // the test runs with.
    writeFile(dir_ / "data" / "vendor-v9", "a file where the folder belongs");
    const std::string name = "wasm/vision_wasm_internal.wasm";
    // Ranges must work on the copy in memory as they do on a file. Both ends count, so 0-3 is four
    // bytes.
    Response res = get("/vendor/" + name, {{"Range", "bytes=0-3"}});
    EXPECT_EQ(res.status(), 206);
    EXPECT_EQ(res.body(), std::string("\0asm", 4));
    EXPECT_EQ(header(res, "Content-Type"), "application/wasm");
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    // The reason in the brackets comes from the system and differs between platforms, so the
    // comparison stops before it.
    EXPECT_EQ(l[2].rfind("AI built-in: " + name + " is served from the copy built into the program (not cached: ", 0),
              0u)
        << l[2];
    EXPECT_EQ(get("/vendor/" + name).body(), builtInBody(name));
    // The second request is served from memory without repeating the download or the message.
    EXPECT_EQ(lines().size(), 3u);
}

// A 2xx reply that is not the file asked for (a sign-in page, or other
// bytes than the known file) is refused for every kind of asset: nothing of
// it is cached, and the built-in copy is served.
TEST_F(VendorTest, AReplyThatIsNotTheKnownFileIsRefusedAndNotCached) {
    // The model has no "/other" row: with no digest pinned yet, a different model of the right
    // kind would be accepted as the first one.
    struct Case {
        const char* prefix;
        const char* name;
        const char* reason;
    } cases[] = {
        {"/portal", "vision_bundle.mjs",
         "the reply is a web page, not JavaScript (a Wi-Fi sign-in page or a proxy's answer?)"},
        {"/portal", "wasm/vision_wasm_internal.wasm",
         "the reply is not a WebAssembly file (a Wi-Fi sign-in page or a proxy's answer?)"},
        {"/portal", "blaze_face_short_range.tflite",
         "the reply is not a TFLite model (a Wi-Fi sign-in page or a proxy's answer?)"},
        {"/other", "wasm/vision_wasm_internal.js", "SHA-256 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed download stops further ones in the same cache, so without a new cache the
        // second case would never reach the server.
        useSources(source_->server.base() + c.prefix, source_->server.base() + c.prefix);  // a new start
        takeLines();
        writeFile(cached(c.name), "short");
        // Built after useSources(), since the URL in the message contains the prefix of this case.
        const std::string error = "GET " + cache_->sourceURL(*findAsset(c.name)) + ": " + c.reason;
        Response res = get(std::string("/vendor/") + c.name);
        EXPECT_EQ(res.status(), 200);
        EXPECT_EQ(res.body(), builtInBody(c.name));
        auto l = lines();
        ASSERT_EQ(l.size(), 3u);
        EXPECT_EQ(l[1].rfind("AI download ERROR: " + std::string(c.name) + " " + error, 0), 0u) << l[1];
        EXPECT_EQ(cachedBytes(c.name), builtInBody(c.name));
        // A refused download must not leave its partial file behind.
        EXPECT_FALSE(fs::exists(cached(c.name).string() + ".tmp"));
    }
}

// Only a name without a built-in copy can end in an error reply.
TEST_F(VendorTest, NothingToServeIsA502WithTheReason) {
    // Cleared before useSources(), because the cache made in SetUp() was given the full table.
    builtIns_.clear();
    useSources(source_->server.base() + "/missing", source_->server.base());
    Response res = get("/vendor/vision_bundle.mjs");
    EXPECT_EQ(res.status(), 502);
    // The reply carries the same reason that the console line shows for a failed download.
    EXPECT_EQ(res.body(), "detector file unavailable: HTTP 404 Not Found\n");
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(VendorTest, RangesConditionalsAndOtherMethodsGoThroughTheFileResponder) {
    const std::string name = "wasm/vision_wasm_internal.wasm";
    std::string data = builtInBody(name);
    writeFile(cached(name), data);
    auto mtime = std::chrono::sys_seconds(std::chrono::seconds(1704164645));  // Tue, 02 Jan 2024 03:04:05 GMT
    // HTTP dates have whole seconds, so the file gets a time without a fraction and the comparison
    // below is exact.
    fs::last_write_time(cached(name), std::chrono::file_clock::from_sys(mtime));

    Response range = get("/vendor/" + name, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(range.status(), 206);
    // Bytes 0-9 are ten bytes, and with a body of 5000 the header reads "bytes 0-9/5000".
    EXPECT_EQ(range.body(), data.substr(0, 10));
    EXPECT_EQ(header(range, "Content-Range"), "bytes 0-9/" + std::to_string(data.size()));
    EXPECT_EQ(header(range, "Content-Type"), "application/wasm");

    // The date equals the file's time exactly, which already counts as unchanged.
    Response unchanged = get("/vendor/" + name, {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}});
    EXPECT_EQ(unchanged.status(), 304) << header(unchanged, "Last-Modified");
    EXPECT_TRUE(unchanged.body().empty());
    EXPECT_EQ(header(unchanged, "Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");

    // A POST gets the same full reply as a GET.
    Response post = get("/vendor/" + name, {}, "POST");
    EXPECT_EQ(post.status(), 200);
    EXPECT_EQ(post.body(), data);
    EXPECT_EQ(header(post, "Content-Type"), "application/wasm");
    EXPECT_TRUE(lines().empty());
}

TEST_F(VendorTest, SimultaneousRequestsForAMissingAssetShareOneDownload) {
    // The delay holds the first download open long enough for the other clients to arrive while it
    // runs.
    source_->delay = std::chrono::milliseconds(1000);
    const std::string name = "wasm/vision_wasm_nosimd_internal.wasm";
    constexpr int kClients = 4;
    // Sized beforehand, so each thread writes its own element and no lock is needed. The joins
    // come before anything is read.
    std::vector<Response> replies(kClients);
    std::vector<std::thread> threads;
    // i is captured by value, since the loop changes it while the threads start.
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { replies[i] = get("/vendor/" + name); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(source_->hits, 1);
    for (const auto& r : replies) {
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.body(), builtInBody(name));
    }
    // One pair of lines for four clients: those that waited print nothing.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"AI download: " + name + "\n", "AI download OK: " + name + " (0.0 MB)\n"}));
    EXPECT_FALSE(fs::exists(cached(name).string() + ".tmp"));
}

#endif  // _WIN32

TEST(VisionTable, CacheFilePathsAndContentTypes) {
    fs::path data = "/d";
    // Folders in the asset name become folders below "vendor-v9".
    EXPECT_EQ(cacheFilePath(data, "wasm/vision_wasm_internal.wasm"),
              data / "vendor-v9" / "wasm" / "vision_wasm_internal.wasm");
    EXPECT_EQ(cacheFilePath(data, "vision_bundle.mjs"), data / "vendor-v9" / "vision_bundle.mjs");

    // The ending is compared with its case and only at the very end of the name; an unknown kind
    // gives an empty type.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.wasm", "application/wasm"},
        {"a.tflite", "application/octet-stream"},
        {"a.JS", ""},
        {"dir.js/file", ""},
        {"noext", ""},
        {"a.wasm.txt", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(assetContentType(c.name), c.type) << c.name;
}

TEST(VisionTable, WhatEachKindOfAssetMayStartWith) {
    using namespace std::string_literals;
    const std::string wasm = "wasm/vision_wasm_internal.wasm", model = "blaze_face_short_range.tflite",
                      script = "vision_bundle.mjs", loader = "wasm/vision_wasm_nosimd_internal.js";
    // Heads with NUL bytes carry the s suffix, without which the string would end at the first
    // NUL. Scripts may start with a byte order mark and blanks, but the first character after
    // those must not open markup.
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
        // An empty problem means the start is acceptable. PrintToString keeps NULs and other
        // unprintable bytes readable in the failure text.
        EXPECT_EQ(problem.empty(), c.ok) << c.name << " " << testing::PrintToString(c.head) << ": " << problem;
    }
}

}  // namespace
