/*
 * Reads JSON as a stream of tokens, and either checks it or decodes it into a record. Reader::next
 * dispatches on state_; the scanning methods advance pos_, and afterValue picks the next state
 * from the top of stack_. decodeRecord pulls tokens through decodeMembers and decodeField, which
 * follow the Field tree, while skipValue passes over members that match no field. raw_ is a view
 * into the input, so the input must outlive the Reader, and raw() or text() must be read before a
 * later token replaces it.
 */
#include "json/json_read.h"

#include "base/text.h"
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lq::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at s[i..i+4), or -1.
long hex4(std::string_view s, size_t i) {
    // Also catches an escape cut off by the end of the text.
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = text::hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// `cp` must be a code point up to 0x10FFFF and no surrogate, which the caller sees to. U+20AC
// falls in the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// from_chars reports both overflow and underflow to zero as out of range.
// Only overflow is an error; tell them apart by the decimal exponent of the
// leading significant digit (underflow needs about -324, overflow +308).
bool overflows(std::string_view lit) {
    // Adds the place of the leading digit to the written exponent. 1e400 gives 0 + 400, an
    // overflow; 0.001e-400 gives -3 - 400, an underflow.
    size_t i = 0;
    if (i < lit.size() && lit[i] == '-') ++i;
    long long lead = 0;  // decimal exponent of the first non-zero digit, before the literal's exponent
    bool found = false;
    long long intDigits = 0;
    for (; i < lit.size() && isDigit(lit[i]); ++i) {
        if (!found && lit[i] != '0') found = true;
        if (found) ++intDigits;
    }
    if (found) {
        lead = intDigits - 1;
    } else if (i < lit.size() && lit[i] == '.') {
        long long zeros = 0;
        for (++i; i < lit.size() && lit[i] == '0'; ++i) ++zeros;
        lead = -(zeros + 1);
    }
    while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
    long long exp = 0;
    if (i < lit.size()) {
        ++i;
        bool neg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
        for (; i < lit.size(); ++i) {
            // Stops taking digits once the value reaches 1000000000, so an exponent of any length
            // stays within long long and still has the right sign and a decisive size.
            if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // Zero is enough as the dividing line, because literals that are out of range lie hundreds of
    // powers of ten to either side of it.
    return lead + exp >= 0;
}

bool parseNumber(std::string_view lit, double& out) {
    double v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // The whole literal must be consumed, not just a number at its front.
    if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
        out = v;
        return true;
    }
    if (r.ec == std::errc::result_out_of_range && !overflows(lit)) {
        // from_chars leaves `v` untouched when out of range, so the zero is set here, with the
        // literal's sign: -1e-400 becomes -0.
        out = (!lit.empty() && lit[0] == '-') ? -0.0 : 0.0;
        return true;
    }
    return false;
}

const char* tokenName(Token t) {
    switch (t) {
        case Token::ObjectStart: return "object";
        case Token::ArrayStart: return "array";
        case Token::String: return "string";
        case Token::Number: return "number";
        case Token::True:
        case Token::False: return "bool";
        case Token::Null: return "null";
        default: return "token";
    }
}

// Simple case folding as far as it can make a name equal to an ASCII field
// name: ASCII letters, U+017F (long s) for s and U+212A (Kelvin sign) for k.
char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x17F) return 's';
    if (c == 0x212A) return 'k';
    return c;
}

// The two indexes move at different speeds: a long s takes two bytes of `key` but matches one byte
// of the ASCII `field`. Both must be used up at the end, so a mere prefix does not match.
bool foldEquals(std::string_view key, std::string_view field) {
    size_t i = 0, j = 0;
    while (i < key.size() && j < field.size()) {
        char32_t cp;
        size_t n = utf8Decode(key, i, cp);
        if (n == 0) return false;
        if (fold(cp) != fold(static_cast<unsigned char>(field[j]))) return false;
        i += n;
        ++j;
    }
    return i == key.size() && j == field.size();
}

// Two passes, so that an exact name wins over an earlier field that matches only by folding. With
// fields "ID" and "id", the key "id" finds the second.
const Field* findField(const std::vector<Field>& fields, std::string_view key) {
    for (const auto& f : fields)
        if (f.name == key) return &f;
    for (const auto& f : fields)
        if (foldEquals(key, f.name)) return &f;
    return nullptr;
}

Error syntaxError(const Reader& r) { return Error(r.error()); }

// Skips the value whose first token is `t`.
Error skipValue(Reader& r, Token t) {
    if (t == Token::Error) return syntaxError(r);
    // A scalar is complete in its one token, so there is nothing more to pull.
    if (t != Token::ObjectStart && t != Token::ArrayStart) return Error();
    // Counting instead of recursing keeps the stack flat at any accepted depth. One counter serves
    // both bracket kinds because the reader has already matched them. For [1,{"a":2}] it goes 1,
    // 2, 1, 0.
    size_t depth = 1;
    while (depth > 0) {
        t = r.next();
        if (t == Token::Error) return syntaxError(r);
        if (t == Token::ObjectStart || t == Token::ArrayStart) ++depth;
        if (t == Token::ObjectEnd || t == Token::ArrayEnd) --depth;
    }
    return Error();
}

Error decodeMembers(Reader& r, const std::vector<Field>& fields);

Error decodeField(Reader& r, const Field& f) {
    Token t = r.next();
    if (t == Token::Error) return syntaxError(r);
    // Comes before the switch, so null is accepted for every kind, nested records included.
    if (t == Token::Null) return Error();
    auto mismatch = [&] {
        return Error("cannot decode a JSON " + std::string(tokenName(t)) + " into \"" + std::string(f.name) + "\"");
    };
    switch (f.kind) {
        case Field::Kind::Number:
            if (t != Token::Number) return mismatch();
            if (!parseNumber(r.raw(), *f.number))
                return Error("number " + std::string(r.raw()) + " is out of range for \"" + std::string(f.name) + "\"");
            return Error();
        case Field::Kind::Bool:
            if (t != Token::True && t != Token::False) return mismatch();
            *f.flag = t == Token::True;
            return Error();
        case Field::Kind::String:
            if (t != Token::String) return mismatch();
            *f.text = r.text();
            return Error();
        case Field::Kind::Object:
            if (t != Token::ObjectStart) return mismatch();
            // The recursion is bounded by the nesting of the Field tree, not by the input, since
            // unknown members go to skipValue.
            return decodeMembers(r, f.members);
    }
    return mismatch();
}

// After an ObjectStart: applies the members up to the matching ObjectEnd.
Error decodeMembers(Reader& r, const std::vector<Field>& fields) {
    for (;;) {
        Token t = r.next();
        if (t == Token::ObjectEnd) return Error();
        // Inside an object the reader yields a key, the end or an error at this point, so anything
        // else here is a syntax error with its message set.
        if (t != Token::Key) return syntaxError(r);
        const Field* f = findField(fields, r.text());
        // Repeated names are simply applied again: the last non-null scalar wins, and repeated
        // objects merge into the same targets.
        Error err = f ? decodeField(r, *f) : skipValue(r, r.next());
        if (err) return err;
    }
}

}  // namespace

Token Reader::fail(std::string message) {
    // The Failed state makes each later next() return Error, so the first message and its offset
    // are kept.
    state_ = State::Failed;
    error_ = std::move(message) + " at offset " + std::to_string(pos_);
    return Token::Error;
}

void Reader::skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

Token Reader::next() {
    // Returns before skipSpace, so what follows the value stays unread until atEndOfInput is
    // called.
    if (state_ == State::Done) return Token::End;
    if (state_ == State::Failed) return Token::Error;
    skipSpace();
    const bool eof = pos_ >= in_.size();
    // A NUL byte in the input looks the same as the end here, which is why the branches test eof
    // as well.
    const char c = eof ? '\0' : in_[pos_];
    switch (state_) {
        case State::Value: return value();
        case State::ArrayFirst:
        case State::ArrayNext:
            if (!eof && c == ']') {
                ++pos_;
                // Popped before afterValue, which must see the enclosing container on top, or an
                // empty stack when this was the outermost one.
                stack_.pop_back();
                return afterValue(Token::ArrayEnd);
            }
            // The first element needs no comma. After a comma value() is called directly rather
            // than going back through the bracket test, so [1,] fails at the bracket.
            if (state_ == State::ArrayFirst) return value();
            if (eof) return fail("unexpected end of JSON input");
            if (c != ',') return fail("expected ',' or ']'");
            ++pos_;
            skipSpace();
            return value();
        case State::ObjectFirst:
        case State::ObjectNext:
            if (!eof && c == '}') {
                ++pos_;
                stack_.pop_back();
                return afterValue(Token::ObjectEnd);
            }
            // Works as for arrays: an empty object may close at once, but after a comma key()
            // insists on a name, so {"a":1,} is refused.
            if (state_ == State::ObjectFirst) return key();
            if (eof) return fail("unexpected end of JSON input");
            if (c != ',') return fail("expected ',' or '}'");
            ++pos_;
            skipSpace();
            return key();
        default: return fail("internal reader state");
    }
}

Token Reader::value() {
    if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
    switch (in_[pos_]) {
        case '{':
        case '[': {
            // Tested before the push, so kMaxDepth containers may be open at once and the next one
            // fails.
            if (stack_.size() >= kMaxDepth) return fail("exceeded max nesting depth");
            bool object = in_[pos_] == '{';
            ++pos_;
            stack_.push_back(object);
            state_ = object ? State::ObjectFirst : State::ArrayFirst;
            return object ? Token::ObjectStart : Token::ArrayStart;
        }
        case '"':
            if (!scanString()) return Token::Error;
            return afterValue(Token::String);
        case 't': return literal("true", Token::True);
        case 'f': return literal("false", Token::False);
        case 'n': return literal("null", Token::Null);
        default:
            if (in_[pos_] == '-' || isDigit(in_[pos_])) return number();
            return fail("invalid character looking for the beginning of a value");
    }
}

// Called after each complete value, containers included. An empty stack means the top-level value
// is done; otherwise the enclosing container expects a comma or its closing bracket.
Token Reader::afterValue(Token t) {
    if (stack_.empty()) state_ = State::Done;
    else state_ = stack_.back() ? State::ObjectNext : State::ArrayNext;
    return t;
}

Token Reader::key() {
    if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
    if (in_[pos_] != '"') return fail("expected a member name");
    if (!scanString()) return Token::Error;
    skipSpace();
    if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
    if (in_[pos_] != ':') return fail("expected ':' after a member name");
    ++pos_;
    // The member's value comes with the following next(), which also skips the blanks after the
    // colon.
    state_ = State::Value;
    return Token::Key;
}

// Checks the escapes but does not decode them; text() does that on demand. Bytes from 0x80 up pass
// unchecked here, and invalid UTF-8 is replaced only when decoding.
bool Reader::scanString() {
    size_t start = ++pos_;
    for (;;) {
        if (pos_ >= in_.size()) {
            fail("unexpected end of JSON input");
            return false;
        }
        auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"') break;
        if (c < 0x20) {
            fail("control character in string");
            return false;
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }
        if (pos_ + 1 >= in_.size()) {
            // Moves past the lone backslash so that the reported offset is the end of the input.
            ++pos_;
            fail("unexpected end of JSON input");
            return false;
        }
        char e = in_[pos_ + 1];
        if (e == 'u') {
            // Only the four digits are checked. Whether surrogates pair up is left to
            // decodeString, so a lone one is no syntax error.
            if (hex4(in_, pos_ + 2) < 0) {
                fail("invalid \\u escape");
                return false;
            }
            pos_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            pos_ += 2;
        } else {
            fail("invalid escape in string");
            return false;
        }
    }
    // pos_ stands on the closing quote here, so raw_ leaves it out; the step after it moves past
    // the quote.
    raw_ = in_.substr(start, pos_ - start);
    ++pos_;
    return true;
}

Token Reader::number() {
    size_t start = pos_;
    // Yields NUL past the end, which fails each test below, so a number may end with the input.
    auto at = [&](size_t i) { return i < in_.size() ? in_[i] : '\0'; };
    if (at(pos_) == '-') ++pos_;
    // A leading zero stands alone. For 01 the number is 0 and the 1 is left over, to be refused as
    // a missing comma inside a container or by atEndOfInput after the top-level value.
    if (at(pos_) == '0') {
        ++pos_;
    } else if (isDigit(at(pos_))) {
        while (isDigit(at(pos_))) ++pos_;
    } else {
        return fail("invalid number");
    }
    if (at(pos_) == '.') {
        ++pos_;
        if (!isDigit(at(pos_))) return fail("invalid number");
        while (isDigit(at(pos_))) ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        ++pos_;
        if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
        if (!isDigit(at(pos_))) return fail("invalid number");
        while (isDigit(at(pos_))) ++pos_;
    }
    raw_ = in_.substr(start, pos_ - start);
    return afterValue(Token::Number);
}

Token Reader::literal(std::string_view word, Token t) {
    // substr is cut short at the end of the input, so a truncated word compares unequal. Letters
    // after a full word, as in truex, are left for the next step to judge.
    if (in_.substr(pos_, word.size()) != word) return fail("invalid literal");
    raw_ = in_.substr(pos_, word.size());
    pos_ += word.size();
    return afterValue(t);
}

std::string Reader::text() const { return decodeString(raw_); }

bool Reader::atEndOfInput() {
    skipSpace();
    return pos_ == in_.size();
}

bool isWellFormed(std::string_view input) {
    Reader r(input);
    for (;;) {
        Token t = r.next();
        if (t == Token::Error) return false;
        // End alone proves only that the first value is complete; trailing text still has to be
        // ruled out.
        if (t == Token::End) return r.atEndOfInput();
    }
}

std::string decodeString(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': break;
                default: out += e; break;  // " \ /
            }
            if (e != 'u') {
                i += 2;
                continue;
            }
            long cp = hex4(s, i + 2);
            if (cp < 0) {  // not produced by the scanner; keep the text as is
                out += '\\';
                ++i;
                continue;
            }
            i += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                long lo = hex4(s, i + 2);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    appendUTF8(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (lo - 0xDC00));
                    i += 6;
                    continue;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
            appendUTF8(out, static_cast<char32_t>(cp));
            continue;
        }
        char32_t cp;
        size_t n = utf8Decode(s, i, cp);
        if (n == 0) {
            appendUTF8(out, kReplacement);
            // One byte at a time, so a valid sequence right after a bad byte is kept.
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

Error decodeRecord(std::string_view input, Extent extent, const std::vector<Field>& fields) {
    Reader r(input);
    Token t = r.next();
    Error err;
    if (t == Token::Error) return syntaxError(r);
    if (t == Token::ObjectStart) {
        err = decodeMembers(r, fields);
    } else if (t != Token::Null) {
        // Still a syntax error first when the value is broken.
        if (Error skip = skipValue(r, t)) return skip;
        // `t` is still the first token here, so the message names the outer value and not
        // something inside it.
        return Error("cannot decode a JSON " + std::string(tokenName(t)) + " into an object");
    }
    if (err) return err;
    if (extent == Extent::WholeInput) {
        // next() must report End before atEndOfInput means anything. With FirstValue this is
        // skipped, and {"a":1}xyz is accepted.
        if (r.next() != Token::End || !r.atEndOfInput()) return Error("invalid character after top-level value");
    }
    return Error();
}

}  // namespace lq::json
