#pragma once
// The face detector's runtime and model files, served from a local cache
// that is filled from the public hosts on first use, or from the copies built
// into the program when they cannot be reached.
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "vision/built_in.h"
#include "vision/download.h"

namespace lq::vision {

inline constexpr std::uintmax_t kMinCacheFileSize = 1000;
inline constexpr std::string_view kCacheFolderName = "vendor-v9";

enum class SourceHost { Package, Model };

struct Asset {
    std::string_view name;  // what follows "/vendor/"
    SourceHost host;
    std::string_view path;  // on the source host
};

// The six files, in a fixed order.
std::span<const Asset> assetTable();
// Exact lookup, letter case included; null when the name is not in the table.
const Asset* findAsset(std::string_view name);

// <dataFolder>/vendor-v9/<name>, each "/" of the name a path separator.
std::filesystem::path cacheFilePath(const std::filesystem::path& dataFolder, std::string_view name);
// Its status can be read and it holds at least kMinCacheFileSize bytes.
bool cacheFilePresent(const std::filesystem::path& file);
// Content-Type by the name's extension; "" leaves it to the file responder.
std::string_view assetContentType(std::string_view name);

// Why a downloaded body starting with `head` cannot be the asset `name`;
// "" when it can. WebAssembly must start with its magic bytes and the model
// must carry the TFLite file identifier; a script must not start with markup.
// A Wi-Fi sign-in page or a proxy's error page, answered with 200, thus never
// becomes the detector's code or model.
std::string assetBodyProblem(std::string_view name, std::string_view head);

struct Sources {
    std::string packageHost = "https://unpkg.com";
    std::string modelHost = "https://storage.googleapis.com";
};

// The model is checked by what a model must be (the TFLite identifier and a
// size in this range) and, once one was downloaded, by its pinned digest.
inline constexpr std::uint64_t kMinModelSize = 64 * 1024;
inline constexpr std::uint64_t kMaxModelSize = 16 * 1024 * 1024;
// Beside the cached model: the SHA-256 of the first model downloaded.
inline constexpr std::string_view kModelPinSuffix = ".sha256";

// What a request for an asset is answered with.
struct Served {
    Error error;                 // set: there is nothing to serve
    std::filesystem::path file;  // the cache file, when it holds the asset
    std::string_view builtIn;    // otherwise the program's own copy
};

class VisionCache {
public:
    // `dataFolder` is the program's data folder; the cache is its "vendor-v9".
    explicit VisionCache(std::filesystem::path dataFolder);
    // Tests point the sources at a local server and the client at its CA,
    // and give their own built-in copies.
    VisionCache(std::filesystem::path dataFolder, Sources sources, HttpClient client,
                std::span<const BuiltInAsset> builtIns);

    const std::filesystem::path& dataFolder() const { return dataFolder_; }
    std::string sourceURL(const Asset& asset) const;

    // Finds what serves the asset: the cache file once its digest is known
    // to be right (checked once per run), else a download into the cache,
    // else the built-in copy, cached when the folder allows. After a failed
    // download none is tried again in this run. Each step prints its line.
    // One request per asset does the work; others wait and share its result.
    Served ensure(const Asset& asset);

private:
    struct Flight {
        std::promise<Served> done;
        std::shared_future<Served> result = done.get_future().share();
    };
    Served resolve(const Asset& asset, const std::filesystem::path& file);
    Error fetch(const Asset& asset, const std::filesystem::path& file);
    Served fallBack(const Asset& asset, const std::filesystem::path& file, const std::string& why);
    // "" when a body with these facts may be served as the asset.
    std::string knownProblem(const Asset& asset, const BodyFacts& body) const;
    void pinModel(const Asset& asset, const BodyFacts& body);
    const BuiltInAsset* builtIn(std::string_view name) const;

    std::filesystem::path dataFolder_;
    Sources sources_;
    HttpClient client_;
    std::span<const BuiltInAsset> builtIns_;
    std::mutex mu_;  // guards what follows; never held across I/O
    std::map<std::string_view, std::shared_ptr<Flight>> flights_;
    std::map<std::string_view, Served> settled_;  // answers already checked in this run
    bool offline_ = false;                        // a download failed in this run
};

// Answers every path under "/vendor/": the asset as VisionCache::ensure finds
// it; 404 for a name not in the table; 502 "detector file unavailable: ..."
// only when there is nothing to serve. Any method is served alike.
void vendorHandler(VisionCache& cache, http::Request& req, http::Response& res);

}  // namespace lq::vision
