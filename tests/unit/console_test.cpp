#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "console_capture.h"

using namespace lq;

TEST(Console, ItemsAreJoinedByExactlyOneSpace) {
    EXPECT_EQ(console::join({"[1/5] LAN IP:", "192.168.1.20"}), "[1/5] LAN IP: 192.168.1.20");
    EXPECT_EQ(console::join({"HTTPS app URL:   ", "https://x/"}), "HTTPS app URL:    https://x/");
    EXPECT_EQ(console::join({""}), "");
    EXPECT_EQ(console::join({"[ERROR] certificate:", ""}), "[ERROR] certificate: ");
}

TEST(Console, LinesGoOutWholeThroughTheSink) {
    test::ConsoleCapture out;
    console::line({"[Marker]", "a", "b"});
    console::line({""});
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"[Marker] a b\n", "\n"}));
}

TEST(Console, ReadingRuleStopsAtNewlineTextOrEnd) {
    struct Case {
        std::string input;
        size_t consumed;  // characters read before the wait ends
    } cases[] = {
        {"", 0},                       // end of input at once
        {"\n", 1},                     // Enter
        {"  \r\t\n", 5},               // blanks and CR skipped up to the newline
        {"abc\n", 1},                  // the first character that is not a blank ends it
        {"  x", 3},      {"\r\r", 2},  // then end of input
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        console::waitForLine([&]() -> int {
            if (pos >= c.input.size()) {
                ++pos;
                return -1;
            }
            return static_cast<unsigned char>(c.input[pos++]);
        });
        EXPECT_EQ(std::min(pos, c.input.size()), c.consumed) << testing::PrintToString(c.input);
    }
}
