#pragma once
// Text conversions at the Windows API boundary: the program works in UTF-8,
// Windows speaks UTF-16, and console programs write in the OEM code page.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace lq::platform {

std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

// Output of console programs (netsh, for one) as UTF-8: they write in the OEM
// code page of the system, which differs per language (CP437, CP932, ...).
std::string utf8FromOem(std::string_view text);
std::string utf8FromCodePage(unsigned codePage, std::string_view text);

// The system's text for a Win32 error code, in UTF-8 without the trailing
// line break; "error <code>" when the system has no text for it.
std::string systemErrorText(unsigned long code);

}  // namespace lq::platform
#endif
