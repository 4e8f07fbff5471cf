#pragma once
// The capture page's files (src/static), compiled in at build time
// (cmake/embed.cmake).
#include <span>

#include "http/embedded.h"

namespace lq::host {

std::span<const http::EmbeddedFile> capturePageFiles();

}  // namespace lq::host
