// The shared ASCII text helpers.
#include "base/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace lq::text {
namespace {

// The second argument is a set of characters, not a string to match. Characters inside the text
// stay, as the space in "a b" does.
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
    // @, [, ` and { lie right beside the letter ranges and must not change, nor may the bytes of
    // Ä.
    EXPECT_EQ(lowerASCII("HTTP/1.1 ÄB@[`{"), "http/1.1 Äb@[`{");
    EXPECT_TRUE(startsWithNoCase("Location: /x", "location:"));
    EXPECT_TRUE(startsWithNoCase("HTTP/2 200", "http/"));
    // A text shorter than the prefix is no match and must not be read past its end.
    EXPECT_FALSE(startsWithNoCase("HTT", "http"));
    EXPECT_FALSE(startsWithNoCase("[", "{"));  // '[' and '{' are 0x20 apart but not letters
}

TEST(Text, Base64FollowsTheStandardVectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\xFF\xFE\x00\x3E\x3F", 5), "//4APj8="},  // the last two digits and a zero byte
    };
    // One byte 0x66 splits into 011001 and 10 padded with zeros, digits 25 and 32, which gives
    // "Zg" and two fill characters.
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << testing::PrintToString(std::string(in));
}

}  // namespace
}  // namespace lq::text
