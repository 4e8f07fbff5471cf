#pragma once
// A real HTTP server on a free port for the socket tests. Linux only: on
// Windows the same server code is covered by the smoke test of the real
// program.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "http/file_responder.h"
#include "http/handler_replies.h"
#include "http/router.h"
#include "http/server.h"
#include "raw_client.h"
#include "temp_folder.h"

using namespace lq;
using namespace lq::http;

namespace {

#ifndef _WIN32
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><p>hi</p>\n"},
    {"app.js", "console.log(\"app\");\n"},
};

std::string kVendorBody(1000, 'w');

using Client = lq::test::RawClient;

std::string noDate(std::string s) {
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(s, date, "Date: <date>\r\n");
}

class HttpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new lq::test::TempFolder("lq-http-test-");
        vendorFile_ = new std::filesystem::path(*dir_ / "vision_wasm_internal.wasm");
        std::ofstream(*vendorFile_, std::ios::binary) << kVendorBody;
        // Tue, 02 Jan 2024 03:04:05.678 GMT
        timespec times[2] = {{1704164645, 678000000}, {1704164645, 678000000}};
        ::utimensat(AT_FDCWD, vendorFile_->c_str(), times, 0);

        routes_ = std::make_shared<RouteTable>(RouteTable{
            {"/", Match::CatchAll, [](Request& q, Response& r) { serveEmbeddedFolder(q, r, kFiles); }},
            {"/vendor/", Match::Prefix,
             [](Request& q, Response& r) {
                 if (q.path != "/vendor/wasm/vision_wasm_internal.wasm") {
                     writeTextError(r, 404, "404 page not found");
                     return;
                 }
                 r.setHeader("Content-Type", "application/wasm");
                 serveDiskFile(q, r, *vendorFile_);
             }},
            {"/frame/status", Match::Exact,
             [](Request&, Response& r) {
                 writeJSON(r, json::sortedObject({{"seq", 0}, {"fps", 0}, {"ageMs", -1}}));
             }},
            {"/health", Match::Exact, [](Request&, Response& r) { r.write("OK"); }},
            {"/signal/offer", Match::Exact,
             [](Request& q, Response& r) {
                 checkMethod(q, r, {"GET", "POST"});
             }},
            // Reads at most 10 bytes, or nothing with ?skip.
            {"/read", Match::Exact,
             [](Request& q, Response& r) {
                 if (!q.rawQuery.empty()) {
                     writeTextError(r, 415, "jpeg required");
                     return;
                 }
                 auto b = q.readBody(1 << 20);
                 r.write(b.ok ? "read " + std::to_string(b.data.size()) : "error");
             }},
            {"/big", Match::Exact, [](Request&, Response& r) { r.write(std::string(5000, 'b')); }},
            {"/shared", Match::Exact,
             [](Request&, Response& r) { r.setSharedBody(std::make_shared<const std::string>(70000, 's')); }},
            {"/oom", Match::Exact, [](Request&, Response&) { throw std::bad_alloc(); }},
            // Streams "one" and "two", or with ?wait nothing until the client
            // has gone, which it then records.
            {"/stream", Match::Exact,
             [](Request& q, Response& r) {
                 r.setHeader("Content-Type", "text/plain");
                 bool wait = !q.rawQuery.empty();
                 r.streamBody([wait](BodySink& sink) {
                     ++streamsRun_;
                     if (!wait) {
                         sink.write("one");
                         sink.write("two");
                         return;
                     }
                     for (int i = 0; i < 3000 && !sink.peerGone(); ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     if (sink.peerGone()) ++streamsLeft_;
                 });
             }},
        });
        // The connection layer is under test here, not who may reach a route.
        for (auto& r : *routes_) r.access = kOpen;
        auto l = Listener::open(0);
        ASSERT_FALSE(l.error) << l.error.message();
        listener_ = std::move(l.value);
        port_ = listener_->port();
        server_ = new std::thread([l = listener_, routes = routes_] { serve(l, routes, nullptr); });
    }

    // The server stops taking connections and its folder goes. A connection
    // still being served ends on its own thread, holding what it uses (a file
    // it has open stays readable).
    static void TearDownTestSuite() {
        if (listener_) listener_->close();
        if (server_ && server_->joinable()) server_->join();
        delete server_;
        server_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static std::string ex(const std::string& request) {
        Client c(port_);
        c.send(request);
        return noDate(c.readAll());
    }

    static inline lq::test::TempFolder* dir_;
    static inline std::thread* server_;
    static inline std::filesystem::path* vendorFile_;
    static inline std::shared_ptr<RouteTable> routes_;
    static inline std::shared_ptr<Listener> listener_;
    static inline int port_;
    static inline std::atomic<int> streamsRun_{0};
    static inline std::atomic<int> streamsLeft_{0};
};

const std::string kLM = "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n";
const std::string kWasm = "GET /vendor/wasm/vision_wasm_internal.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
#endif  // _WIN32

}  // namespace
