// The Windows process runner, against a real child program (lq_child.exe,
// built beside this test).
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_win.h"

namespace lq::platform {
namespace {

std::wstring ownFolder() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path().wstring();
}

std::wstring getPath() {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(L"PATH", v.data(), n);
    v.resize(n);
    return v;
}

// Sets PATH for one test and restores it afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const std::wstring& value) : saved_(getPath()) {
        SetEnvironmentVariableW(L"PATH", value.c_str());
    }
    ~ScopedPath() { SetEnvironmentVariableW(L"PATH", saved_.c_str()); }

private:
    std::wstring saved_;
};

// How lq_child reports an argument.
std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// PATH with the child's folder (and the system folder, which wine's own
// programs need) in it.
std::wstring pathWithChild() { return ownFolder() + L";" + getPath(); }

TEST(ProcessRunner, ArgumentsReachTheChildOneByOne) {
    ScopedPath path(pathWithChild());
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "tab\there",
        "quote\"inside",
        "\"quoted\"",
        "trailing\\",
        "with space\\",
        "back\\\\\"slashes",
        "C:\\Program Files\\x",
        "name=Lanternquill v9 HTTP",
        "日本語 テキスト",
        "",
    };
    auto r = systemProcessRunner().run("lq_child", args);
    ASSERT_TRUE(r.ok()) << r.error.message();
    // The child writes "\n"; its C runtime turns that into "\r\n".
    std::string want;
    for (auto& a : args) want += "[" + hex(a) + "]\r\n";
    EXPECT_EQ(r.value.output, want);
    EXPECT_EQ(r.value.exitCode, 0);
}

TEST(ProcessRunner, CapturesStdoutAndStderrTogetherAndTheExitStatus) {
    ScopedPath path(pathWithChild());
    auto r = systemProcessRunner().run("lq_child.exe", {"out", "--stderr=err line", "--exit=3"});
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_NE(r.value.output.find("[" + hex("out") + "]"), std::string::npos) << r.value.output;
    EXPECT_NE(r.value.output.find("err line"), std::string::npos) << r.value.output;
    EXPECT_EQ(r.value.exitCode, 3);
}

TEST(ProcessRunner, DecodesOutputFromTheOemCodePage) {
    ScopedPath path(pathWithChild());
    // "é" and "ü" exist in every OEM code page a Western system uses; the
    // child writes them in that code page, the runner hands back UTF-8.
    auto r = systemProcessRunner().run("lq_child", {"--oem=no rules match é ü"});
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_NE(r.value.output.find("no rules match \xC3\xA9 \xC3\xBC"), std::string::npos) << r.value.output;
}

TEST(ProcessRunner, ProgramsAreFoundOnPathOnly) {
    // lq_child.exe lies in this program's own folder, which is also made the
    // current folder: neither may be searched.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(ownFolder());
    {
        ScopedPath path(L"C:\\windows\\system32;.;;relative\\dir");
        auto r = systemProcessRunner().run("lq_child", {"x"});
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error.message(), "exec: \"lq_child\": executable file not found in %PATH%");
        EXPECT_FALSE(findProgramOnPath("lq_child").ok());
    }
    {
        ScopedPath path(L"C:\\nowhere;\"" + ownFolder() + L"\"");
        auto found = findProgramOnPath("lq_child");
        ASSERT_TRUE(found.ok()) << found.error.message();
        EXPECT_EQ(std::filesystem::path(found.value), std::filesystem::path(ownFolder()) / L"lq_child.exe");
    }
    std::filesystem::current_path(cwd);
    // A name with a folder part is never looked up or run.
    ScopedPath path(pathWithChild());
    EXPECT_FALSE(findProgramOnPath(".\\lq_child").ok());
    EXPECT_FALSE(findProgramOnPath("C:\\windows\\system32\\cmd.exe").ok());
    EXPECT_FALSE(findProgramOnPath("").ok());
}

TEST(ProcessRunner, StartDetachedRunsTheChildWithoutWaiting) {
    ScopedPath path(pathWithChild());
    auto marker = std::filesystem::temp_directory_path() / L"lq-detached-test.txt";
    std::filesystem::remove(marker);
    auto u8 = marker.u8string();
    startDetached("lq_child", {"--touch=" + std::string(u8.begin(), u8.end())});
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = std::filesystem::exists(marker);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
    std::filesystem::remove(marker);
    // Failures are silent.
    startDetached("lq-no-such-program", {"x"});
}

}  // namespace
}  // namespace lq::platform
#endif
