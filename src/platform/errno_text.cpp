#include "platform/errno_text.h"

#include <cstring>

namespace lq::platform {
namespace {

// GNU strerror_r returns the text (maybe not in the buffer); the POSIX one
// fills the buffer and returns 0 or an error number.
[[maybe_unused]] const char* textOf(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* textOf(int posix, const char* buf) { return posix == 0 ? buf : nullptr; }

}  // namespace

std::string errnoText(int code) {
    char buf[256] = {};
#ifdef _WIN32
    const char* text = strerror_s(buf, sizeof buf, code) == 0 ? buf : nullptr;
#else
    const char* text = textOf(strerror_r(code, buf, sizeof buf), buf);
#endif
    if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
    return text;
}

}  // namespace lq::platform
