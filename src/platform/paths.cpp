/*
 * Chooses the data folder by trying environment variables in order, with the temporary folder as
 * the last resort. Folders are only named here, not created.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lq::platform {
namespace {

#ifdef _WIN32
std::filesystem::path envPath(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    // The first call counts the terminating null, the second does not: for "C:\x" n is 5, then 4,
    // and the resize drops the null.
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return std::filesystem::path(value);
}
#else
std::filesystem::path envPath(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so the next choice is tried.
    if (v == nullptr || *v == '\0') return {};
    return std::filesystem::path(v);
}
#endif

}  // namespace

std::filesystem::path tempFolder() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    if (ec) return std::filesystem::path(".");
    return p;
}

std::filesystem::path dataFolder() {
#ifdef _WIN32
    auto base = envPath(L"LOCALAPPDATA");
#else
    auto base = envPath("LOCALAPPDATA");
    if (base.empty()) base = envPath("XDG_DATA_HOME");
    if (base.empty()) {
        auto home = envPath("HOME");
        if (!home.empty()) base = home / ".local" / "share";
    }
#endif
    if (base.empty()) base = tempFolder();
    return base / "Lanternquill";
}

}  // namespace lq::platform
