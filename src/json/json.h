#pragma once
// JSON values and the writer of the wire format: shortest round-trip numbers
// (exponent form below 1e-6 and from 1e21), "-0" kept, and <, >, &, U+2028,
// U+2029 escaped inside strings.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lq::json {

struct Value;
using Array = std::vector<Value>;
// Members are written in the order they are held. Map-like objects must be
// put in ascending byte order of their keys (see sortedObject).
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v;

    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(static_cast<std::int64_t>(i)) {}
    Value(long i) : v(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned long long i) : v(static_cast<std::int64_t>(i)) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}
};

// An object whose members are sorted by key in byte order (how map-like
// objects are written).
Object sortedObject(Object members);

// Length of the valid UTF-8 sequence at s[i], with its code point in `cp`;
// 0 when the byte there starts none (overlong forms, surrogates and values
// beyond U+10FFFF are not valid).
size_t utf8Decode(std::string_view s, size_t i, char32_t& cp);

// The number as the wire format writes it.
std::string formatNumber(double x);
// The string as a JSON string literal, quotes included.
std::string quote(std::string_view s);

// Compact text: no blanks.
std::string write(const Value& value);
// Two-space indented text with no trailing newline (the stored file form).
std::string writePretty(const Value& value);

}  // namespace lq::json
