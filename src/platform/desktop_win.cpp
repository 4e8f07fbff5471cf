/*
 * Opens URLs through rundll32's FileProtocolHandler and switches the console's output code page to
 * UTF-8.
 */
#ifdef _WIN32
#include "platform/desktop.h"

#include <windows.h>

#include "platform/process.h"

namespace lq::platform {

bool openURL(const std::string& url) { return startDetached("rundll32", {"url.dll,FileProtocolHandler", url}); }

void useUTF8Console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace lq::platform
#endif
