#pragma once
// The C library's text for an errno value. strerror may hand every thread
// one shared buffer; this copies the text out of a buffer of the caller's.
#include <string>

namespace lq::platform {

std::string errnoText(int code);

}  // namespace lq::platform
