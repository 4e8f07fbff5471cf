/*
 * Checks the JSON reader at several levels: whether a text is well formed, which tokens it yields,
 * how string contents decode, and what decodeRecord stores in caller-owned variables. Most tests
 * walk a table of inputs and expected results and print the input when a row fails. One test
 * instead edits valid documents at random and compares isWellFormed with a second validator
 * defined here. The table-driven record tests share Rec, whose field list points back into the Rec
 * itself, so the object has to outlive the decode that fills it.
 */
#include "json/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>

namespace lq::json {
namespace {

TEST(JsonWellFormed, Table) {
    struct Case {
        // A std::string carries its length, so a row can hold a NUL byte. The row built with
        // length 5 is quote, a, NUL, b, quote; converted from a plain literal it would stop after
        // two characters and fail merely for being unterminated.
        std::string input;
        bool valid;
    };
    const Case cases[] = {
        {"null", true},
        {"  {\"a\":1}  ", true},
        {"\t\r\n[1,2]\n", true},
        {"\"\xff\xfe\"", true},  // raw bytes that are not UTF-8
        {"\"\\ud800\"", true},   // lone surrogate escape
        {"\"\x7f\"", true},
        {"1e400", true},  // magnitude is not judged here
        {"-0", true},
        {"{\"a\":1,\"a\":2}", true},  // duplicate keys
        {"\"\\u00e9\\uABCD\\/\"", true},
        {"0", true},
        {"[]", true},
        {"{}", true},
        {"", false},
        {"   ", false},
        {"\xEF\xBB\xBF{}", false},  // BOM is not white space
        {"\f{}", false},            // form feed is not white space
        {"{", false},
        {"1 2", false},
        {"{\"a\":1}x", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{'a':1}", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"-", false},
        {"1e", false},
        {"NaN", false},
        {"Infinity", false},
        {"tru", false},
        {"True", false},
        {"nulll", false},
        {"\"a\tb\"", false},  // raw tab inside a string
        {std::string("\"a\0b\"", 5), false},
        {"\"\\x41\"", false},
        {"\"\\u00\"", false},
        {"\"abc", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"{1:2}", false},
        {"\xc3\xa9", false},  // non-ASCII outside a string
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(isWellFormed(c.input), c.valid) << '"' << c.input << '"';
}

TEST(JsonWellFormed, NestingLimitIsTenThousand) {
    // nested(2, '[', ']') gives "[[]]", so n is exactly the depth reached.
    auto nested = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    EXPECT_TRUE(isWellFormed(nested(kMaxDepth, '[', ']')));
    EXPECT_FALSE(isWellFormed(nested(kMaxDepth + 1, '[', ']')));

    // Each turn opens one object and leaves it waiting for its value; the innermost value is the
    // scalar 1, which adds no level. Wrapping the result in one array then goes over the limit,
    // which shows that arrays and objects share a single depth count.
    std::string objects;
    for (size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth, '}');
    EXPECT_TRUE(isWellFormed(objects));
    EXPECT_FALSE(isWellFormed("[" + objects + "]"));
    // Far deeper than the limit must fail cleanly, not exhaust anything.
    EXPECT_FALSE(isWellFormed(std::string(1000000, '[')));
}

// A plain recursive-descent validator written straight from the grammar, as
// an independent oracle for the state machine above (inputs here are shallow).
class ReferenceValidator {
public:
    // Holds only a view, so the text must outlive the validator. The position i_ never goes back,
    // so an instance serves for one call of whole().
    explicit ReferenceValidator(std::string_view s) : s_(s) {}
    // Accepts exactly one value with optional white space around it. For "1 2" the value ends at
    // index 1, the space moves i_ to 2, and 2 is not the size 3, so the text is rejected.
    bool whole() {
        space();
        if (!value(0)) return false;
        space();
        return i_ == s_.size();
    }

private:
    // The bounds test comes first, so a peek at the end of the text is simply false and callers
    // need no check of their own.
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Reports whether it moved at all, which is how a missing digit in "1." or "1e" is noticed.
    bool digits() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    // Expects i_ on the first character of the value, since white space is skipped by the callers.
    // On success i_ stands just past the value; on failure it stays wherever parsing stopped. The
    // depth argument is the number of containers already open around this value.
    bool value(size_t depth) {
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '{' || c == '[') {
            // The outermost container is level 1, so kMaxDepth levels are still accepted, the same
            // boundary the nesting test demands of isWellFormed.
            if (depth + 1 > kMaxDepth) return false;
            char close = c == '{' ? '}' : ']';
            ++i_;
            space();
            // The empty container has to be handled before the loop, because the loop demands a
            // member after each comma. That is what rejects "[1,]": after the comma, value() meets
            // the bracket, finds no digits and fails.
            if (at(close)) {
                ++i_;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    // string() steps over the opening quote without looking at it, so the at('"')
                    // test must run first; it is also what rejects the key in {1:2}.
                    if (!at('"') || !string()) return false;
                    space();
                    if (!at(':')) return false;
                    ++i_;
                    space();
                }
                if (!value(depth + 1)) return false;
                space();
                if (at(close)) {
                    ++i_;
                    return true;
                }
                if (!at(',')) return false;
                ++i_;
                space();
            }
        }
        if (c == '"') return string();
        for (std::string_view w : {"true", "false", "null"}) {
            // substr shortens its result near the end of the text, so "tru" merely compares
            // unequal. Only a prefix is matched: "nulll" passes here and leaves an l that the
            // caller then refuses.
            if (s_.substr(i_, w.size()) == w) {
                i_ += w.size();
                return true;
            }
        }
        // Whatever reaches this point must be a number. Any other character fails in digits(), as
        // does a lone minus sign.
        if (c == '-') ++i_;
        // A leading zero is the whole integer part. For "01" only the 0 is consumed, and the 1
        // left behind makes the caller fail.
        if (at('0')) {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            ++i_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++i_;
            if (at('+') || at('-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }
    // Starts on the opening quote and, on success, leaves i_ after the closing one.
    bool string() {
        ++i_;
        while (i_ < s_.size()) {
            // Without the unsigned cast, a byte such as 0xff could be negative where char is
            // signed and would be taken for a control character below 0x20.
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            if (e == 'u') {
                // i_ advances together with k, so exactly four hex digits are consumed. Surrogate
                // pairing is not examined, in line with the lone surrogate row in the first table.
                for (int k = 0; k < 4; ++k, ++i_)
                    if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// Random edits of valid documents: the reader agrees with the oracle on every
// one, and the decoders never misbehave on them (run under the sanitizers).
TEST(JsonWellFormed, AgreesWithAReferenceOnMutatedInput) {
    const std::string seeds[] = {
        "{\"config\":{\"scale\":1.5,\"offsetX\":-0,\"offsetY\":1e-7,\"flipH\":true},\"mime\":\"image/png\"}",
        "[1,-2.5e+3,0.0,\"a\\u00e9\\n\",true,false,null,{},[]]",
        " {\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\",\"type\":\"offer\"} ",
        "\"\\ud83d\\ude00\xff\"",
        "[[[[{\"a\":[{\"b\":null}]}]]]]",
    };
    // Mixes structural characters, number and escape letters, white space, control bytes and bytes
    // above ASCII, so that a single edit often lands on a grammar boundary.
    static const char kAlphabet[] = "{}[],:\"\\/u0123456789abcdefABEe.-+tfnrl \t\n\r\x01\x1f\x7f\x80\xff";
    // The array size includes the terminating NUL, which the minus one leaves out of the alphabet.
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    // The fixed seed repeats the same documents on every run, so a failure can be reproduced.
    std::mt19937 rng(20261215);
    int valid = 0, total = 0;
    for (int iter = 0; iter < 40000; ++iter) {
        std::string s = seeds[rng() % std::size(seeds)];
        // Makes one to three edits. Erasing or truncating can empty the string, and the loop must
        // then stop, because rng() % s.size() would divide by zero.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !s.empty(); --edits) {
            size_t pos = rng() % s.size();
            char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 4) {
                // The four outcomes are replace, insert, erase and truncate; the last keeps only
                // the first pos bytes.
                case 0: s[pos] = c; break;
                case 1: s.insert(s.begin() + static_cast<long>(pos), c); break;
                case 2: s.erase(pos, 1); break;
                default: s.resize(pos); break;
            }
        }
        ++total;
        bool expected = ReferenceValidator(s).whole();
        valid += expected;
        ASSERT_EQ(isWellFormed(s), expected) << '"' << s << '"';
        double n = 0;
        bool b = false;
        std::string t;
        // The fields point at the three locals above, and both decodes below write through the
        // same list.
        std::vector<Field> fields = {Field::numberField("scale", &n), Field::boolField("flipH", &b),
                                     Field::stringField("mime", &t)};
        Error first = decodeRecord(s, Extent::FirstValue, fields);
        Error whole = decodeRecord(s, Extent::WholeInput, fields);
        // Whatever the whole input accepts, its first value accepts too.
        if (!whole) {
            EXPECT_FALSE(first) << s;
        }
        // Only this direction holds. A well-formed text can still fail to decode as a record: the
        // second seed is an array, for instance.
        if (!expected) {
            EXPECT_TRUE(whole) << s;
        }
    }
    // The edits keep a fair share valid, so both answers are exercised.
    EXPECT_GT(valid, total / 20);
    EXPECT_LT(valid, total - total / 20);
}

TEST(JsonReader, FirstValueEndsWhereTheGrammarEndsIt) {
    Reader r("{\"a\":[1,\"x\"]} trailing");
    // Colons and commas yield no token of their own, and End repeats once the first value is
    // complete. The word left after the object is why atEndOfInput() stays false.
    const Token expected[] = {Token::ObjectStart, Token::Key,       Token::ArrayStart, Token::Number, Token::String,
                              Token::ArrayEnd,    Token::ObjectEnd, Token::End,        Token::End};
    for (Token t : expected) ASSERT_EQ(r.next(), t);
    EXPECT_FALSE(r.atEndOfInput());
}

TEST(JsonDecodeString, Table) {
    struct Case {
        // The characters between the quotes, still escaped; the quotes themselves are not part of
        // it.
        std::string raw;
        std::string decoded;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
        {"\\u0073cale", "scale"},
        {"\\u00E9", "\xC3\xA9"},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},  // pair -> one code point
        {"\\ud800", "\xEF\xBF\xBD"},             // lone high
        {"\\udc00", "\xEF\xBF\xBD"},             // lone low
        {"\\ud800\\u0041",
         "\xEF\xBF\xBD"
         "A"},  // high then not a low
        {"\\ud800\\ud800\\udc00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"\xff\xfe a", "\xEF\xBF\xBD\xEF\xBF\xBD a"},              // one U+FFFD per bad byte
        {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},          // valid UTF-8 kept
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
        {"\\u0000", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeString(c.raw), c.decoded) << c.raw;
}

// A record with one field of each kind, as the marker code uses them.
struct Rec {
    double num = 0;
    bool flag = false;
    std::string text;
    double inner = 0;

    // The list holds pointers into this object, so it must not be used after the Rec is gone. The
    // inner member is filled from offsetX inside the nested config object.
    std::vector<Field> fields() {
        return {Field::numberField("scale", &num), Field::boolField("flipH", &flag), Field::stringField("mime", &text),
                Field::objectField("config", {Field::numberField("offsetX", &inner)})};
    }
};

TEST(JsonDecodeRecord, MembersInOrderWithFoldingNullAndDuplicates) {
    struct Case {
        std::string input;
        double num;
        bool flag;
        std::string text;
        double inner;
    };
    // Zero, false and empty columns are the initial values of Rec, so they also show that nothing
    // was stored. Members apply in order: scale 2 then 1 ends as 1, while scale 2 then null stays
    // 2.
    const Case cases[] = {
        {"null", 0, false, "", 0},
        {"{}", 0, false, "", 0},
        {"{\"scale\":2,\"scale\":1}", 1, false, "", 0},
        {"{\"scale\":1,\"Scale\":2}", 2, false, "", 0},
        {"{\"scale\":2,\"scale\":null}", 2, false, "", 0},
        {"{\"flipH\":true,\"FlipH\":false}", 0, false, "", 0},
        {"{\"SCALE\":3,\"FLIPH\":true,\"MIME\":\"x\"}", 3, true, "x", 0},
        {"{\"\xC5\xBF"
         "cale\":2}",
         2, false, "", 0},                                 // U+017F folds to s
        {"{\"\\u0073cale\":4}", 4, false, "", 0},          // names are unescaped first
        {"{\" scale\":4,\"scale \":5}", 0, false, "", 0},  // never trimmed
        {"{\"other\":{\"deep\":[1,{\"x\":\"y\"}]},\"scale\":6}", 6, false, "", 0},
        {"{\"other\":\"str\",\"zz\":[true]}", 0, false, "", 0},  // unknown keys are not type-checked
        {"{\"config\":{\"OFFSETX\":-12.50}}", 0, false, "", -12.5},
        {"{\"config\":{\"offsetX\":1},\"config\":{\"other\":2}}", 0, false, "",
         1},  // second object keeps the first's field
        {"{\"config\":null,\"mime\":null}", 0, false, "", 0},
        {"{\"mime\":\"a\\u003cb\xff\"}", 0, false, "a<b\xEF\xBF\xBD", 0},
    };
    for (const auto& c : cases) {
        // A fresh Rec per row keeps one row's values from satisfying the next.
        Rec rec;
        Error err = decodeRecord(c.input, Extent::WholeInput, rec.fields());
        ASSERT_FALSE(err) << c.input << ": " << err.message();
        EXPECT_EQ(rec.num, c.num) << c.input;
        EXPECT_EQ(rec.flag, c.flag) << c.input;
        EXPECT_EQ(rec.text, c.text) << c.input;
        EXPECT_EQ(rec.inner, c.inner) << c.input;
    }
}

TEST(JsonDecodeRecord, Errors) {
    const std::string cases[] = {
        "",
        "   ",
        "[]",
        "\"str\"",
        "12",
        "true",
        "{\"scale\":\"2\"}",
        "{\"flipH\":1}",
        "{\"flipH\":\"true\"}",
        "{\"mime\":5}",
        "{\"config\":[]}",
        "{\"config\":5}",
        "{\"config\":{\"offsetX\":{\"a\":1}}}",
        "{\"scale\":\"x\",\"scale\":1}",  // a later good duplicate does not mend it
        "{\"scale\":1e400}",
        "{\"scale\":-1e400}",
        "{\"scale\":1.7976931348623159e308}",
        "{\"scale\":1",
        "{\"scale\":2,}",
        "{'scale':2}",
        "{\"scale\":01}",
        "\xEF\xBB\xBF{}",
    };
    for (const auto& input : cases) {
        // Both extents must fail, so each fault has to lie in the first value itself and not in
        // what follows it.
        for (Extent e : {Extent::FirstValue, Extent::WholeInput}) {
            Rec rec;
            EXPECT_TRUE(decodeRecord(input, e, rec.fields())) << input;
        }
    }
}

TEST(JsonDecodeRecord, ExtentDecidesAboutWhatFollows) {
    struct Case {
        std::string input;
        bool firstOK;
        bool wholeOK;
        double num;
    };
    const Case cases[] = {
        {"{\"scale\":1} trailing garbage", true, false, 1},
        {"{\"scale\":1}{\"scale\":2}", true, false, 1},
        {"null}}}garbage", true, false, 0},
        {" {\"scale\":7}\r\n\t ", true, true, 7},
    };
    for (const auto& c : cases) {
        // Separate records, so that a value stored by one decode cannot hide what the other did.
        Rec first, whole;
        EXPECT_EQ(!decodeRecord(c.input, Extent::FirstValue, first.fields()), c.firstOK) << c.input;
        EXPECT_EQ(!decodeRecord(c.input, Extent::WholeInput, whole.fields()), c.wholeOK) << c.input;
        if (c.firstOK) {
            EXPECT_EQ(first.num, c.num) << c.input;
        }
    }
}

TEST(JsonDecodeRecord, NumbersRoundCorrectlyAndKeepTheSignOfZero) {
    struct Case {
        std::string literal;
        std::optional<double> value;  // nullopt: out of range
    };
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one below.
    // 2e-324 is under half the smallest subnormal and becomes zero, while 4.9e-324 rounds to that
    // subnormal. Near the top, 1.797693134862315799e308 still rounds down to the largest double,
    // but 1.7976931348623159e308 is past the halfway point and counts as out of range.
    const Case cases[] = {
        {"9007199254740993", 9007199254740992.0},
        {"1E2", 100.0},
        {"-12.50", -12.5},
        {"0.4", 0.4},
        {"-0", -0.0},
        {"-0.0", -0.0},
        {"-0e5", -0.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"2e-324", 0.0},
        {"4.9e-324", 5e-324},
        {"0.0000000000000000000000000000000000000000000000001e-300", 0.0},
        {"1.797693134862315799e308", 1.7976931348623157e308},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1.7976931348623159e308", std::nullopt},
        {"1" + std::string(400, '0'), std::nullopt},
        {"0.000001e999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        Rec rec;
        // Starting from 123 proves that an expected zero was really stored and not just left over.
        rec.num = 123;
        Error err = decodeRecord("{\"scale\":" + c.literal + "}", Extent::WholeInput, rec.fields());
        if (!c.value) {
            EXPECT_TRUE(err) << c.literal;
            continue;
        }
        ASSERT_FALSE(err) << c.literal << ": " << err.message();
        EXPECT_EQ(rec.num, *c.value) << c.literal;
        // -0.0 == 0.0 is true, so the sign needs its own comparison.
        EXPECT_EQ(std::signbit(rec.num), std::signbit(*c.value)) << c.literal;
    }
}

TEST(JsonDecodeRecord, DeepUnknownMemberIsSkippedWithinTheLimit) {
    Rec rec;
    // The record object is itself one level, so kMaxDepth - 1 arrays inside it reach the limit
    // exactly. The scale member after them shows that reading resumes correctly behind a skipped
    // value.
    std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
    EXPECT_FALSE(decodeRecord("{\"x\":" + deep + ",\"scale\":2}", Extent::WholeInput, rec.fields()));
    EXPECT_EQ(rec.num, 2);
    // One more array level crosses the limit, and the decode fails even though the member is
    // unknown and its value would be dropped.
    std::string tooDeep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_TRUE(decodeRecord("{\"x\":" + tooDeep + "}", Extent::FirstValue, rec.fields()));
}

}  // namespace
}  // namespace lq::json
