/*
 * Pins the exact text the JSON writer produces for numbers, strings and whole values. Scalars go
 * straight through formatNumber and quote, while the last test builds nested values and compares
 * their compact and indented output, including the order of members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

using namespace lq::json;

TEST(JsonWrite, NumbersUseShortestRoundTripAndExponentThresholds) {
    // Plain digits are expected from 1e-6 up to 1e20, and an exponent at 1e-7 and at 1e21. Digits
    // beyond the shortest round-trip form become zeros: 123456789012345678901 ends in 680000.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1, "1"},
        {0.4, "0.4"},
        {-12.5, "-12.5"},
        {100, "100"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e-6, "0.000001"},
        {2.5e-5, "0.000025"},
        {1e-7, "1e-7"},
        {1e-10, "1e-10"},
        {1.23456789e-7, "1.23456789e-7"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {123456789012345678901.0, "123456789012345680000"},
        {0.30000000000000004, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {9007199254740992.0, "9007199254740992"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.text;
}

TEST(JsonWrite, StringsEscapeHtmlSeparatorsControlsAndBadBytes) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"image/png<>&", R"("image/png\u003c\u003e\u0026")"},
        {"<a href=\"x\">", R"("\u003ca href=\"x\"\u003e")"},
        {"a\\b/c", R"("a\\b/c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xff\xfe a", R"("\ufffd\ufffd a")"},
        {"\xC3", R"("\ufffd")"},                      // truncated sequence
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(JsonWrite, CompactAndPrettyForms) {
    Object config = {{"scale", 1.0}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"flipH", false}};
    // An Object keeps the order in which its members were listed.
    Value file = Object{{"config", config}, {"mime", ""}};
    EXPECT_EQ(
        writePretty(file),
        "{\n  \"config\": {\n    \"scale\": 1,\n    \"offsetX\": 0,\n    \"offsetY\": 0,\n    \"flipH\": false\n  },\n"
        "  \"mime\": \"\"\n}");
    Value state = sortedObject({{"version", 2}, {"mime", ""}, {"custom", false}, {"config", config}});
    EXPECT_EQ(write(state),
              R"({"config":{"scale":1,"offsetX":0,"offsetY":0,"flipH":false},"custom":false,"mime":"","version":2})");
    // sortedObject orders keys by byte value: the empty key first, then B (0x42), then a (0x61).
    EXPECT_EQ(write(sortedObject({{"a", 1}, {"B", 2}, {"", 3}})), R"({"":3,"B":2,"a":1})");
    EXPECT_EQ(write(Value(Array{Value(nullptr), Value(true), Value(-3)})), "[null,true,-3]");
    EXPECT_EQ(writePretty(Value(Object{})), "{}");
}
