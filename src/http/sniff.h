#pragma once
// Content sniffing: the type a browser would give a body sent without one.
#include <string_view>

namespace lq::http {

// The content type a browser would infer from the first 512 bytes of a body.
std::string_view detectContentType(std::string_view data);

}  // namespace lq::http
