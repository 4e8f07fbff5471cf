#include "vision/vision_cache.h"

#include <array>

#include "base/console.h"
#include "http/file_responder.h"
#include "http/reply.h"

namespace lq::vision {
namespace fs = std::filesystem;
namespace {

constexpr std::array<Asset, 6> kAssets{{
    {"vision_bundle.mjs", SourceHost::Package, "/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs"},
    {"wasm/vision_wasm_internal.js", SourceHost::Package,
     "/@mediapipe/tasks-vision@0.10.21/wasm/vision_wasm_internal.js"},
    {"wasm/vision_wasm_internal.wasm", SourceHost::Package,
     "/@mediapipe/tasks-vision@0.10.21/wasm/vision_wasm_internal.wasm"},
    {"wasm/vision_wasm_nosimd_internal.js", SourceHost::Package,
     "/@mediapipe/tasks-vision@0.10.21/wasm/vision_wasm_nosimd_internal.js"},
    {"wasm/vision_wasm_nosimd_internal.wasm", SourceHost::Package,
     "/@mediapipe/tasks-vision@0.10.21/wasm/vision_wasm_nosimd_internal.wasm"},
    {"blaze_face_short_range.tflite", SourceHost::Model,
     "/mediapipe-models/face_detector/blaze_face_short_range/float16/1/blaze_face_short_range.tflite"},
}};

constexpr std::string_view kPrefix = "/vendor/";

}  // namespace

std::span<const Asset> assetTable() { return kAssets; }

const Asset* findAsset(std::string_view name) {
    for (const auto& a : kAssets)
        if (a.name == name) return &a;
    return nullptr;
}

fs::path cacheFilePath(const fs::path& dataFolder, std::string_view name) {
    fs::path p = dataFolder / kCacheFolderName;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (!part.empty()) p /= fs::path(std::u8string(part.begin(), part.end()));
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    return p;
}

bool cacheFilePresent(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    return !ec && size >= kMinCacheFileSize;
}

std::string_view assetContentType(std::string_view name) { return http::contentTypeForName(name); }

std::string assetBodyProblem(std::string_view name, std::string_view head) {
    const char* const hint = " (a Wi-Fi sign-in page or a proxy's answer?)";
    std::string_view type = assetContentType(name);
    if (type == "application/wasm") {
        if (head.substr(0, 4) != std::string_view("\0asm", 4))
            return std::string("the reply is not a WebAssembly file") + hint;
    } else if (name.ends_with(".tflite")) {
        // A TFLite model is a FlatBuffer whose file identifier follows the
        // 4-byte root offset.
        if (head.size() < 8 || head.substr(4, 4) != "TFL3") return std::string("the reply is not a TFLite model") + hint;
    } else if (type.starts_with("text/javascript")) {
        // No script of the package starts with markup, and every HTML or XML
        // page does (after a byte order mark and white space, if any). The
        // bytes of a script are otherwise not knowable here.
        if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
        std::size_t i = head.find_first_not_of(" \t\r\n\f");
        if (i != std::string_view::npos && head[i] == '<')
            return std::string("the reply is a web page, not JavaScript") + hint;
    }
    return {};
}

std::string VisionCache::sourceURL(const Asset& asset) const {
    const std::string& host = asset.host == SourceHost::Package ? sources_.packageHost : sources_.modelHost;
    return host + std::string(asset.path);
}

Error VisionCache::fetch(const Asset& asset, const fs::path& file) {
    console::line({"AI download:", asset.name});
    Error err = download(client_, sourceURL(asset), file,
                         [&asset](std::string_view head) { return assetBodyProblem(asset.name, head); });
    if (err)
        console::line({"AI download ERROR:", asset.name, err.message()});
    else
        console::line({"AI download OK:", asset.name});
    return err;
}

Error VisionCache::ensure(const Asset& asset) {
    fs::path file = cacheFilePath(dataFolder_, asset.name);
    if (cacheFilePresent(file)) return {};

    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = flights_.find(asset.name);
        if (it == flights_.end()) {
            flight = std::make_shared<Flight>();
            flights_.emplace(asset.name, flight);
            leader = true;
        } else {
            flight = it->second;
        }
    }
    if (!leader) return flight->result.get();

    // A download that ended between our check and taking the lead has
    // already filled the cache.
    Error err;
    try {
        if (!cacheFilePresent(file)) err = fetch(asset, file);
    } catch (const std::exception& e) {  // the waiters must hear an answer either way
        err = Error(std::string("download failed: ") + e.what());
    }
    {
        std::lock_guard<std::mutex> guard(mu_);
        flights_.erase(asset.name);
    }
    flight->done.set_value(err);
    return err;
}

void vendorHandler(VisionCache& cache, http::Request& req, http::Response& res) {
    std::string_view name = req.path;
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    else name = {};
    const Asset* asset = findAsset(name);
    if (asset == nullptr) {
        http::writeTextError(res, 404, "404 page not found");
        return;
    }
    if (Error err = cache.ensure(*asset)) {
        http::writeTextError(res, 502, "AI download failed: " + err.message());
        return;
    }
    http::serveDiskFile(req, res, cacheFilePath(cache.dataFolder(), asset->name));
}

}  // namespace lq::vision
