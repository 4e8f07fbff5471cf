#pragma once
// The face detector files compiled into the program (cmake/detector.cmake),
// with the SHA-256 each is known by. They are served, and cached, when a file
// is missing from the cache and cannot be downloaded.
#include <span>
#include <string_view>

namespace lq::vision {

struct BuiltInAsset {
    std::string_view name;  // as under "/vendor/"
    std::string_view data;
    std::string_view sha256;  // 64 lower-case hexadecimal digits
};

// The program's own copies, one per asset of the table.
std::span<const BuiltInAsset> builtInAssets();

}  // namespace lq::vision
