#pragma once
// The setup page, compiled in at build time (cmake/embed.cmake).
#include <span>

#include "http/embedded.h"

namespace lq::certs {

std::span<const http::EmbeddedFile> pageFiles();

}  // namespace lq::certs
