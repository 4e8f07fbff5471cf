#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_win.h"
#include "platform/text_win.h"

namespace lq::platform {
namespace {

struct HandleCloser {
    void operator()(void* h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

bool isFile(const std::wstring& path) {
    DWORD attr = GetFileAttributesW(path.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool isAbsolute(const std::wstring& dir) {
    // "C:\..." or a UNC path "\\server\share"; a bare "." or "bin" is relative
    // to the current folder and is skipped.
    if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
    return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
}

bool hasExtension(const std::wstring& name) {
    auto dot = name.find_last_of(L'.');
    return dot != std::wstring::npos && name.find_first_of(L"\\/", dot) == std::wstring::npos;
}

std::wstring envValue(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

Handle nulHandle(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Starts `full` with the command line of `program` + `args`, hidden, with the
// three standard handles given. Only those handles are inherited, so children
// started at the same time from other threads never hold each other's pipes.
Result<Handle> start(const std::wstring& full, const std::string& program, const std::vector<std::string>& args,
                     HANDLE in, HANDLE out, HANDLE err) {
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmdline = wideFromUtf8(windowsCommandLine(argv));

    HANDLE inherit[3] = {in, out};
    DWORD inheritCount = (out == err) ? 2 : 3;
    if (out != err) inherit[2] = err;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attrBuffer(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
        return Result<Handle>::failure(systemErrorText(GetLastError()));
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritCount * sizeof(HANDLE),
                                   nullptr, nullptr))
        return Result<Handle>::failure(systemErrorText(GetLastError()));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    PROCESS_INFORMATION pi{};
    // CREATE_NO_WINDOW: a console child gets no console window; SW_HIDE
    // covers the first window of a GUI child.
    if (!CreateProcessW(full.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi))
        return Result<Handle>::failure("fork/exec " + utf8FromWide(full) + ": " + systemErrorText(GetLastError()));
    CloseHandle(pi.hThread);
    return Result<Handle>::success(Handle(pi.hProcess));
}

class WindowsRunner : public ProcessRunner {
public:
    Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
        auto found = findProgramOnPath(program);
        if (found.error) return Result<ProcessOutput>::failure(found.error);

        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE readRaw = nullptr, writeRaw = nullptr;
        if (!CreatePipe(&readRaw, &writeRaw, &sa, 0))
            return Result<ProcessOutput>::failure(systemErrorText(GetLastError()));
        Handle readEnd(readRaw), writeEnd(writeRaw);
        SetHandleInformation(readRaw, HANDLE_FLAG_INHERIT, 0);
        Handle in = nulHandle(GENERIC_READ);
        if (!in) return Result<ProcessOutput>::failure(systemErrorText(GetLastError()));

        auto child = start(found.value, program, args, in.get(), writeRaw, writeRaw);
        // The parent's copy of the write end must go, or the read below never
        // sees the end of the output.
        writeEnd.reset();
        if (child.error) return Result<ProcessOutput>::failure(child.error);

        ProcessOutput out;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readRaw, buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
        WaitForSingleObject(child.value.get(), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(child.value.get(), &code);
        out.exitCode = static_cast<int>(code);
        out.output = utf8FromOem(out.output);
        return Result<ProcessOutput>::success(out);
    }
};

}  // namespace

Result<std::wstring> findProgramOnPath(const std::string& program) {
    std::wstring name = wideFromUtf8(program);
    auto notFound = [&] {
        return Result<std::wstring>::failure("exec: \"" + program + "\": executable file not found in %PATH%");
    };
    // A name with a folder part is not looked up: callers pass plain names.
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) return notFound();
    // As CreateProcess does: ".exe" is added to a name without an extension.
    if (!hasExtension(name)) name += L".exe";

    std::wstring path = envValue(L"PATH");
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find(L';', pos);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(pos, end - pos);
        pos = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!isAbsolute(dir)) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (isFile(dir + name)) return Result<std::wstring>::success(dir + name);
    }
    return notFound();
}

ProcessRunner& systemProcessRunner() {
    static WindowsRunner runner;
    return runner;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto found = findProgramOnPath(program);
    if (found.error) return false;
    Handle in = nulHandle(GENERIC_READ);
    Handle out = nulHandle(GENERIC_WRITE);
    if (!in || !out) return false;
    // The process handle closes at once: nobody waits for the child.
    return start(found.value, program, args, in.get(), out.get(), out.get()).ok();
}

void raiseOpenFileLimit() {}

}  // namespace lq::platform
#endif
