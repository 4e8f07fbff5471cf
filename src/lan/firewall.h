#pragma once
// Inbound firewall rules for the two ports, limited to the local subnet.
//
// On Windows the rules are looked up with netsh and, when one is missing,
// written by a PowerShell script run with administrator approval. Elsewhere
// the active firewall (firewalld or ufw) gets the same two rules through the
// desktop's approval prompt; with no active firewall nothing blocks the ports.
// Both ways are plain logic over a process runner, so both are tested on any
// system with a scripted runner.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ports.h"
#include "platform/process.h"

namespace lq::lan {

inline constexpr const char* kHTTPRuleName = "Lanternquill v9 HTTP";
inline constexpr const char* kHTTPSRuleName = "Lanternquill v9 HTTPS";
inline constexpr const char* kScriptFileName = "Lanternquill-v9-firewall.ps1";

inline constexpr const char* kApprovalFailed = "administrator approval was cancelled or failed";
inline constexpr const char* kRulesNotFound = "firewall rules were not found after setup";

// Makes sure both inbound rules exist, asking for administrator approval when
// they must be added. `lanIP` is the chosen LAN address (its subnet is what
// the rules admit where the firewall needs it spelled out). On success
// `used` (if given) says, for the console, which firewall holds the rules
// ("Local-subnet rules OK (ufw)") or that none is active.
Error ensureFirewallRules(platform::ProcessRunner& runner, const std::string& lanIP, std::string* used = nullptr);

// ---- Windows: netsh and an elevated PowerShell script ----

// True when netsh reports a rule of that name. A netsh that cannot start or
// fails counts as "no such rule"; this never fails.
bool firewallRuleExists(platform::ProcessRunner& runner, const std::string& name);

// The script that replaces both rules, filled with the two ports.
std::string firewallScript(int setupPort, int appPort);

// The text given to the outer PowerShell: it starts an elevated PowerShell
// on the script and waits for it. Single quotes in the path are doubled.
std::string elevationCommand(const std::string& scriptPath);

// Where the script goes and how it is written; tests replace these.
struct ScriptFileOps {
    std::function<std::filesystem::path()> tempFolder;
    // Creates or truncates the file with owner-only permission.
    std::function<Error(const std::filesystem::path&, const std::string&)> write;
    std::function<void(const std::filesystem::path&)> remove;
};

// The system's temporary folder and real file operations.
ScriptFileOps systemScriptFileOps();

// Writes `text` to `path` (created or truncated, mode 0600).
Error writeScriptFile(const std::filesystem::path& path, const std::string& text);

Error ensureWindowsFirewallRules(platform::ProcessRunner& runner, const ScriptFileOps& files);

// ---- Other systems: firewalld or ufw ----

struct LinuxFirewallHost {
    // True when the program already runs as the superuser: the firewall
    // commands then run directly instead of through pkexec.
    bool root = false;
    // The prefix length of the interface address equal to `ip`, if any.
    std::function<std::optional<int>(const std::string& ip)> prefixLength;
    // A whole file's text, or nothing when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path)> readFile;
};

LinuxFirewallHost systemLinuxFirewallHost();

// "a.b.c.d/len" for the network that holds `ip`, or nothing for a malformed
// address or length.
std::optional<std::string> subnetOf(const std::string& ip, int prefixLength);

// The prefix length of a local interface's IPv4 address, read from the
// system's interface list.
std::optional<int> interfacePrefixLength(const std::string& ip);

Error ensureLinuxFirewallRules(platform::ProcessRunner& runner, const std::string& lanIP, const LinuxFirewallHost& host,
                               std::string* used = nullptr);

}  // namespace lq::lan
