#include "lan/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/paths.h"

namespace lq::lan {
namespace {

std::string pathText(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string lowerASCII(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Error fileError(const char* op, const std::filesystem::path& path, int err) {
    return Error(std::string(op) + " " + pathText(path) + ": " + std::strerror(err));
}

bool bothRulesExist(platform::ProcessRunner& runner) {
    // The second rule is not asked about when the first is already missing.
    return firewallRuleExists(runner, kHTTPRuleName) && firewallRuleExists(runner, kHTTPSRuleName);
}

}  // namespace

bool firewallRuleExists(platform::ProcessRunner& runner, const std::string& name) {
    auto r = runner.run("netsh", {"advfirewall", "firewall", "show", "rule", "name=" + name});
    if (!r.ok() || r.value.exitCode != 0) return false;
    // A zero status with the "no match" message still means no rule; the
    // Japanese form is what a Japanese Windows prints.
    std::string text = lowerASCII(r.value.output);
    return text.find("no rules match") == std::string::npos &&
           text.find("一致する規則はありません") == std::string::npos;
}

std::string firewallScript(int setupPort, int appPort) {
    auto add = [](const char* name, int port) {
        return std::string("& netsh advfirewall firewall add rule name='") + name +
               "' dir=in action=allow enable=yes profile=any remoteip=LocalSubnet protocol=TCP localport=" +
               std::to_string(port) + ";";
    };
    std::string s;
    s += "$ErrorActionPreference='Stop';\n";
    s += std::string("& netsh advfirewall firewall delete rule name='") + kHTTPRuleName + "' | Out-Null;\n";
    s += std::string("& netsh advfirewall firewall delete rule name='") + kHTTPSRuleName + "' | Out-Null;\n";
    s += add(kHTTPRuleName, setupPort) + "\n";
    s += "if ($LASTEXITCODE -ne 0) { throw 'Failed to add HTTP firewall rule' };\n";
    s += add(kHTTPSRuleName, appPort) + "\n";
    s += "if ($LASTEXITCODE -ne 0) { throw 'Failed to add HTTPS firewall rule' };";
    return s;
}

std::string elevationCommand(const std::string& scriptPath) {
    std::string quoted;
    for (char c : scriptPath) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return "Start-Process powershell.exe -Verb RunAs -Wait -ArgumentList '-NoProfile -ExecutionPolicy Bypass -File \"" +
           quoted + "\"'";
}

Error writeScriptFile(const std::filesystem::path& path, const std::string& text) {
#ifdef _WIN32
    int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    if (fd < 0) return fileError("open", path, errno);
#ifndef _WIN32
    // A file left from an earlier run keeps its old mode unless it is set.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fileError("chmod", path, err);
    }
#endif
    size_t done = 0;
    while (done < text.size()) {
#ifdef _WIN32
        int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fileError("write", path, err);
        }
        done += static_cast<size_t>(n);
    }
#ifdef _WIN32
    if (::_close(fd) != 0) return fileError("close", path, errno);
#else
    if (::close(fd) != 0) return fileError("close", path, errno);
#endif
    return Error();
}

ScriptFileOps systemScriptFileOps() {
    return ScriptFileOps{
        platform::tempFolder,
        writeScriptFile,
        [](const std::filesystem::path& p) {
            std::error_code ec;
            std::filesystem::remove(p, ec);  // a failed removal changes nothing for the caller
        },
    };
}

Error ensureWindowsFirewallRules(platform::ProcessRunner& runner, const ScriptFileOps& files) {
    if (bothRulesExist(runner)) return Error();

    std::filesystem::path script = files.tempFolder() / kScriptFileName;
    if (auto err = files.write(script, firewallScript(kHTTPRulePort, kHTTPSRulePort))) return err;

    // From here on the script file goes away on every way out.
    struct Remover {
        const ScriptFileOps& files;
        const std::filesystem::path& path;
        ~Remover() { files.remove(path); }
    } remover{files, script};

    auto r = runner.run("powershell.exe",
                        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", elevationCommand(pathText(script))});
    if (!r.ok()) return r.error.wrap(kApprovalFailed);
    if (r.value.exitCode != 0)
        return Error(std::string(kApprovalFailed) + ": exit status " + std::to_string(r.value.exitCode));

    // The elevated script's own failures never reach the exit status of the
    // outer PowerShell; only looking again finds them.
    if (!bothRulesExist(runner)) return Error(kRulesNotFound);
    return Error();
}

Error ensureFirewallRules(platform::ProcessRunner& runner, const std::string& lanIP) {
#ifdef _WIN32
    (void)lanIP;
    return ensureWindowsFirewallRules(runner, systemScriptFileOps());
#else
    return ensureLinuxFirewallRules(runner, lanIP, systemLinuxFirewallHost());
#endif
}

}  // namespace lq::lan
