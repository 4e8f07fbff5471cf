#ifndef _WIN32
#include "platform/desktop.h"

#include "platform/process.h"

namespace lq::platform {

void openURL(const std::string& url) {
#ifdef __APPLE__
    startDetached("open", {url});
#else
    startDetached("xdg-open", {url});
#endif
}

void useUTF8Console() {}

}  // namespace lq::platform
#endif
