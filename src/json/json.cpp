/*
 * Turns a Value tree into JSON text by appending to one string. writeValue visits the variant and
 * recurses through arrays and objects, leaving numbers to formatNumber, and strings and member
 * names to quote. write and writePretty differ only in the indent they pass, where 0 means
 * compact. quote relies on utf8Decode to find the bytes that start no valid sequence and must be
 * replaced.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lq::json {
namespace {

void writeValue(std::string& out, const Value& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// `depth` is the level of the value itself: its members go one level deeper and its closing
// bracket returns to `depth`. With indent 2 at depth 0, members follow two spaces and the bracket
// none. Empty containers return early, so they stay on one line in both forms.
void writeValue(std::string& out, const Value& v, int indent, int depth) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                out += formatNumber(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += quote(x);
            } else if constexpr (std::is_same_v<T, Array>) {
                if (x.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i) out += ',';
                    if (indent) newline(out, indent, depth + 1);
                    writeValue(out, x[i], indent, depth + 1);
                }
                if (indent) newline(out, indent, depth);
                out += ']';
            } else {
                if (x.empty()) {
                    out += "{}";
                    return;
                }
                out += '{';
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i) out += ',';
                    if (indent) newline(out, indent, depth + 1);
                    out += quote(x[i].first);
                    out += indent ? ": " : ":";
                    writeValue(out, x[i].second, indent, depth + 1);
                }
                if (indent) newline(out, indent, depth);
                out += '}';
            }
        },
        v.v);
}

}  // namespace

// `i` must be inside `s`. The lead byte gives the length and the top bits, each continuation byte
// six more: E2 82 AC goes 0x2, 0x82, 0x20AC. `cp` may hold a partial value when the result is 0.
size_t utf8Decode(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // C0 and C1 could only begin overlong forms, so they are refused here and two-byte sequences
    // need no range check below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 would give 0, and F4 90 80 80 would
    // give 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

Object sortedObject(Object members) {
    // Stable, so members with equal keys keep their order.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

std::string formatNumber(double x) {
    if (std::isnan(x) || std::isinf(x)) return "null";  // never produced: decoding refuses overflow
    // -0.0 compares equal to 0, so only the sign bit tells them apart.
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    double a = std::fabs(x);
    char buf[64];
    if (a < 1e-6 || a >= 1e21) {
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // to_chars writes e-07; the wire form is e-7 (positive exponents keep
        // their sign and two digits: e+21).
        size_t e = s.find('e');
        if (e != std::string::npos && s.compare(e, 3, "e-0") == 0) s.erase(e + 2, 1);
        return s;
    }
    // Plain form from the shortest digits: to_chars' fixed form would print
    // every digit of the binary value (1.2345678901234568e20 must read
    // 123456789012345680000, not ...83968).
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    size_t e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    std::string mantissa = sci.substr(0, e);
    bool neg = mantissa[0] == '-';
    if (neg) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out;
    // 1234.5 arrives as 1.2345e+03: the digits are 12345 and point is 4, which gives 1234.5.
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        // 0.00012 has digits 12 and point -3, so three zeros go in front of the digits.
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // 1200 has digits 12 and point 4, so two zeros are appended; with point equal to the digit
        // count none are.
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return neg ? "-" + out : out;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t cp;
        size_t n = utf8Decode(s, i, cp);
        // Skips one byte only, so that whatever follows a broken sequence is still read: E2 82 41
        // becomes two replacements and then A.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Legal inside JSON strings, but line terminators in older JavaScript, where they would
        // break a string literal.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string write(const Value& value) {
    std::string out;
    writeValue(out, value, 0, 0);
    return out;
}

std::string writePretty(const Value& value) {
    std::string out;
    writeValue(out, value, 2, 0);
    return out;
}

}  // namespace lq::json
