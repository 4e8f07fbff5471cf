#pragma once
// The viewer's page and its files, compiled in at build time (cmake/embed.cmake).
#include <span>

#include "http/embedded.h"

namespace lq::viewer {

std::span<const http::EmbeddedFile> pageFiles();

}  // namespace lq::viewer
