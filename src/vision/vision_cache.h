#pragma once
// The face detector's runtime and model files, served from a local cache
// that is filled from the public hosts on first use.
#include <filesystem>

#include "http/message.h"

namespace lq::vision {

class VisionCache {
public:
    // `dataFolder` is the program's data folder; the cache is its "vendor-v9".
    explicit VisionCache(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) {}
    const std::filesystem::path& dataFolder() const { return dataFolder_; }

private:
    std::filesystem::path dataFolder_;
};

void vendorHandler(VisionCache& cache, http::Request& req, http::Response& res);

}  // namespace lq::vision
