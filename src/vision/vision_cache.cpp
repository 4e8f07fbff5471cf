/*
 * Answers requests for the face detector's script, WebAssembly and model files from a folder on
 * disk, filling it on demand. A request name is looked up in a fixed table, then ensure either
 * returns an answer settled earlier in the run, joins work in progress or runs resolve itself.
 * Resolve tries the cached file, a download and the built-in copy in that order, and knownProblem
 * judges cached and downloaded bodies by the same rules. One mutex guards the in-progress and
 * settled maps and the flag that stops further downloads after a failure.
 */
#include "vision/vision_cache.h"

#include <array>
#include <cstdio>
#include <optional>

#include "base/console.h"
#include "base/text.h"
#include "http/file_responder.h"
#include "http/handler_replies.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace lq::vision {
namespace fs = std::filesystem;
namespace {

// The package version is part of these paths, and knownProblem compares package files with the
// digests of the built-in copies, so a version change here needs matching built-in copies. The
// names are string literals, which lets the maps in VisionCache keep views of them as keys.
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

// Appends the name part by part and skips empty parts, so "wasm/a.js" and "wasm//a.js" give the
// same path. Going through u8string makes the bytes be read as UTF-8 on every platform.
fs::path cacheFilePath(const fs::path& dataFolder, std::string_view name) {
    fs::path p = dataFolder / kCacheFolderName;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (!part.empty()) p /= fs::path(std::u8string(part.begin(), part.end()));
        // The last part has no slash and must end the loop here: npos + 1 wraps to 0, and
        // substr(0) would return the same name for ever.
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    return p;
}

bool cacheFilePresent(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // The error must be tested as well as the size, because file_size returns the largest possible
    // value on failure and that would pass the minimum.
    return !ec && size >= kMinCacheFileSize;
}

std::string_view assetContentType(std::string_view name) { return http::contentTypeForName(name); }

std::string assetBodyProblem(std::string_view name, std::string_view head) {
    const char* const hint = " (a Wi-Fi sign-in page or a proxy's answer?)";
    std::string_view type = assetContentType(name);
    if (type == "application/wasm") {
        // The explicit length 4 is needed because the literal starts with a NUL byte and would
        // otherwise become an empty view. A head shorter than four bytes compares unequal and is
        // refused.
        if (head.substr(0, 4) != std::string_view("\0asm", 4))
            return std::string("the reply is not a WebAssembly file") + hint;
    } else if (name.ends_with(".tflite")) {
        // A TFLite model is a FlatBuffer whose file identifier follows the
        // 4-byte root offset.
        if (head.size() < 8 || head.substr(4, 4) != "TFL3")
            return std::string("the reply is not a TFLite model") + hint;
    } else if (type.starts_with("text/javascript")) {
        // No script of the package starts with markup, and every HTML or XML
        // page does (after a byte order mark and white space, if any). The
        // bytes of a script are otherwise not knowable here.
        if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
        // With a byte order mark removed, a head of "\n <html>" gives index 2 and is refused. An
        // empty or all-blank head gives npos and passes this test.
        std::size_t i = head.find_first_not_of(" \t\r\n\f");
        if (i != std::string_view::npos && head[i] == '<')
            return std::string("the reply is a web page, not JavaScript") + hint;
    }
    return {};
}

VisionCache::VisionCache(fs::path dataFolder)
    : VisionCache(std::move(dataFolder), Sources{}, HttpClient{}, builtInAssets()) {}

// The span does not own the built-in copies, so the array behind it must outlive this object.
VisionCache::VisionCache(fs::path dataFolder, Sources sources, HttpClient client,
                         std::span<const BuiltInAsset> builtIns)
    : dataFolder_(std::move(dataFolder)),
      sources_(std::move(sources)),
      client_(std::move(client)),
      builtIns_(builtIns) {}

// Host and path are joined without a separator: the path brings the leading slash, so a host must
// not end with one.
std::string VisionCache::sourceURL(const Asset& asset) const {
    const std::string& host = asset.host == SourceHost::Package ? sources_.packageHost : sources_.modelHost;
    return host + std::string(asset.path);
}

const BuiltInAsset* VisionCache::builtIn(std::string_view name) const {
    for (const auto& b : builtIns_)
        if (b.name == name) return &b;
    return nullptr;
}

namespace {

// Uses += because / would make the suffix a child of the model file. The result is
// "blaze_face_short_range.tflite.sha256" in the same folder.
fs::path pinPath(const fs::path& modelFile) {
    fs::path p = modelFile;
    p += std::string(kModelPinSuffix);
    return p;
}

// A pin that is absent, unreadable or blank gives "", which callers treat as no pin yet. Trimming
// drops the newline that pinModel writes, so the digests compare equal.
std::string readPin(const fs::path& modelFile) {
    std::string text;
    if (!files::readFile(pinPath(modelFile), text).ok()) return {};
    return std::string(text::trim(text, " \t\r\n"));
}

std::string megabytes(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

// The facts of a file in the cache, read whole; nothing when unreadable.
std::optional<BodyFacts> factsOf(const fs::path& file, std::string& bytes) {
    // The buffer belongs to the caller, so a head that views it stays valid while the caller keeps
    // the buffer unchanged.
    if (!files::readFile(file, bytes).ok()) return std::nullopt;
    return BodyFacts{std::string_view(bytes).substr(0, kHeadSize), bytes.size(), platform::sha256Hex(bytes)};
}

}  // namespace

std::string VisionCache::knownProblem(const Asset& asset, const BodyFacts& body) const {
    // The content test comes before the digests, so a sign-in page is reported as such and not as
    // a digest mismatch.
    if (std::string problem = assetBodyProblem(asset.name, body.head); !problem.empty()) return problem;
    const BuiltInAsset* own = builtIn(asset.name);
    // This comes before the pin test, so the built-in model that fallBack wrote to the cache is
    // accepted even when a different model was pinned earlier.
    if (own != nullptr && body.sha256 == own->sha256) return {};
    if (asset.host == SourceHost::Package) {
        // The address names the version, so its bytes are those of the
        // package built into the program.
        if (own == nullptr) return {};
        return "SHA-256 " + body.sha256 + " is not the known " + std::string(own->sha256);
    }
    // Both limits are inclusive: 65536 and 16777216 bytes pass.
    if (body.size < kMinModelSize || body.size > kMaxModelSize)
        return "a model of " + std::to_string(body.size) + " bytes is not plausible";
    std::string pinned = readPin(cacheFilePath(dataFolder_, asset.name));
    if (!pinned.empty() && body.sha256 != pinned)
        return "SHA-256 " + body.sha256 + " is not the " + pinned + " of the model first downloaded";
    return {};
}

// The first model accepted from the model host fixes the digest that every
// later one must have.
void VisionCache::pinModel(const Asset& asset, const BodyFacts& body) {
    if (asset.host != SourceHost::Model) return;
    const BuiltInAsset* own = builtIn(asset.name);
    // The built-in model is left unpinned, since its pin would make knownProblem refuse a
    // different model downloaded later.
    if (own != nullptr && body.sha256 == own->sha256) return;
    const fs::path model = cacheFilePath(dataFolder_, asset.name);
    // An existing pin is kept. Resolve also calls this for a cached model, which writes the pin
    // again if it has gone missing.
    if (!readPin(model).empty()) return;
    const fs::path pin = pinPath(model);
    // A failed write is only logged, and the accepted model is still served.
    if (files::Status st = files::writeFile(pin, body.sha256 + "\n", files::lessUmask(0644), files::Sync::ToDisk);
        !st.ok())
        console::line({"AI download: could not pin the model's SHA-256:", files::pathText(pin), st.reason()});
}

Error VisionCache::fetch(const Asset& asset, const fs::path& file) {
    console::line({"AI download:", asset.name});
    auto lastLine = std::chrono::steady_clock::now();
    BodyFacts accepted;
    Error err = download(
        client_, sourceURL(asset), file,
        [&](const BodyFacts& body) {
            std::string problem = knownProblem(asset, body);
            // Keeps the size and digest for the steps after the download and leaves the head
            // empty. pinModel relies on this callback having accepted the body before download
            // reports success.
            if (problem.empty()) accepted = BodyFacts{{}, body.size, body.sha256};
            return problem;
        },
        [&](std::uint64_t got, std::int64_t total) {
            // A line every few seconds shows a slow download moving.
            auto now = std::chrono::steady_clock::now();
            // The clock starts before the download, so one that ends within five seconds prints no
            // progress. Calls at 3 s and 6 s print only at 6 s, and the next line is then due from
            // 11 s.
            if (now - lastLine < std::chrono::seconds(5)) return;
            lastLine = now;
            console::line({"AI download:", asset.name, megabytes(got),
                           total > 0 ? "of " + megabytes(static_cast<std::uint64_t>(total)) : std::string()});
        });
    if (err) {
        console::line({"AI download ERROR:", asset.name, err.message()});
        return err;
    }
    pinModel(asset, accepted);
    console::line({"AI download OK:", asset.name, "(" + megabytes(accepted.size) + ")"});
    return err;
}

// Without a built-in copy the reason passed in becomes the error. With one the answer is never an
// error, since a failed cache write only switches it from the file to the bytes in memory.
Served VisionCache::fallBack(const Asset& asset, const fs::path& file, const std::string& why) {
    const BuiltInAsset* own = builtIn(asset.name);
    if (own == nullptr) return Served{Error(why), {}, {}};
    // Cached like a download, so the next start finds it at once.
    files::Status st = files::makeFolders(file.parent_path(), 0755);
    // If the folder cannot be made, the write is skipped and st keeps that first failure for the
    // log line below.
    if (st.ok()) {
        const files::Staged one[] = {{file, own->data, files::lessUmask(0644)}};
        st = files::replaceStaged(one);
    }
    if (st.ok()) {
        console::line({"AI built-in:", asset.name, "is served from the copy built into the program and now cached"});
        return Served{{}, file, {}};
    }
    console::line({"AI built-in:", asset.name, "is served from the copy built into the program (not cached:",
                   files::pathText(st.path) + ":", st.reason() + ")"});
    return Served{{}, {}, own->data};
}

// Ensure lets one thread at a time run this for an asset, so the file is not checked and replaced
// by two requests at once.
Served VisionCache::resolve(const Asset& asset, const fs::path& file) {
    if (cacheFilePresent(file)) {
        std::string bytes;
        auto facts = factsOf(file, bytes);
        std::string problem = facts ? knownProblem(asset, *facts) : "it cannot be read";
        if (problem.empty()) {
            pinModel(asset, *facts);
            return Served{{}, file, {}};
        }
        // Never served, and replaced like a missing file.
        console::line({"AI cache:", asset.name, "is refused and removed:", problem});
        files::removeFile(file);
    }
    bool offline;
    {
        // The flag is copied so that the lock is released before the slow work. Leaders for
        // different assets may therefore download at the same time, and several can fail before
        // the flag is set.
        std::lock_guard<std::mutex> guard(mu_);
        offline = offline_;
    }
    if (offline) return fallBack(asset, file, "an earlier download failed");
    Error err = fetch(asset, file);
    if (!err) return Served{{}, file, {}};
    {
        std::lock_guard<std::mutex> guard(mu_);
        offline_ = true;  // the next files would wait as long, for the same reason
    }
    return fallBack(asset, file, err.message());
}

Served VisionCache::ensure(const Asset& asset) {
    fs::path file = cacheFilePath(dataFolder_, asset.name);

    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        // Both maps are searched under one lock, so a request finds a settled answer, joins a
        // flight or becomes the leader with no gap between. The keys are views of asset.name,
        // whose characters must outlive the cache.
        std::lock_guard<std::mutex> guard(mu_);
        if (auto it = settled_.find(asset.name); it != settled_.end()) {
            // A checked cache file stays trusted while it is there.
            if (it->second.file.empty() || cacheFilePresent(it->second.file)) return it->second;
            settled_.erase(it);
        }
        auto it = flights_.find(asset.name);
        if (it == flights_.end()) {
            flight = std::make_shared<Flight>();
            flights_.emplace(asset.name, flight);
            leader = true;
        } else {
            flight = it->second;
        }
    }
    // The wait happens outside the lock, which the leader needs to finish. The shared pointer
    // keeps the flight alive after the leader erases it from the map.
    if (!leader) return flight->result.get();

    Served served;
    // An exception that escaped here would leave the flight in the map with no result, blocking
    // its waiters and later requests for the asset.
    try {
        served = resolve(asset, file);
    } catch (const std::exception& e) {  // the waiters must hear an answer either way
        served = Served{Error(std::string("detector file failed: ") + e.what()), {}, {}};
    }
    {
        // Erasing the flight and storing the answer in one step keeps a new request from starting
        // the work again in between. Errors are not stored, so a later request calls resolve
        // again.
        std::lock_guard<std::mutex> guard(mu_);
        flights_.erase(asset.name);
        if (!served.error) settled_[asset.name] = served;
    }
    flight->done.set_value(served);
    return served;
}

void vendorHandler(VisionCache& cache, http::Request& req, http::Response& res) {
    // "/vendor/wasm/x.js" becomes "wasm/x.js". A path without the prefix becomes the empty name,
    // which matches no table entry and gets the 404.
    std::string_view name = req.path;
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    else name = {};
    const Asset* asset = findAsset(name);
    if (asset == nullptr) {
        http::writeTextError(res, 404, "404 page not found");
        return;
    }
    Served served = cache.ensure(*asset);
    if (served.error) {
        http::writeTextError(res, 502, "detector file unavailable: " + served.error.message());
        return;
    }
    // An empty file path without an error means the cache could not be written, so the built-in
    // bytes are sent from memory.
    if (!served.file.empty()) {
        http::serveDiskFile(req, res, served.file);
        return;
    }
    http::serveContent(req, res, asset->name, served.builtIn, std::nullopt);
}

}  // namespace lq::vision
