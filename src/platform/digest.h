#pragma once
// Content digests for telling files apart.
#include <string>
#include <string_view>

namespace lq::platform {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits; empty when the
// library could not compute it (out of memory).
std::string sha256Hex(std::string_view bytes);

}  // namespace lq::platform
