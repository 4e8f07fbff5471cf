// Range headers straight through their parser, against files of a few sizes:
// the forms, the clipping to the file, the cap on the number of ranges and
// the malformed headers. The file responder's replies are shown through a
// real server in http_files_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/conditions.h"

using namespace lq::http;

namespace {

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // start, length

const char* name(RangeError e) {
    switch (e) {
        case RangeError::None: return "None";
        case RangeError::Invalid: return "Invalid";
        case RangeError::NoOverlap: return "NoOverlap";
    }
    return "?";
}

// "bytes=0-0,2-2,4-4,..." with `n` one-byte ranges.
std::string manyRanges(int n) {
    std::string s = "bytes=";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return s;
}

TEST(ParseRange, Table) {
    const std::int64_t big = 9223372036854775807;
    struct Case {
        std::string header;
        std::int64_t size;
        RangeError error;
        Spans spans;
    } cases[] = {
        // The three forms.
        {"bytes=0-49", 100, RangeError::None, {{0, 50}}},
        {"bytes=50-", 100, RangeError::None, {{50, 50}}},
        {"bytes=-10", 100, RangeError::None, {{90, 10}}},
        {"bytes=0-0", 100, RangeError::None, {{0, 1}}},
        {"bytes=99-99", 100, RangeError::None, {{99, 1}}},
        // Clipped to the file.
        {"bytes=90-200", 100, RangeError::None, {{90, 10}}},
        {"bytes=-200", 100, RangeError::None, {{0, 100}}},
        {"bytes=0-" + std::to_string(big), 100, RangeError::None, {{0, 100}}},
        {"bytes=-" + std::to_string(big), 100, RangeError::None, {{0, 100}}},
        // An empty suffix is kept as an empty range at the end.
        {"bytes=-0", 100, RangeError::None, {{100, 0}}},
        // Lists, in the order given, overlaps kept; blanks around the parts
        // and empty elements are skipped.
        {"bytes=0-1,5-9,0-1", 100, RangeError::None, {{0, 2}, {5, 5}, {0, 2}}},
        {" bytes= 0 - 1 , ,-3 ", 100, RangeError::None, {{0, 2}, {97, 3}}},
        {"bytes=", 100, RangeError::None, {}},
        {"bytes=,", 100, RangeError::None, {}},
        // Ranges that start past the end.
        {"bytes=100-", 100, RangeError::NoOverlap, {}},
        {"bytes=100-200,150-", 100, RangeError::NoOverlap, {}},
        {"bytes=" + std::to_string(big) + "-", 100, RangeError::NoOverlap, {}},
        {"bytes=100-200,0-1", 100, RangeError::None, {{0, 2}}},
        {"bytes=0-", 0, RangeError::NoOverlap, {}},
        {"bytes=-5", 0, RangeError::None, {{0, 0}}},
        // Malformed.
        {"", 100, RangeError::Invalid, {}},
        {"bytes 0-1", 100, RangeError::Invalid, {}},
        {"items=0-1", 100, RangeError::Invalid, {}},
        {"bytes=5", 100, RangeError::Invalid, {}},
        {"bytes=-", 100, RangeError::Invalid, {}},
        {"bytes=--5", 100, RangeError::Invalid, {}},
        {"bytes=5-1", 100, RangeError::Invalid, {}},
        {"bytes=a-1", 100, RangeError::Invalid, {}},
        {"bytes=1-b", 100, RangeError::Invalid, {}},
        {"bytes=1-2-3", 100, RangeError::Invalid, {}},
        {"bytes=0x10-", 100, RangeError::Invalid, {}},
        {"bytes=0-99999999999999999999", 100, RangeError::Invalid, {}},
        // One malformed part spoils the list, also after ranges that fit and
        // after ranges past the end.
        {"bytes=0-1,x", 100, RangeError::Invalid, {}},
        {"bytes=200-,x", 100, RangeError::Invalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header + " of " + std::to_string(c.size) + " bytes");
        std::vector<ByteRange> out;
        RangeError got = parseRange(c.header, c.size, out);
        EXPECT_STREQ(name(got), name(c.error));
        if (c.error == RangeError::Invalid) continue;  // what was kept before the refusal is not used
        Spans spans;
        for (const auto& r : out) spans.emplace_back(r.start, r.length);
        EXPECT_EQ(spans, c.spans);
    }
}

TEST(ParseRange, KeepsOneRangeBeyondTheCapAndStillChecksTheRest) {
    std::vector<ByteRange> out;
    EXPECT_EQ(parseRange(manyRanges(static_cast<int>(kMaxRanges)), 1000, out), RangeError::None);
    EXPECT_EQ(out.size(), kMaxRanges);

    out.clear();
    EXPECT_EQ(parseRange(manyRanges(static_cast<int>(kMaxRanges) + 1), 1000, out), RangeError::None);
    EXPECT_EQ(out.size(), kMaxRanges + 1);

    // A long list is not held whole: one beyond the cap tells it is too long.
    out.clear();
    EXPECT_EQ(parseRange(manyRanges(400), 1000, out), RangeError::None);
    ASSERT_EQ(out.size(), kMaxRanges + 1);
    EXPECT_EQ(out.back().start, 2 * static_cast<std::int64_t>(kMaxRanges));

    out.clear();
    EXPECT_EQ(parseRange(manyRanges(400) + ",9-x", 1000, out), RangeError::Invalid);
}

}  // namespace
