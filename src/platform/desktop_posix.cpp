/*
 * Hands the URL to the desktop's opener, open on macOS and xdg-open elsewhere, as a detached
 * process.
 */
#ifndef _WIN32
#include "platform/desktop.h"

#include "platform/process.h"

namespace lq::platform {

bool openURL(const std::string& url) {
#ifdef __APPLE__
    return startDetached("open", {url});
#else
    return startDetached("xdg-open", {url});
#endif
}

void useUTF8Console() {}

}  // namespace lq::platform
#endif
