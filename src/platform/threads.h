#pragma once
// Threads with a chosen stack size. std::thread takes the platform's default
// (8 MiB on Linux), far more than a connection needs, and cannot be told
// otherwise.
#include <cstddef>
#include <functional>

namespace lq::platform {

// Runs `body` on a new detached thread whose stack reserves `stackBytes`.
// False when no thread could be started (`body` is then not run).
bool startThread(std::function<void()> body, std::size_t stackBytes);

}  // namespace lq::platform
