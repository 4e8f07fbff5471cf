// The shared ASCII text helpers.
#include "base/text.h"

#include <gtest/gtest.h>

namespace lq::text {
namespace {

TEST(Text, TrimTakesOnlyTheGivenCharactersFromTheEnds) {
    struct Case {
        std::string_view in, chars, both, right;
    } cases[] = {
        {"  a b\t", " \t", "a b", "  a b"},
        {" \t ", " \t", "", ""},
        {"", " \t", "", ""},
        {"\r\nx\r\n", "\r\n", "x", "\r\nx"},
        {"\vx\v", " \t", "\vx\v", "\vx\v"},  // not one of the characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(trim(c.in, c.chars), c.both);
        EXPECT_EQ(trimRight(c.in, c.chars), c.right);
    }
}

TEST(Text, CaseIsFoldedForASCIILettersOnly) {
    EXPECT_EQ(lowerASCII("HTTP/1.1 ÄB@[`{"), "http/1.1 Äb@[`{");
    EXPECT_TRUE(startsWithNoCase("Location: /x", "location:"));
    EXPECT_TRUE(startsWithNoCase("HTTP/2 200", "http/"));
    EXPECT_FALSE(startsWithNoCase("HTT", "http"));
    EXPECT_FALSE(startsWithNoCase("[", "{"));  // '[' and '{' are 0x20 apart but not letters
}

}  // namespace
}  // namespace lq::text
