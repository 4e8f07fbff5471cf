// Child program for the process runner tests. Each argument is written back
// on a line of its own as "[" + the hex digits of its UTF-8 bytes + "]" (hex,
// so that the runner's code page decoding leaves it alone), except these
// commands:
//   --stderr=TEXT  writes TEXT to standard error
//   --exit=N       ends with exit status N (after everything else)
//   --oem=TEXT     writes TEXT (UTF-8) to standard output in the OEM code page
//   --touch=PATH   creates the file PATH
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string narrow(const std::wstring& w, UINT cp) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void put(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

bool startsWith(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int wmain() {
    // The arguments as the system splits the command line, not as the C
    // runtime does (the runtime would also expand wildcards).
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int code = 0;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (startsWith(a, L"--stderr=")) {
            put(stderr, narrow(a.substr(9), CP_UTF8) + "\n");
        } else if (startsWith(a, L"--exit=")) {
            code = std::wcstol(a.c_str() + 7, nullptr, 10);
        } else if (startsWith(a, L"--oem=")) {
            put(stdout, narrow(a.substr(6), CP_OEMCP) + "\n");
        } else if (startsWith(a, L"--touch=")) {
            HANDLE h = CreateFileW(a.c_str() + 8, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        } else {
            std::string hex;
            for (unsigned char c : narrow(a, CP_UTF8)) {
                hex += "0123456789abcdef"[c >> 4];
                hex += "0123456789abcdef"[c & 15];
            }
            put(stdout, "[" + hex + "]\n");
        }
    }
    LocalFree(argv);
    return code;
}
