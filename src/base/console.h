#pragma once
// The one console writer: every line is built whole, its items joined by one
// space, written with a single write and flushed, so lines from different
// threads never tear.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lq::console {

// Writes one line to standard output: the items joined by exactly one space,
// then "\n". A line with one empty item is a blank line.
void line(std::initializer_list<std::string_view> items);

// Joins items the way line() does, without the newline (exposed for tests).
std::string join(std::initializer_list<std::string_view> items);

// Writes one line to standard error, as given (a newline is appended).
void errorLine(std::string_view text);

// Tests capture console output here; an empty function restores stdout.
// The sink receives each full line including its "\n".
using Sink = std::function<void(std::string_view)>;
void setSinkForTesting(Sink sink);

// Reads standard input by the reading rule: ends at the first newline, the
// first character that is not a blank, tab or carriage return, end of input,
// or a read error. `read` returns the next character or -1 at the end.
void waitForLine(const std::function<int()>& read);
void waitForLine();  // on the process's standard input

}  // namespace lq::console
