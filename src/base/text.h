#pragma once
// Small ASCII text helpers shared by the subsystems.
#include <string>
#include <string_view>

namespace lq::text {

// `s` without any of `chars` at its ends (blanks and tabs unless told).
std::string_view trim(std::string_view s, std::string_view chars = " \t");
// `s` without any of `chars` at its end.
std::string_view trimRight(std::string_view s, std::string_view chars = " \t");

// ASCII letters in lower case; every other byte as it is.
std::string lowerASCII(std::string_view s);

// Whether `s` starts with `prefix`, ASCII letters compared without case.
bool startsWithNoCase(std::string_view s, std::string_view prefix);
// Whether `a` and `b` are equal, ASCII letters compared without case.
bool equalsNoCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int hexValue(char c);

// `bytes` in standard Base64 with padding (RFC 4648, section 4).
std::string base64(std::string_view bytes);

}  // namespace lq::text
