#ifdef _WIN32
#include "platform/desktop.h"

#include <windows.h>

#include "platform/process.h"

namespace lq::platform {

void openURL(const std::string& url) { startDetached("rundll32", {"url.dll,FileProtocolHandler", url}); }

void useUTF8Console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace lq::platform
#endif
