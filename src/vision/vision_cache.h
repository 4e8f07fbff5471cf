#pragma once
// The face detector's runtime and model files, served from a local cache
// that is filled from the public hosts on first use.
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"
#include "platform/error.h"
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

class VisionCache {
public:
    // `dataFolder` is the program's data folder; the cache is its "vendor-v9".
    explicit VisionCache(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) {}
    // Tests point the sources at a local server and the client at its CA.
    VisionCache(std::filesystem::path dataFolder, Sources sources, HttpClient client)
        : dataFolder_(std::move(dataFolder)), sources_(std::move(sources)), client_(std::move(client)) {}

    const std::filesystem::path& dataFolder() const { return dataFolder_; }
    std::string sourceURL(const Asset& asset) const;

    // Makes sure the asset's cache file is present, downloading it when it is
    // not (with the console lines). One download per asset runs at a time;
    // requests that find one under way wait for it and share its result.
    Error ensure(const Asset& asset);

private:
    struct Flight {
        std::promise<Error> done;
        std::shared_future<Error> result = done.get_future().share();
    };
    Error fetch(const Asset& asset, const std::filesystem::path& file);

    std::filesystem::path dataFolder_;
    Sources sources_;
    HttpClient client_;
    std::mutex mu_;  // guards flights_ only; never held across I/O
    std::map<std::string_view, std::shared_ptr<Flight>> flights_;
};

// Answers every path under "/vendor/": the asset from the cache, fetched
// first when missing; 404 for a name not in the table; 502 when the download
// fails. Any method is served alike.
void vendorHandler(VisionCache& cache, http::Request& req, http::Response& res);

}  // namespace lq::vision
