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

// Makes large blocks go back to the system when they are freed. glibc
// otherwise raises its thresholds after the first large free and keeps such
// blocks in the freeing thread's arena: long-lived threads that once served
// a large body (a 9 MB file) would each keep that much resident. Once per
// process; blocks under 4 MiB (frames) are still reused as before. The
// arenas are few, and each keeps at most about 1 MiB of free memory at its
// end.
void boundRetainedMemory();

// Gives free memory inside the allocator's arenas back to the system (after
// a flood of connections, say, whose buffers were freed but stay resident
// otherwise). Costs about a walk of the heap; nothing where the system's
// allocator does it by itself.
void releaseFreedMemory();

}  // namespace lq::platform
