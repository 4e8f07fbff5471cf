/*
 * Converts text between UTF-8, UTF-16 and the console code pages, and turns Win32 error codes into
 * messages. UTF-16 is the hub: code page text is widened first and then goes through the same
 * UTF-8 step as system messages. Each conversion calls the API twice, once to measure and once to
 * fill.
 */
#ifdef _WIN32
#include "platform/text_win.h"

#include <windows.h>

#include <climits>

namespace lq::platform {

std::wstring wideFromUtf8(std::string_view text) {
    // The API takes an int length and rejects zero, so empty or larger input gives an empty
    // result.
    if (text.empty() || text.size() > INT_MAX) return {};
    // As the length is passed explicitly, n counts no terminating null.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8FromWide(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string utf8FromCodePage(unsigned codePage, std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::string(text);  // unknown code page: keep the bytes
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return utf8FromWide(wide);
}

std::string utf8FromOem(std::string_view text) { return utf8FromCodePage(GetOEMCP(), text); }

std::string systemErrorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer through the buffer argument, hence the
    // cast, and LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // no arguments are given.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n > 0 && buffer != nullptr) text.assign(buffer, n);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return utf8FromWide(text);
}

}  // namespace lq::platform
#endif
