#include "base/console.h"

#include <cstdio>
#include <mutex>

// read() and write() on file descriptors; mingw-w64 has this header too.
#include <unistd.h>

namespace lq::console {
namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

Sink& sink() {
    static Sink s;
    return s;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;  // failed console writes are ignored
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string join(std::initializer_list<std::string_view> items) {
    std::string out;
    bool first = true;
    for (auto item : items) {
        if (!first) out += ' ';
        out.append(item);
        first = false;
    }
    return out;
}

void line(std::initializer_list<std::string_view> items) {
    std::string text = join(items);
    text += '\n';
    std::lock_guard<std::mutex> guard(lock());
    if (sink()) {
        sink()(text);
        return;
    }
    // Straight to the file descriptor: no stdio buffer to flush, also when
    // stdout is a pipe or a file.
    writeAll(1, text);
}

void errorLine(std::string_view text) {
    std::string out(text);
    out += '\n';
    std::lock_guard<std::mutex> guard(lock());
    writeAll(2, out);
}

void setSinkForTesting(Sink s) {
    std::lock_guard<std::mutex> guard(lock());
    sink() = std::move(s);
}

void waitForLine(const std::function<int()>& read) {
    for (;;) {
        int c = read();
        if (c < 0 || c == '\n') return;
        if (c == '\r' || c == ' ' || c == '\t') continue;
        return;  // any other character ends the wait; the rest stays unread
    }
}

void waitForLine() {
    waitForLine([] {
        unsigned char c;
        auto n = ::read(0, &c, 1);
        return n == 1 ? static_cast<int>(c) : -1;
    });
}

}  // namespace lq::console
