#include "lan/firewall.h"

#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace lq::lan {
namespace {

using files::pathText;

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
    std::string output = text::lowerASCII(r.value.output);
    return output.find("no rules match") == std::string::npos &&
           output.find("一致する規則はありません") == std::string::npos;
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
    // A file left from an earlier run loses any wider access it had.
    files::Status st = files::writeFile(path, text, files::exactly(0600), files::Sync::No);
    if (st.ok()) return Error();
    return Error(std::string(files::stepVerb(st.step)) + " " + pathText(st.path) + ": " + st.reason());
}

ScriptFileOps systemScriptFileOps() {
    return ScriptFileOps{
        platform::tempFolder,
        writeScriptFile,
        // A failed removal changes nothing for the caller.
        [](const std::filesystem::path& p) { files::removeFile(p); },
    };
}

Error ensureWindowsFirewallRules(platform::ProcessRunner& runner, const ScriptFileOps& files) {
    if (bothRulesExist(runner)) return Error();

    std::filesystem::path script = files.tempFolder() / kScriptFileName;
    if (auto err = files.write(script, firewallScript(kSetupPort, kAppPort))) return err;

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

Error ensureFirewallRules(platform::ProcessRunner& runner, const std::string& lanIP, std::string* used) {
#ifdef _WIN32
    (void)lanIP;
    if (used != nullptr) *used = "Local-subnet rules OK (all Windows network profiles)";
    return ensureWindowsFirewallRules(runner, systemScriptFileOps());
#else
    return ensureLinuxFirewallRules(runner, lanIP, systemLinuxFirewallHost(), used);
#endif
}

}  // namespace lq::lan
