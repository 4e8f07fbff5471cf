/*
 * Tests the downloader against a local TLS server whose replies are chosen by path, and the choice
 * of proxy from the environment. A download must either leave the complete file in the cache or
 * return an error, keep an earlier file as it was and leave no temporary file. The fixture clears
 * the proxy variables, starts the server and gives the client the server's certificate authority,
 * so each test only picks a path and a limit. The server tests are built only where _WIN32 is not
 * defined; the proxy table runs everywhere.
 */
#include "vision/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <stdlib.h>
#endif

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fixtures/vision/tls_server.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using lq::vision::download;
using lq::vision::HttpClient;

namespace {

// An existing value is overwritten; that is what the last argument of setenv asks for.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);  // an empty value removes it
#else
    ::setenv(name, value, 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

// All spellings are cleared, including those no test sets, so that the settings of the machine
// running the tests cannot redirect a request.
constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

// Clears every proxy variable for the test and puts them back afterwards.
class ProxyEnv {
public:
    ProxyEnv() {
        for (const char* name : kProxyVars) {
            const char* v = std::getenv(name);
            // The value is copied before the variable is removed, since the pointer from getenv
            // may not outlive that change. The optional keeps a variable that was not set apart
            // from one set to an empty string.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetEnv(name);
        }
    }
    ~ProxyEnv() {
        for (auto& [name, value] : saved_) {
            // Tests whether the variable existed, not whether its text was empty.
            if (value) setEnv(name, value->c_str());
            else unsetEnv(name);
        }
    }
    // Needs no saving of its own because the constructor has already recorded the old values. That
    // holds only for the names in kProxyVars; another name would stay changed after the test.
    void set(const char* name, const std::string& value) { setEnv(name, value.c_str()); }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

#ifndef _WIN32
// A file that is missing reads as "", so tests that care about its absence ask fs::exists instead.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is a temporary, so it is closed and its data written out before the function returns.
void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The length is computed from the body, so the client can tell a complete reply. Each header in
// extra must bring its own line ending, because the next header follows it directly.
std::string reply(const std::string& statusLine, const std::string& body, const std::string& extra = "") {
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
}

// The routes the tests use:
//   /file/N     200 with N bytes
//   /missing    404 Not Found
//   /noreason   503 without a reason phrase
//   /hop/K      a chain of K redirects (relative Locations), then /file/2000
//   /tohttp     a redirect to a plain-HTTP address
//   /stall      headers and a few bytes of a long body, then silence
void route(const std::string& path, lqtest::TlsConn& c) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The number then begins at index 6, the length of "/file/".
    if (path.rfind("/file/", 0) == 0) {
        c.send(reply("HTTP/1.1 200 OK", lqtest::pattern(std::stoul(path.substr(6)))));
    } else if (path == "/missing") {
        c.send(reply("HTTP/1.1 404 Not Found", "no such file"));
    } else if (path == "/noreason") {
        c.send(reply("HTTP/1.1 503", ""));
    } else if (path.rfind("/hop/", 0) == 0) {
        int k = std::stoi(path.substr(5));
        // The last hop sends the 2000 bytes itself and does not redirect again, so /hop/K costs
        // exactly K redirects.
        if (k == 0) c.send(reply("HTTP/1.1 200 OK", lqtest::pattern(2000)));
        else c.send(reply("HTTP/1.1 302 Found", "", "Location: /hop/" + std::to_string(k - 1) + "\r\n"));
    } else if (path == "/tohttp") {
        c.send(reply("HTTP/1.1 302 Found", "", "Location: http://127.0.0.1:1/file/2000\r\n"));
    } else if (path == "/stall") {
        // Promises 100000 bytes and sends 10, so the client has a valid status and headers but can
        // never finish the body.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
        // Keeps the connection open and silent for longer than any limit the tests set, so it is
        // the client that gives up.
        c.sleepFor(std::chrono::seconds(30));
    } else {
        // An unknown path answers with an error, so a mistyped route shows up as a failed
        // download.
        c.send(reply("HTTP/1.1 500 Internal Server Error", ""));
    }
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is handed the test's own folder, and the client can trust it only after the
        // next line names its certificate authority.
        server_ = std::make_unique<lqtest::TlsServer>(dir_, route);
        client_.caFileForTesting = server_->caFile();
        client_.timeout = std::chrono::seconds(20);
    }
    // Stops the server while the folder still exists; dir_ is destroyed later, together with the
    // fixture.
    void TearDown() override { server_.reset(); }
    // Several levels below the temporary folder, none of them made by the fixture, so a download
    // has to create them itself.
    fs::path cacheFile() const { return dir_ / "data" / "vendor-v9" / "wasm" / "x.wasm"; }
    // The suffix is added to the whole name, giving x.wasm.tmp, the name under which a download
    // must leave nothing behind.
    fs::path tmpFile() const { return fs::path(cacheFile().string() + ".tmp"); }
    std::string url(const std::string& path) const { return server_->base() + path; }

    // Declared first, so the variables are cleared before the other members are built and put back
    // after they are gone.
    ProxyEnv env_;
    lq::test::TempFolder dir_{"lq-vision-dl-"};
    std::unique_ptr<lqtest::TlsServer> server_;
    HttpClient client_;
};

TEST_F(DownloadTest, StoresTheWholeBodyAndReplacesAShortFile) {
    writeFile(cacheFile(), "short");
    auto err = download(client_, url("/file/300000"), cacheFile());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readFile(cacheFile()), lqtest::pattern(300000));
    EXPECT_FALSE(fs::exists(tmpFile()));
}

TEST_F(DownloadTest, CreatesFoldersWith0755AndTheFileWith0666) {
    // With the mask at 0 the files show the modes the code asks for; under a common mask of 022
    // the 0666 would appear as 0644. The mask belongs to the whole process, so it is restored
    // before the first check that could end the test.
    mode_t old = ::umask(0);
    auto err = download(client_, url("/file/1500"), cacheFile());
    ::umask(old);
    ASSERT_FALSE(err) << err.message();
    struct stat st {};
    ASSERT_EQ(::stat(cacheFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dir_ / "data" / "vendor-v9").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(cacheFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(DownloadTest, StatusOutside2xxIsAnErrorAndLeavesTheCacheAlone) {
    struct Case {
        std::string path, error;
    } cases[] = {
        {"/missing", "HTTP 404 Not Found"},
        {"/noreason", "HTTP 503 Service Unavailable"},  // reason from the standard table
    };
    // A file from an earlier run must survive the failure byte for byte, even though a new
    // download was tried over it.
    writeFile(cacheFile(), "short but earlier");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto err = download(client_, url(c.path), cacheFile());
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(readFile(cacheFile()), "short but earlier");
        EXPECT_FALSE(fs::exists(tmpFile()));
    }
}

// /hop/10 passes through /hop/9 down to /hop/0, which is ten redirects and still allowed. From
// /hop/11 the step to /hop/0 would be the eleventh, so the error names that address.
TEST_F(DownloadTest, FollowsTenRedirectsButNotEleven) {
    auto ok = download(client_, url("/hop/10"), cacheFile());
    ASSERT_FALSE(ok) << ok.message();
    EXPECT_EQ(readFile(cacheFile()), lqtest::pattern(2000));

    // The first half left a file here; without removing it the final check could not show that the
    // failed download stored nothing.
    fs::remove(cacheFile());
    auto err = download(client_, url("/hop/11"), cacheFile());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("stopped after 10 redirects"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(url("/hop/0")), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(DownloadTest, TimeoutCoversTheBodyAndLeavesNoFile) {
    // Much shorter than the server's silence. The headers arrive at once, so only a limit that
    // also covers the body can end this download.
    client_.timeout = std::chrono::milliseconds(800);
    auto err = download(client_, url("/stall"), cacheFile());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(url("/stall")), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(cacheFile()));
    EXPECT_FALSE(fs::exists(tmpFile()));
}

TEST_F(DownloadTest, NothingArrivingForTheStallTimeEndsTheDownload) {
    // The overall limit stays at 20 s, so the message about nothing arriving shows which of the
    // two limits ended the download.
    client_.stallTimeout = std::chrono::seconds(1);
    auto started = std::chrono::steady_clock::now();
    auto err = download(client_, url("/stall"), cacheFile());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("nothing arrived for 1 s"), std::string::npos) << err.message();
    // Well before the 20 s the whole download may take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_FALSE(fs::exists(cacheFile()));
    EXPECT_FALSE(fs::exists(tmpFile()));
}

// What arrives becomes code in the page that holds the camera: a redirect
// to plain HTTP, which anyone on the way could answer, is not followed.
TEST_F(DownloadTest, ARedirectToPlainHTTPIsRefused) {
    auto err = download(client_, url("/tohttp"), cacheFile());
    ASSERT_TRUE(err);
    // The message must name the refused target, so the user can see where the server wanted to
    // send the request.
    EXPECT_NE(err.message().find("redirect to http://127.0.0.1:1/file/2000 refused: only HTTPS addresses are followed"),
              std::string::npos)
        << err.message();
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(DownloadTest, HostCertificateIsVerifiedAgainstTheTrustedRoots) {
    HttpClient system;  // the production client: system roots only
    // The same address works with client_, so the missing certificate authority is what makes the
    // difference here.
    auto err = download(system, url("/file/1500"), cacheFile());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(url("/file/1500")), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(DownloadTest, ProxyFromTheEnvironmentInEitherCase) {
    // The proxy address points at a port meant to refuse connections, while the server itself is
    // running. A failure to connect therefore shows that the request went to the proxy.
    std::string closed = "http://127.0.0.1:" + std::to_string(lqtest::closedPort());
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
        SCOPED_TRACE(name);
        env_.set(name, closed);
        auto err = download(client_, url("/file/1500"), cacheFile());
        // Removed before the checks, so the second round tests the other spelling alone.
        unsetEnv(name);
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(url("/file/1500")), std::string::npos) << err.message();
        // Leaves out the first letter so that both "Connect" and "connect" match.
        EXPECT_NE(err.message().find("onnect"), std::string::npos) << err.message();
        EXPECT_FALSE(fs::exists(cacheFile()));
    }
    // NO_PROXY (upper case) takes the host out of the proxy's reach.
    env_.set("HTTPS_PROXY", closed);
    // The closed proxy is still set, so success means that the client went directly to the server.
    env_.set("NO_PROXY", "127.0.0.1");
    auto err = download(client_, url("/file/1500"), cacheFile());
    EXPECT_FALSE(err) << err.message();
}

#endif  // _WIN32

TEST(ProxyChoice, ByURLSchemeUpperCaseFirst) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* url;
        const char* proxy;
    } cases[] = {
        {{}, "https://a.example/x", ""},
#ifndef _WIN32
        // Windows environment names ignore letter case: both spellings are
        // one variable there.
        {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://a.example/x", "http://up:1"},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https://a.example/x", "http://low:1"},
#endif
        {{{"https_proxy", "http://low:1"}}, "https://a.example/x", "http://low:1"},
        {{{"HTTP_PROXY", "http://plain:1"}}, "https://a.example/x", ""},
        {{{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://tls:1"}}, "http://a.example/x", "http://plain:1"},
        {{{"http_proxy", "http://low:1"}}, "HTTP://a.example/x", "http://low:1"},
    };
    for (const auto& c : cases) {
        // A new object for each row clears what the row before it set, and its destructor runs at
        // the end of the pass.
        ProxyEnv env;
        for (auto [name, value] : c.env) env.set(name, value);
        EXPECT_EQ(lq::vision::proxyForURL(c.url), c.proxy) << c.url;
    }
    ProxyEnv env;
    env.set("no_proxy", "low.example");
    EXPECT_EQ(lq::vision::noProxyList(), "low.example");
    // The lower-case value is still set where names are case-sensitive, so this checks that the
    // upper-case one wins.
    env.set("NO_PROXY", "up.example");
    EXPECT_EQ(lq::vision::noProxyList(), "up.example");
}

}  // namespace
