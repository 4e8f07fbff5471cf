#ifdef _WIN32
#include <windows.h>
#include <process.h>

#include <memory>

#include "platform/threads.h"

namespace lq::platform {
namespace {

unsigned __stdcall runThread(void* p) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return 0;
}

}  // namespace

bool startThread(std::function<void()> body, std::size_t stackBytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // _beginthreadex (not CreateThread) so that the C runtime is set up for
    // the thread; the size is a reservation, committed as the stack grows.
    const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runThread, owned.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) return false;
    static_cast<void>(owned.release());  // the thread owns it now
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return true;
}

// The Windows heap gives large blocks back by itself.
void boundRetainedMemory() {}

void releaseFreedMemory() {}

}  // namespace lq::platform
#endif
