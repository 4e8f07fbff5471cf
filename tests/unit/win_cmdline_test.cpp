/*
 * Checks how windowsCommandLine() quotes arguments and joins them into one line. Each row of
 * kCases is first compared with its exact written form, then all rows are joined and taken apart
 * again by splitCommandLine(), a separate reading of the same rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

using lq::platform::windowsCommandLine;

namespace {

// Splits a command line the way the C runtime and CommandLineToArgvW do, so
// the joined line can be checked against what the child will really see.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted first, because their meaning depends on whether a quote
            // follows.
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') ++slashes, ++i;
            if (i < line.size() && line[i] == '"') {
                // Before a quote each pair is one backslash and an odd one left over makes the
                // quote literal: five and a quote give two backslashes and a quote.
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // Also reached with an empty arg, so "" yields an empty argument.
        args.push_back(arg);
    }
    return args;
}

struct Case {
    std::string arg;
    std::string written;
};

// Quotes are added only for blanks, tabs and empty arguments. A trailing backslash is doubled only
// when a closing quote follows it.
const std::vector<Case> kCases = {
    {"advfirewall", "advfirewall"},
    {"name=Lanternquill v9 HTTP", "\"name=Lanternquill v9 HTTP\""},
    {"tab\there", "\"tab\there\""},
    {"", "\"\""},
    {"a\"b", "a\\\"b"},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"C:\\dir\\file", "C:\\dir\\file"},
    {"C:\\dir\\", "C:\\dir\\"},
    {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"a\\\\\"b", "a\\\\\\\\\\\"b"},  // two backslashes and a quote: five, then the quote
    {"-File \"C:\\it''s\\x.ps1\"'", "\"-File \\\"C:\\it''s\\x.ps1\\\"'\""},
};

}  // namespace

TEST(WindowsCommandLine, QuotesEachArgumentByTheStandardRule) {
    for (const auto& c : kCases) {
        EXPECT_EQ(windowsCommandLine({c.arg}), c.written) << "argument: " << c.arg;
    }
}

TEST(WindowsCommandLine, JoinsWithOneBlankAndSplitsBackIntoTheSameArguments) {
    std::vector<std::string> argv = {"powershell.exe"};
    for (const auto& c : kCases) argv.push_back(c.arg);
    std::string line = windowsCommandLine(argv);
    // Splitting back would also accept needless quotes, so the start is compared literally.
    EXPECT_EQ(line.rfind("powershell.exe advfirewall \"name=Lanternquill v9 HTTP\" ", 0), 0u) << line;
    EXPECT_EQ(splitCommandLine(line), argv) << line;
}
