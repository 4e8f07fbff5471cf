// Whole connections against both real route tables: any bytes a client can
// send (heads, chunked and fixed bodies, pipelined requests, any path and
// method) are read by the real connection code and answered by the real
// handlers, over an in-memory stream. What comes back must be a clean
// sequence of HTTP replies, and no redirect may lead to another host.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/routes.h"
#include "http/connection.h"

using namespace lq;
namespace fs = std::filesystem;

namespace {

class MemoryStream : public http::Stream {
public:
    MemoryStream(std::string_view in, std::size_t chunk) : in_(in), chunk_(chunk) {}
    long read(char* buf, std::size_t n) override {
        n = std::min({n, chunk_, in_.size() - pos_});
        in_.copy(buf, n, pos_);
        pos_ += n;
        return static_cast<long>(n);
    }
    bool write(const char* buf, std::size_t n) override {
        if (out.size() + n > kMaxOut) return false;  // a client that stops reading
        out.append(buf, n);
        return true;
    }
    void closeWrite() override {}
    bool peerGone() override { return pos_ == in_.size(); }
    void lingerClose() override {}

    std::string out;

private:
    static constexpr std::size_t kMaxOut = 32 << 20;
    std::string_view in_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

struct World {
    host::AppState state;
    http::RouteTable setup, app;

    explicit World(const fs::path& data) : state(data) {
        state.lanIP = "10.77.0.2";
        state.caDer = "ca";
        state.frames.close();  // a frame stream ends at once instead of waiting
        setup = host::setupRoutes(state);
        app = host::appRoutes(state);
    }
};

World& world() {
    static World* w = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path data = base / ("lanternquill-fuzz-conn-" + std::to_string(::getpid()));
        fs::create_directories(data);
        // A file where the marker folder would be: saves fail at once and
        // nothing is written per input.
        std::ofstream(data / "marker") << "not a folder";
        // The detector files are there, so no request starts a download (and
        // one that did would go to a closed local port).
        for (const char* name : {"vision_bundle.mjs", "wasm/vision_wasm_internal.js", "wasm/vision_wasm_internal.wasm",
                                 "wasm/vision_wasm_nosimd_internal.js", "wasm/vision_wasm_nosimd_internal.wasm",
                                 "blaze_face_short_range.tflite"}) {
            fs::path f = vision::cacheFilePath(data, name);
            fs::create_directories(f.parent_path());
            std::ofstream(f, std::ios::binary) << std::string(1500, 'x') + name;
        }
        ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
        ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
        return new World(data);
    }();
    return *w;
}

// Walks the replies: status line, header block, then the body its
// Content-Length gives; a reply without one runs to the end.
void checkReplies(std::string_view out) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::string_view rest = out.substr(pos);
        FUZZ_CHECK(rest.rfind("HTTP/1.1 ", 0) == 0 || rest.rfind("HTTP/1.0 ", 0) == 0);
        std::size_t end = rest.find("\r\n\r\n");
        FUZZ_CHECK(end != std::string_view::npos);
        std::string_view head = rest.substr(0, end + 2);
        const bool interim = head.substr(9, 3) == "100";
        long long length = -1;
        std::size_t line = head.find("\r\n") + 2;
        while (line < head.size()) {
            std::size_t next = head.find("\r\n", line);
            std::string_view field = head.substr(line, next - line);
            std::size_t colon = field.find(':');
            FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
            std::string_view name = field.substr(0, colon);
            std::string_view value = field.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
            if (name == "Content-Length") length = std::atoll(std::string(value).c_str());
            if (name == "Location") {
                FUZZ_CHECK(!value.empty());
                FUZZ_CHECK(value.rfind("//", 0) != 0 && value.rfind("/\\", 0) != 0);
                FUZZ_CHECK(value.find('\\') == std::string_view::npos);
            }
            line = next + 2;
        }
        pos += end + 4;
        if (interim) continue;
        if (length < 0) return;  // runs to the end of the connection
        // HEAD and 304 replies announce a length they do not send. The body
        // is taken when the next reply (or the end) follows it, else none.
        auto replyAt = [&](std::size_t at) { return at == out.size() || out.substr(at, 7) == "HTTP/1."; };
        const std::size_t afterBody = pos + static_cast<std::size_t>(length);
        if (afterBody <= out.size() && replyAt(afterBody)) {
            pos = afterBody;
        } else {
            FUZZ_CHECK(replyAt(pos));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    const bool app = data[0] & 1;
    const bool loopback = data[0] & 2;
    const std::size_t chunk = 1 + data[1] % 64 * (data[0] & 4 ? 64 : 1);
    std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

    MemoryStream stream(in, chunk);
    http::serveConnection(stream, app ? w.app : w.setup, loopback ? "127.0.0.1:40000" : "10.77.0.3:40000");
    checkReplies(stream.out);
    return 0;
}
