#pragma once
// A small JSON reader of our own. Three uses, three rules: the signalling
// mailbox only checks that a body is one well-formed value; /marker/config
// decodes the first value of a body into a record; marker.json is decoded as
// a whole. Mainstream libraries differ from the rules we need (raw invalid
// UTF-8 and lone \u surrogates accepted, no BOM skipping, -0 kept, duplicate
// members applied in order), so the reader is written to them directly.
//
// The scanner keeps its own stack of open containers instead of recursing, so
// the deepest accepted nesting (10,000 levels) costs a few kilobytes of heap
// and no stack, also on small connection-thread stacks.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lq::json {

inline constexpr std::size_t kMaxDepth = 10000;

enum class Token {
    ObjectStart,
    ObjectEnd,
    ArrayStart,
    ArrayEnd,
    Key,  // an object member's name; the reader has already consumed the ':'
    String,
    Number,
    True,
    False,
    Null,
    End,  // the first value is complete
    Error,
};

// Pull reader over one JSON value. next() yields the tokens of the first value
// of the input in order, then End; a syntax error yields Error for good.
// Nothing after the first value is looked at (see atEndOfInput).
class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    Token next();

    // The raw text of the last Number, or of the last Key/String between its
    // quotes with the escapes still in place.
    std::string_view raw() const { return raw_; }
    // The last Key/String with its escapes decoded (see decodeString).
    std::string text() const;

    // After End: true when only white space follows the value.
    bool atEndOfInput();

    const std::string& error() const { return error_; }

private:
    enum class State : unsigned char { Value, ArrayFirst, ArrayNext, ObjectFirst, ObjectNext, Done, Failed };

    Token fail(std::string message);
    void skipSpace();
    Token value();
    Token afterValue(Token t);
    Token key();
    bool scanString();  // at the opening quote; sets raw_
    Token number();
    Token literal(std::string_view word, Token t);

    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<bool> stack_;  // true for an object
    State state_ = State::Value;
    std::string_view raw_;
    std::string error_;
};

// True when `input` is exactly one well-formed JSON value, with only JSON
// white space (SP, HT, LF, CR) around it.
bool isWellFormed(std::string_view input);

// Decodes the body of a JSON string literal (between the quotes): escapes are
// resolved, a valid surrogate pair becomes one code point, an unpaired
// surrogate and every byte that does not start a valid UTF-8 sequence become
// U+FFFD.
std::string decodeString(std::string_view raw);

// How a record field is filled. Number fields take any JSON number that fits
// a 64-bit float (underflow rounds towards zero, overflow is an error); Bool
// takes true/false; String a string; Object a nested record. A null leaves the
// field as it was.
struct Field {
    enum class Kind { Number, Bool, String, Object };
    std::string_view name;  // ASCII
    Kind kind;
    double* number = nullptr;
    bool* flag = nullptr;
    std::string* text = nullptr;
    std::vector<Field> members;  // for Object

    static Field numberField(std::string_view name, double* p) { return {name, Kind::Number, p, nullptr, nullptr, {}}; }
    static Field boolField(std::string_view name, bool* p) { return {name, Kind::Bool, nullptr, p, nullptr, {}}; }
    static Field stringField(std::string_view name, std::string* p) {
        return {name, Kind::String, nullptr, nullptr, p, {}};
    }
    static Field objectField(std::string_view name, std::vector<Field> m) {
        return {name, Kind::Object, nullptr, nullptr, nullptr, std::move(m)};
    }
};

enum class Extent {
    FirstValue,  // decode the first value; whatever follows it is ignored
    WholeInput,  // the value must be followed by nothing but white space
};

// Decodes a JSON object (or null, which changes nothing) into `fields`,
// member by member in document order. Member names are unescaped and matched
// exactly first, then under simple case folding (ASCII letters, and U+017F and
// U+212A for s and k); unknown members are skipped whatever they hold. A
// top-level value other than an object or null, a member of the wrong JSON
// type, an out-of-range number or a syntax error is an error; the targets may
// then hold a partial result, so decode into scratch values and keep them only
// on success.
Error decodeRecord(std::string_view input, Extent extent, const std::vector<Field>& fields);

}  // namespace lq::json
