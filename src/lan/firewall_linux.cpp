// The firewall step where there is no Windows Firewall: firewalld or ufw,
// whichever is active. Plain logic over the process runner; the system
// facts it needs come in through LinuxFirewallHost.
#include <cstdint>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "lan/firewall.h"

namespace lq::lan {
namespace {

using platform::ProcessRunner;

constexpr const char* kUfwConfig = "/etc/ufw/ufw.conf";

// Blanks, tabs and the carriage returns of CRLF output.
constexpr std::string_view kBlank = " \t\r";

std::vector<std::string> lines(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) out.emplace_back(text::trimRight(l, kBlank));
    return out;
}

// One word for the shell, whatever it contains.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string shellCommand(const std::vector<std::string>& words) {
    std::string out;
    for (auto& w : words) {
        if (!out.empty()) out += ' ';
        out += shellQuote(w);
    }
    return out;
}

// Runs a shell script with superuser rights: directly when we have them,
// otherwise through pkexec, which shows the desktop's approval prompt.
// Only a failure to start or a non-zero status is an error.
Result<platform::ProcessOutput> runElevated(ProcessRunner& runner, const LinuxFirewallHost& host,
                                            const std::string& script) {
    auto r = host.root ? runner.run("/bin/sh", {"-c", script}) : runner.run("pkexec", {"/bin/sh", "-c", script});
    if (!r.ok()) return {r.value, r.error.wrap(kApprovalFailed)};
    if (r.value.exitCode != 0)
        return {r.value, Error(std::string(kApprovalFailed) + ": exit status " + std::to_string(r.value.exitCode))};
    return r;
}

// ---- ufw: rules carry the rule name as their comment ----

// "ufw status" lists a commented rule with "# comment" at the end of its line.
bool ufwHasRule(const std::string& status, const std::string& name) {
    std::string tail = "# " + name;
    for (auto& l : lines(status))
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
}

bool ufwHasBothRules(const std::string& status) {
    return ufwHasRule(status, kHTTPRuleName) && ufwHasRule(status, kHTTPSRuleName);
}

std::vector<std::string> ufwAllow(const std::string& subnet, int port, const char* name) {
    return {"ufw", "allow", "proto", "tcp", "from", subnet, "to", "any", "port", std::to_string(port), "comment", name};
}

enum class UfwState { inactive, active, unknown };

// ufw answers nobody but the superuser, so without those rights only its
// configuration file tells whether it is on, and its rules stay unseen.
UfwState ufwState(ProcessRunner& runner, const LinuxFirewallHost& host, std::string& status) {
    if (!host.root) {
        auto conf = host.readFile ? host.readFile(kUfwConfig) : std::nullopt;
        if (!conf) return UfwState::inactive;  // not installed
        for (auto& l : lines(*conf)) {
            std::string t(text::trim(l, kBlank));
            if (t == "ENABLED=yes" || t == "ENABLED=\"yes\"" || t == "ENABLED='yes'") return UfwState::unknown;
        }
        return UfwState::inactive;
    }
    auto r = runner.run("ufw", {"status"});
    if (!r.ok()) return UfwState::inactive;  // not installed
    if (r.value.exitCode != 0) return UfwState::unknown;
    for (auto& l : lines(r.value.output)) {
        std::string t(text::trim(l, kBlank));
        if (t == "Status: active") {
            status = r.value.output;
            return UfwState::active;
        }
        if (t == "Status: inactive") return UfwState::inactive;
    }
    return UfwState::unknown;
}

Error ensureUfwRules(ProcessRunner& runner, const std::string& subnet, const LinuxFirewallHost& host) {
    // Identical rules are skipped by ufw, so adding both never duplicates one
    // that is already there. The status at the end is the check afterwards:
    // without superuser rights it cannot be asked for outside this run.
    std::string script = shellCommand(ufwAllow(subnet, kSetupPort, kHTTPRuleName)) + " && " +
                         shellCommand(ufwAllow(subnet, kAppPort, kHTTPSRuleName)) + "; ufw status";
    auto r = runElevated(runner, host, script);
    if (r.error) return r.error;
    if (!ufwHasBothRules(r.value.output)) return Error(kRulesNotFound);
    return Error();
}

// ---- firewalld: rich rules of the default zone, known by their port ----

std::string richRule(const std::string& subnet, int port) {
    return "rule family=\"ipv4\" source address=\"" + subnet + "\" port port=\"" + std::to_string(port) +
           "\" protocol=\"tcp\" accept";
}

// Rich rules carry no name, so a rule that accepts the port over TCP stands
// for the rule of that name, whatever its source.
bool firewalldHasRule(const std::string& richRules, int port) {
    std::string needle = "port port=\"" + std::to_string(port) + "\" protocol=\"tcp\"";
    for (auto& l : lines(richRules))
        if (l.find(needle) != std::string::npos && l.find(" accept") != std::string::npos) return true;
    return false;
}

bool firewalldHasBothRules(ProcessRunner& runner) {
    auto r = runner.run("firewall-cmd", {"--list-rich-rules"});
    if (!r.ok() || r.value.exitCode != 0) return false;
    return firewalldHasRule(r.value.output, kSetupPort) && firewalldHasRule(r.value.output, kAppPort);
}

Error ensureFirewalldRules(ProcessRunner& runner, const std::string& subnet, const LinuxFirewallHost& host) {
    // Both the running set and the saved one, so the rules outlast a reload
    // or a restart as they do on Windows. An existing rule is left alone by
    // firewalld.
    std::vector<std::string> add = {"--add-rich-rule=" + richRule(subnet, kSetupPort),
                                    "--add-rich-rule=" + richRule(subnet, kAppPort)};
    std::vector<std::string> now = {"firewall-cmd"}, saved = {"firewall-cmd", "--permanent"};
    now.insert(now.end(), add.begin(), add.end());
    saved.insert(saved.end(), add.begin(), add.end());
    auto r = runElevated(runner, host, shellCommand(now) + " && " + shellCommand(saved));
    if (r.error) return r.error;
    if (!firewalldHasBothRules(runner)) return Error(kRulesNotFound);
    return Error();
}

Result<std::string> localSubnet(const LinuxFirewallHost& host, const std::string& lanIP) {
    std::optional<int> len = host.prefixLength ? host.prefixLength(lanIP) : std::nullopt;
    std::optional<std::string> subnet = len ? subnetOf(lanIP, *len) : std::nullopt;
    if (!subnet) return Result<std::string>::failure("local subnet of " + lanIP + " not found");
    return Result<std::string>::success(*subnet);
}

}  // namespace

std::optional<std::string> subnetOf(const std::string& ip, int prefixLength) {
    if (prefixLength < 0 || prefixLength > 32) return std::nullopt;
    std::uint32_t addr = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= ip.size() || ip[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < ip.size() && ip[pos] >= '0' && ip[pos] <= '9' && pos - start < 3)
            value = value * 10 + static_cast<unsigned>(ip[pos++] - '0');
        if (pos == start || value > 255) return std::nullopt;
        addr = (addr << 8) | value;
    }
    if (pos != ip.size()) return std::nullopt;
    std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    addr &= mask;
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
           std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255) + "/" + std::to_string(prefixLength);
}

Error ensureLinuxFirewallRules(ProcessRunner& runner, const std::string& lanIP, const LinuxFirewallHost& host,
                               std::string* used) {
    auto say = [used](const char* what) {
        if (used != nullptr) *used = what;
    };
    // firewalld answers anyone; it is asked first.
    auto state = runner.run("firewall-cmd", {"--state"});
    if (state.ok() && state.value.exitCode == 0) {
        say("Local-subnet rules OK (firewalld, default zone)");
        if (firewalldHasBothRules(runner)) return Error();
        auto subnet = localSubnet(host, lanIP);
        if (subnet.error) return subnet.error;
        return ensureFirewalldRules(runner, subnet.value, host);
    }

    std::string status;
    say("Local-subnet rules OK (ufw)");
    switch (ufwState(runner, host, status)) {
        case UfwState::inactive:
            // No active firewall: nothing blocks the ports.
            say("No active firewall (firewalld or ufw) found: nothing blocks the ports");
            return Error();
        case UfwState::active:
            if (ufwHasBothRules(status)) return Error();
            break;
        case UfwState::unknown:
            // A check that cannot be made counts as missing rules.
            break;
    }
    auto subnet = localSubnet(host, lanIP);
    if (subnet.error) return subnet.error;
    return ensureUfwRules(runner, subnet.value, host);
}

}  // namespace lq::lan
