#pragma once
// The PC's desktop: its default browser and its console window.
#include <string>

namespace lq::platform {

// Opens `url` in the default browser, detached and silent. False when the
// launcher could not be started.
bool openURL(const std::string& url);

// Makes the console show the program's UTF-8 lines as they are (Windows
// consoles start in an OEM code page; elsewhere there is nothing to do).
void useUTF8Console();

}  // namespace lq::platform
