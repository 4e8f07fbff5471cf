#ifndef _WIN32
#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <memory>
#include <mutex>

#include "platform/threads.h"

namespace lq::platform {

bool startThread(std::function<void()> body, std::size_t stackBytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackBytes = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
            return nullptr;
        },
        owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    static_cast<void>(owned.release());  // the thread owns it now
    return true;
}

void boundRetainedMemory() {
#ifdef __GLIBC__
    static std::once_flag once;
    // mallopt counts as unsafe beside other threads' malloc: it writes the
    // tunables that malloc reads. Each is one word, set once and never
    // again, so a malloc running meanwhile uses the old value or the new.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        // The free top of each arena is given back beyond 1 MiB, and there
        // are a few arenas, not eight per core: after a flood of
        // connections on many threads, each arena's top would otherwise
        // keep its megabytes resident (malloc_trim gives back only the main
        // arena's top).
        mallopt(M_TRIM_THRESHOLD, 1 << 20);
        mallopt(M_ARENA_MAX, 4);
    });
    // NOLINTEND(concurrency-mt-unsafe)
#endif
}

void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace lq::platform
#endif
