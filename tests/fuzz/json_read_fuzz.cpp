// The JSON reader on arbitrary bytes: the scanner, the pull reader and the
// record decoder must agree with each other, and every string and number the
// reader accepts must survive a round trip through the writer.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "json/json_read.h"

using namespace lq;

namespace {

void checkStringRoundTrip(std::string_view raw) {
    std::string text = json::decodeString(raw);
    std::string quoted = json::quote(text);
    json::Reader again(quoted);
    FUZZ_CHECK(again.next() == json::Token::String);
    FUZZ_CHECK(again.text() == text);
    FUZZ_CHECK(again.next() == json::Token::End && again.atEndOfInput());
}

void checkNumberRoundTrip(std::string_view raw) {
    double x = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), x);
    if (ec != std::errc() || !std::isfinite(x)) return;  // overflow is the decoder's error case
    FUZZ_CHECK(end == raw.data() + raw.size());
    std::string written = json::formatNumber(x);
    double back = 0;
    auto r = std::from_chars(written.data(), written.data() + written.size(), back);
    FUZZ_CHECK(r.ec == std::errc() && r.ptr == written.data() + written.size());
    FUZZ_CHECK(std::memcmp(&x, &back, sizeof x) == 0);  // bit for bit, -0 included
    FUZZ_CHECK(json::isWellFormed(written));
}

struct Record {
    double a = 1;
    bool b = false;
    std::string c = "c";
    double e = 2;

    std::vector<json::Field> fields() {
        return {json::Field::numberField("a", &a), json::Field::boolField("b", &b), json::Field::stringField("c", &c),
                json::Field::objectField("d", {json::Field::numberField("e", &e)})};
    }
    bool operator==(const Record& o) const {
        return std::memcmp(&a, &o.a, sizeof a) == 0 && b == o.b && c == o.c && std::memcmp(&e, &o.e, sizeof e) == 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const bool wellFormed = json::isWellFormed(in);

    json::Reader reader(in);
    json::Token t = json::Token::Error;
    // Every token consumes at least one byte, so this bound is never reached
    // by a reader that makes progress.
    for (std::size_t i = 0; i <= size + 1; ++i) {
        t = reader.next();
        if (t == json::Token::End || t == json::Token::Error) break;
        if (t == json::Token::String || t == json::Token::Key) checkStringRoundTrip(reader.raw());
        if (t == json::Token::Number) checkNumberRoundTrip(reader.raw());
    }
    FUZZ_CHECK(t == json::Token::End || t == json::Token::Error);
    if (t == json::Token::End) {
        FUZZ_CHECK(reader.atEndOfInput() == wellFormed);
    } else {
        FUZZ_CHECK(!wellFormed);
    }

    // Decoding the whole input succeeds only where decoding its first value
    // does, and then with the same result.
    Record whole, first;
    bool wholeOK = !json::decodeRecord(in, json::Extent::WholeInput, whole.fields());
    bool firstOK = !json::decodeRecord(in, json::Extent::FirstValue, first.fields());
    if (wholeOK) {
        FUZZ_CHECK(wellFormed);
        FUZZ_CHECK(firstOK && whole == first);
    }
    return 0;
}
