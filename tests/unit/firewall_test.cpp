/*
 * Checks how LAN firewall rules are looked up, added and looked up again on Windows and Linux,
 * with a scripted runner in place of the real programs. Each setup test gives the runner a list of
 * replies, calls the setup function, then compares the returned error and the recorded calls, so
 * both the decisions and their order are fixed. Facts about the machine come in as replaceable
 * functions: the Windows tests write a real script into a temporary folder, while the Linux ones
 * answer from fixed values. Smaller tests cover the script text, the quoting, the subnet
 * arithmetic and the netmask lookup.
 */
#include "lan/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lq;
using namespace lq::lan;

namespace {

// What one program run should look like. With starts false the program could not be launched at
// all, which is a different failure from a non-zero exit code; the other two fields are then not
// used.
struct Reply {
    bool starts = true;
    int exitCode = 0;
    std::string output;
};

Reply ran(int exitCode, std::string output = {}) { return Reply{true, exitCode, std::move(output)}; }
Reply cannotStart() { return Reply{false, -1, {}}; }

// Answers each call with the next scripted reply and records the calls.
class ScriptedRunner : public platform::ProcessRunner {
public:
    explicit ScriptedRunner(std::vector<Reply> replies) : replies_(std::move(replies)) {}

    // The call is recorded first, then shown to onCall, and only then answered. An unexpected call
    // therefore still appears in calls, and onCall sees the files as they are while the program
    // would be running.
    Result<platform::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
        std::vector<std::string> call{program};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        if (onCall) onCall(call);
        // Running out of replies fails the test but still returns an ordinary failure, so the code
        // under test can finish. Replies left over are not noticed here; the tests find those by
        // comparing the recorded calls.
        if (next_ >= replies_.size()) {
            ADD_FAILURE() << "unexpected call: " << summary(call);
            return Result<platform::ProcessOutput>::failure("no reply scripted");
        }
        Reply r = replies_[next_++];
        // This message is carried into the setup's own error, so the cases with a missing
        // powershell.exe or pkexec expect its exact wording.
        if (!r.starts)
            return Result<platform::ProcessOutput>::failure("exec: \"" + program +
                                                            "\": executable file not found in $PATH");
        return {platform::ProcessOutput{r.exitCode, r.output}, Error()};
    }

    // A call as one line, up to the script or command text it hands over.
    static std::string summary(const std::vector<std::string>& call) {
        std::string s;
        for (auto& w : call) {
            // The text after these flags is long or holds a temporary path, so tables compare only
            // what precedes it: {"/bin/sh", "-c", "..."} becomes "/bin/sh". Tests that care about
            // the text look at calls directly.
            if (w == "-c" || w == "-Command") break;
            if (!s.empty()) s += ' ';
            s += w;
        }
        return s;
    }

    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (auto& c : calls) out.push_back(summary(c));
        return out;
    }

    std::vector<std::vector<std::string>> calls;
    std::function<void(const std::vector<std::string>&)> onCall;

private:
    std::vector<Reply> replies_;
    size_t next_ = 0;
};

// Binary mode lets a stray carriage return show up. A file that cannot be opened gives an empty
// string rather than an error, so callers must check for that where it matters.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fixtureScript() { return readAll(fs::path(LQ_UNIT_DIR) / "fixtures" / "firewall" / "script.ps1"); }

// A temporary folder whose last name is `leaf`, for names that need quoting.
class TempDir {
public:
    explicit TempDir(const std::string& leaf = "tmp") : path_(base_ / leaf) { fs::create_directories(path_); }
    const fs::path& path() const { return path_; }

private:
    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // built from this folder.
    lq::test::TempFolder base_{"lq-firewall-test-"};
    fs::path path_;
};

// Copies the bytes one by one because u8string returns std::u8string from C++20 on, which does not
// convert to std::string.
std::string pathText(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// Written in the form summary gives: words joined by spaces, without quotes, although the rule
// name is a single argument.
const std::string kQueryHTTP = "netsh advfirewall firewall show rule name=Lanternquill v9 HTTP";
const std::string kQueryHTTPS = "netsh advfirewall firewall show rule name=Lanternquill v9 HTTPS";
const std::string kPowerShell = "powershell.exe -NoProfile -ExecutionPolicy Bypass";

// What netsh prints for a rule it found; the settings do not matter.
Reply found(const std::string& name) {
    return ran(
        0,
        "\r\nRule Name:                            " + name +
            "\r\n----------------------------------------------------------------------\r\n"
            "Enabled:                              No\r\nDirection:                            In\r\n"
            "LocalPort:                            9999\r\nAction:                               Allow\r\n\r\nOk.\r\n\r\n");
}
const Reply kNoMatch = ran(1, "\r\nNo rules match the specified criteria.\r\n\r\n");

}  // namespace

TEST(FirewallScript, MatchesTheFixtureByteForByte) {
    std::string fixture = fixtureScript();
    // The fixture itself: seven statements, one a line, LF only, none after
    // the last, plain ASCII (an editor adding a final newline shows here).
    ASSERT_FALSE(fixture.empty());
    EXPECT_NE(fixture.back(), '\n');
    EXPECT_EQ(fixture.find('\r'), std::string::npos);
    std::istringstream lines(fixture);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) EXPECT_EQ(l.back(), ';') << l;
    // getline also returns a last line that has no line feed, so seven statements with six line
    // feeds count as 7.
    EXPECT_EQ(count, 7);
    // The loop variable is unsigned because a plain char may be signed: a byte such as 0xE6 would
    // then be negative and pass the comparison.
    for (unsigned char c : fixture) EXPECT_LT(c, 0x80);

    EXPECT_EQ(firewallScript(8765, 8766), fixture);
    // Other ports show that the numbers come from the arguments, HTTP first and HTTPS second. The
    // ";" in the expected text keeps localport=1 from matching a longer number.
    std::string other = firewallScript(1, 22);
    EXPECT_NE(other.find("name='Lanternquill v9 HTTP' dir=in action=allow enable=yes profile=any "
                         "remoteip=LocalSubnet protocol=TCP localport=1;\n"),
              std::string::npos);
    EXPECT_NE(other.find("localport=22;\n"), std::string::npos);
}

// A rule counts as present only if netsh starts, exits with 0 and prints no known no-match text.
// Each part is tested alone: status 1 means missing even when the output names the rule, and
// status 0 means missing when the text says nothing matched, in either language and whatever the
// case of the English one.
TEST(FirewallRuleExists, ReadsStatusAndText) {
    struct Case {
        const char* what;
        Reply reply;
        bool exists;
    } cases[] = {
        {"a found rule, even disabled on another port", found(kHTTPRuleName), true},
        {"netsh fails", ran(1, "Rule Name: Lanternquill v9 HTTP"), false},
        {"netsh cannot start", cannotStart(), false},
        {"english no-match in capitals with status 0", ran(0, "NO RULES MATCH the specified criteria."), false},
        {"english no-match mixed case with status 0", ran(0, "\r\nNo Rules Match the specified criteria.\r\n"), false},
        {"japanese no-match with status 0", ran(0, "\r\n指定された条件に一致する規則はありません。\r\n"), false},
    };
    for (auto& c : cases) {
        ScriptedRunner runner({c.reply});
        EXPECT_EQ(firewallRuleExists(runner, kHTTPRuleName), c.exists) << c.what;
        ASSERT_EQ(runner.calls.size(), 1u);
        // The name must arrive as one argument, spaces included; split into words, netsh would not
        // get the full rule name.
        EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "show", "rule",
                                                             "name=Lanternquill v9 HTTP"}));
    }
}

// HTTPS is queried only once HTTP was found, so the first missing rule leads straight to the
// script. After the prompt the same checks run again, because an exit status of 0 from PowerShell
// does not prove the rules were added. With HTTP present and HTTPS missing that makes five calls:
// two queries, the script, two queries.
TEST(EnsureWindowsFirewallRules, FollowsTheChecksPromptAndRecheck) {
    const std::string declined = "administrator approval was cancelled or failed: exit status 1";
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        std::vector<std::string> calls;
        std::string error;  // empty: success
    } cases[] = {
        {"both present: two queries, no script, no prompt",
         {found(kHTTPRuleName), found(kHTTPSRuleName)},
         {kQueryHTTP, kQueryHTTPS},
         ""},
        {"HTTP missing: one query, then the script",
         {kNoMatch, ran(0), found(kHTTPRuleName), found(kHTTPSRuleName)},
         {kQueryHTTP, kPowerShell, kQueryHTTP, kQueryHTTPS},
         ""},
        {"only HTTP present: the script replaces both",
         {found(kHTTPRuleName), kNoMatch, ran(0), found(kHTTPRuleName), found(kHTTPSRuleName)},
         {kQueryHTTP, kQueryHTTPS, kPowerShell, kQueryHTTP, kQueryHTTPS},
         ""},
        {"no-match text with status 0 counts as missing",
         {ran(0, "No Rules Match the specified criteria."), ran(0), found(kHTTPRuleName), found(kHTTPSRuleName)},
         {kQueryHTTP, kPowerShell, kQueryHTTP, kQueryHTTPS},
         ""},
        {"netsh that cannot start counts as missing",
         {cannotStart(), ran(0), found(kHTTPRuleName), found(kHTTPSRuleName)},
         {kQueryHTTP, kPowerShell, kQueryHTTP, kQueryHTTPS},
         ""},
        {"prompt declined", {kNoMatch, ran(1)}, {kQueryHTTP, kPowerShell}, declined},
        {"powershell cannot start",
         {kNoMatch, cannotStart()},
         {kQueryHTTP, kPowerShell},
         "administrator approval was cancelled or failed: exec: \"powershell.exe\": executable file not found in $PATH"},
        {"script fails its first add",
         {kNoMatch, ran(0), kNoMatch},
         {kQueryHTTP, kPowerShell, kQueryHTTP},
         "firewall rules were not found after setup"},
        {"script fails its second add",
         {kNoMatch, ran(0), found(kHTTPRuleName), kNoMatch},
         {kQueryHTTP, kPowerShell, kQueryHTTP, kQueryHTTPS},
         "firewall rules were not found after setup"},
    };
    const std::string script = fixtureScript();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::path scriptPath = tmp.path() / "Lanternquill-v9-firewall.ps1";
        ScriptedRunner runner(c.replies);
        // Shows that the checks in the callback really ran to their end. An ASSERT inside the
        // lambda leaves only the lambda, so this stays false and the comparison with prompted
        // fails too.
        bool scriptChecked = false;
        runner.onCall = [&](const std::vector<std::string>& call) {
            if (call[0] != "powershell.exe") return;
            // While the prompt is up the script is there, whole and private.
            ASSERT_TRUE(fs::exists(scriptPath));
            EXPECT_EQ(readAll(scriptPath), script);
#ifndef _WIN32
            EXPECT_EQ(fs::status(scriptPath).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
#endif
            scriptChecked = true;
        };
        // Keeps the real write and remove and redirects only the folder, so the file's content,
        // mode and removal are tested on disk.
        ScriptFileOps files = systemScriptFileOps();
        files.tempFolder = [&] { return tmp.path(); };

        Error err = ensureWindowsFirewallRules(runner, files);

        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(err.ok(), c.error.empty());
        EXPECT_EQ(runner.summaries(), c.calls);
        // Derived from the expected calls: a case without the PowerShell call must not have
        // reached the script check.
        bool prompted = std::find(c.calls.begin(), c.calls.end(), kPowerShell) != c.calls.end();
        EXPECT_EQ(scriptChecked, prompted);
        // Holds for every outcome, including a declined prompt and a PowerShell that cannot start.
        EXPECT_FALSE(fs::exists(scriptPath)) << "the script file must be gone afterwards";
    }
}

// The path sits inside a single-quoted PowerShell string, where a lone quote would end the string
// early and a doubled one stands for the character itself.
TEST(EnsureWindowsFirewallRules, PathWithSingleQuoteIsDoubledInTheElevationCommand) {
    TempDir tmp("it's here");
    ScriptedRunner runner({kNoMatch, ran(0), found(kHTTPRuleName), found(kHTTPSRuleName)});
    ScriptFileOps files = systemScriptFileOps();
    files.tempFolder = [&] { return tmp.path(); };
    std::string seenScript;
    runner.onCall = [&](const std::vector<std::string>& call) {
        // The content must be copied during the call, since the script file is removed before the
        // setup returns.
        if (call[0] == "powershell.exe") seenScript = readAll(tmp.path() / "Lanternquill-v9-firewall.ps1");
    };

    ASSERT_TRUE(ensureWindowsFirewallRules(runner, files).ok());

    std::string path = pathText(tmp.path() / "Lanternquill-v9-firewall.ps1");
    std::string doubled;
    for (char c : path) doubled += c == '\'' ? std::string("''") : std::string(1, c);
    // Guards the test itself: if the folder name lost its quote, both texts would be equal and the
    // doubling would go untested.
    ASSERT_NE(doubled, path);
    ASSERT_EQ(runner.calls.size(), 4u);
    EXPECT_EQ(runner.calls[1],
              (std::vector<std::string>{"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                        "Start-Process powershell.exe -Verb RunAs -Wait -ArgumentList '-NoProfile "
                                        "-ExecutionPolicy Bypass -File \"" +
                                            doubled + "\"'"}));
    EXPECT_EQ(seenScript, fixtureScript());
    // Every quote is doubled, not just the first, and backslashes stay as they are.
    EXPECT_EQ(elevationCommand("C:\\a'b'c\\x.ps1"),
              "Start-Process powershell.exe -Verb RunAs -Wait -ArgumentList '-NoProfile -ExecutionPolicy Bypass "
              "-File \"C:\\a''b''c\\x.ps1\"'");
}

TEST(EnsureWindowsFirewallRules, ScriptFileErrorIsReturnedUnchangedWithoutPrompt) {
    // An injected writer shows the error passes through untouched; the real
    // writer on a folder that is not there shows a real failure does too.
    TempDir tmp;
    fs::path missing = tmp.path() / "no-such-folder";
    struct Case {
        const char* what;
        bool realWriter;
        std::string error;
    } cases[] = {
        {"injected write failure", false, "write C:\\Temp\\x: There is not enough space on the disk."},
        {"folder missing", true,
         "open " + pathText(missing / "Lanternquill-v9-firewall.ps1") + ": No such file or directory"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One reply is enough for the first query. A PowerShell call after the failed write would
        // find no reply and fail the test.
        ScriptedRunner runner({kNoMatch});
        int removed = 0;
        ScriptFileOps files = systemScriptFileOps();
        files.tempFolder = [&] { return missing; };
        if (!c.realWriter) files.write = [&](const fs::path&, const std::string&) { return Error(c.error); };
        // Counts instead of deleting: after a failed write, remove must not be called at all.
        files.remove = [&](const fs::path&) { ++removed; };

        Error err = ensureWindowsFirewallRules(runner, files);

        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(runner.summaries(), std::vector<std::string>{kQueryHTTP});
        EXPECT_EQ(removed, 0);
    }
}

#ifndef _WIN32
TEST(WriteScriptFile, TruncatesAnOldFileAndMakesItPrivate) {
    TempDir tmp;
    fs::path p = tmp.path() / "Lanternquill-v9-firewall.ps1";
    std::ofstream(p) << "an older and much longer script left from another run";
    // This is mode 0744. The expected 0600 shows that the mode is set on a file already there,
    // since the mode passed at creation has no effect on an existing file.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(writeScriptFile(p, "short").ok());

    EXPECT_EQ(readAll(p), "short");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

// ---- firewalld and ufw ----

namespace {

const std::string kFirewalldState = "firewall-cmd --state";
const std::string kRichRules = "firewall-cmd --list-rich-rules";
const std::string kUfwStatus = "ufw status";
const std::string kAsRoot = "/bin/sh";
const std::string kPkexec = "pkexec /bin/sh";

const Reply kFirewalldOff = ran(252, "not running\n");
const Reply kFirewalldOn = ran(0, "running\n");

// The unrelated 22/tcp line means that an active firewall with some ALLOW entry is not enough.
// HTTPS is listed before HTTP, so the check cannot depend on the order.
std::string ufwStatus(bool http, bool https) {
    std::string s =
        "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
        "22/tcp                     ALLOW       Anywhere\n";
    if (https) s += "8766/tcp                   ALLOW       10.77.0.0/24               # Lanternquill v9 HTTPS\n";
    if (http) s += "8765/tcp                   ALLOW       10.77.0.0/24               # Lanternquill v9 HTTP\n";
    return s;
}

std::string richRules(bool http, bool https) {
    std::string s = "rule family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"22\" protocol=\"tcp\" accept\n";
    if (http) s += "rule family=\"ipv4\" source address=\"10.77.0.0/24\" port port=\"8765\" protocol=\"tcp\" accept\n";
    if (https)
        s += "rule family=\"ipv4\" source address=\"192.168.0.0/16\" port port=\"8766\" protocol=\"tcp\" accept\n";
    return s;
}

// Describes the machine for one case. Without ufwConf the configuration file cannot be read, and
// without prefix the subnet is unknown; other paths and addresses get no answer. The lambdas
// capture by value because they outlive this call.
LinuxFirewallHost host(bool root, std::optional<std::string> ufwConf = std::nullopt, std::optional<int> prefix = 24) {
    LinuxFirewallHost h;
    h.root = root;
    h.prefixLength = [prefix](const std::string& ip) { return ip == "10.77.0.2" ? prefix : std::nullopt; };
    h.readFile = [ufwConf](const std::string& path) { return path == "/etc/ufw/ufw.conf" ? ufwConf : std::nullopt; };
    return h;
}

}  // namespace

// firewalld is asked first, and ufw matters only when firewalld is not running. Root can ask ufw
// for its status directly; another user goes by ENABLED in ufw.conf and gets a single prompt that
// both adds the rules and lists them. Under firewalld the rules can be listed without the prompt,
// so a separate listing follows the change. A listing that fails counts as missing rules.
TEST(EnsureLinuxFirewallRules, PicksTheActiveFirewallAndAsksOnlyWhenARuleIsMissing) {
    const std::string declined = "administrator approval was cancelled or failed: exit status 126";
    const std::string notFound = "firewall rules were not found after setup";
    // The setting stands among a comment, a blank line and another key, so the file has to be
    // searched line by line.
    const std::string enabled = "# /etc/ufw/ufw.conf\n\nENABLED=yes\nLOGLEVEL=low\n";
    struct Case {
        const char* what;
        LinuxFirewallHost host;
        std::vector<Reply> replies;
        std::vector<std::string> calls;
        std::string error;
    } cases[] = {
        {"no firewall installed", host(true), {cannotStart(), cannotStart()}, {kFirewalldState, kUfwStatus}, ""},
        {"ufw inactive", host(true), {kFirewalldOff, ran(0, "Status: inactive\n")}, {kFirewalldState, kUfwStatus}, ""},
        {"ufw with both rules",
         host(true),
         {kFirewalldOff, ran(0, ufwStatus(true, true))},
         {kFirewalldState, kUfwStatus},
         ""},
        {"ufw with only the HTTPS rule: both added as root, then seen",
         host(true),
         {kFirewalldOff, ran(0, ufwStatus(false, true)), ran(0, "Rule added\nRule added\n" + ufwStatus(true, true))},
         {kFirewalldState, kUfwStatus, kAsRoot},
         ""},
        {"ufw add fails",
         host(true),
         {kFirewalldOff, ran(0, ufwStatus(false, false)), ran(0, "ERROR: Bad port\n" + ufwStatus(false, false))},
         {kFirewalldState, kUfwStatus, kAsRoot},
         notFound},
        {"ufw status fails: counts as missing",
         host(true),
         {kFirewalldOff, ran(1, "ERROR: problem running iptables\n"), ran(0, ufwStatus(true, true))},
         {kFirewalldState, kUfwStatus, kAsRoot},
         ""},
        {"ufw off in its configuration, not root", host(false, "ENABLED=no\n"), {kFirewalldOff}, {kFirewalldState}, ""},
        {"ufw not installed, not root", host(false), {cannotStart()}, {kFirewalldState}, ""},
        {"ufw on, not root: one prompt that adds and shows the rules",
         host(false, enabled),
         {kFirewalldOff, ran(0, ufwStatus(true, true))},
         {kFirewalldState, kPkexec},
         ""},
        {"ufw on, not root, prompt declined",
         host(false, enabled),
         {kFirewalldOff, ran(126, "Error executing command")},
         {kFirewalldState, kPkexec},
         declined},
        {"ufw on, not root, no pkexec",
         host(false, enabled),
         {kFirewalldOff, cannotStart()},
         {kFirewalldState, kPkexec},
         "administrator approval was cancelled or failed: exec: \"pkexec\": executable file not found in $PATH"},
        {"firewalld with both rules",
         host(false),
         {kFirewalldOn, ran(0, richRules(true, true))},
         {kFirewalldState, kRichRules},
         ""},
        {"firewalld with only HTTP: prompt, then seen",
         host(false),
         {kFirewalldOn, ran(0, richRules(true, false)), ran(0, "success\nsuccess\n"), ran(0, richRules(true, true))},
         {kFirewalldState, kRichRules, kPkexec, kRichRules},
         ""},
        {"firewalld rule that rejects the HTTP port does not count",
         host(true),
         {kFirewalldOn,
          ran(0, "rule family=\"ipv4\" port port=\"8765\" protocol=\"tcp\" reject\n" + richRules(false, true)), ran(0),
          ran(0, richRules(true, true))},
         {kFirewalldState, kRichRules, kAsRoot, kRichRules},
         ""},
        {"firewalld rules still missing after the prompt",
         host(true),
         {kFirewalldOn, ran(0, ""), ran(0, "success\n"), ran(0, richRules(true, false))},
         {kFirewalldState, kRichRules, kAsRoot, kRichRules},
         notFound},
        {"firewalld listing fails: counts as missing",
         host(false),
         {
             kFirewalldOn,
             ran(1, "Authorization failed."),
             ran(126),
         },
         {kFirewalldState, kRichRules, kPkexec},
         declined},
        {"subnet unknown",
         host(true, std::nullopt, std::nullopt),
         {kFirewalldOn, ran(0, "")},
         {kFirewalldState, kRichRules},
         "local subnet of 10.77.0.2 not found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRunner runner(c.replies);
        Error err = ensureLinuxFirewallRules(runner, "10.77.0.2", c.host);
        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(err.ok(), c.error.empty());
        EXPECT_EQ(runner.summaries(), c.calls);
    }
}

TEST(EnsureLinuxFirewallRules, AddsBothRulesForTheLocalSubnet) {
    {
        ScriptedRunner runner({kFirewalldOff, ran(0, ufwStatus(false, false)), ran(0, ufwStatus(true, true))});
        ASSERT_TRUE(ensureLinuxFirewallRules(runner, "10.77.0.2", host(true)).ok());
        ASSERT_EQ(runner.calls.size(), 3u);
        EXPECT_EQ(runner.calls[2],
                  (std::vector<std::string>{
                      "/bin/sh", "-c",
                      "'ufw' 'allow' 'proto' 'tcp' 'from' '10.77.0.0/24' 'to' 'any' 'port' '8765' 'comment' "
                      "'Lanternquill v9 HTTP' && 'ufw' 'allow' 'proto' 'tcp' 'from' '10.77.0.0/24' 'to' 'any' "
                      "'port' '8766' 'comment' 'Lanternquill v9 HTTPS'; ufw status"}));
    }
    {
        ScriptedRunner runner({kFirewalldOn, ran(0, ""), ran(0, "success\n"), ran(0, richRules(true, true))});
        ASSERT_TRUE(ensureLinuxFirewallRules(runner, "10.77.0.2", host(false)).ok());
        ASSERT_EQ(runner.calls.size(), 4u);
        const std::string rules =
            "'--add-rich-rule=rule family=\"ipv4\" source address=\"10.77.0.0/24\" port port=\"8765\" "
            "protocol=\"tcp\" accept' '--add-rich-rule=rule family=\"ipv4\" source address=\"10.77.0.0/24\" "
            "port port=\"8766\" protocol=\"tcp\" accept'";
        // The rules are added twice: without --permanent they apply to the running firewall only,
        // and with it they are stored but do not take effect by themselves.
        EXPECT_EQ(runner.calls[2],
                  (std::vector<std::string>{"pkexec", "/bin/sh", "-c",
                                            "'firewall-cmd' " + rules + " && 'firewall-cmd' '--permanent' " + rules}));
    }
}

TEST(SubnetOf, MasksTheAddress) {
    struct Case {
        const char* ip;
        int len;
        std::optional<std::string> subnet;
    } cases[] = {
        {"10.77.0.2", 24, "10.77.0.0/24"},   {"192.168.1.130", 25, "192.168.1.128/25"},
        {"172.16.5.4", 32, "172.16.5.4/32"}, {"172.31.255.254", 12, "172.16.0.0/12"},
        {"8.8.8.8", 0, "0.0.0.0/0"},         {"10.0.0", 24, std::nullopt},
        {"10.0.0.256", 24, std::nullopt},    {"10.0.0.1.5", 24, std::nullopt},
        {"10.0.0.1", 33, std::nullopt},      {"10.0.0.1", -1, std::nullopt},
        {"10.0.0.1;", 24, std::nullopt},     {"", 8, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(subnetOf(c.ip, c.len), c.subnet) << c.ip << "/" << c.len;
}

#ifndef _WIN32
TEST(InterfacePrefixLength, ReadsTheNetmaskOfTheMatchingAddress) {
    EXPECT_EQ(interfacePrefixLength("127.0.0.1"), 8);
    EXPECT_EQ(interfacePrefixLength("not an address"), std::nullopt);
}
#endif
