// Joining arguments into one Windows command line. Plain string work, so it
// is built and tested on every system.
#include "platform/process.h"

namespace lq::platform {
namespace {

void appendArgument(std::string& out, const std::string& arg) {
    // An empty argument would vanish from the line without its quotes.
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (!quote && arg.find_first_of("\"\\") == std::string::npos) {
        out += arg;
        return;
    }
    if (quote) out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // The backslashes right before a quote are doubled, and the
            // quote itself gets one more, so the reader sees them literally.
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    // Backslashes before the closing quote would otherwise escape it.
    if (quote) {
        out.append(backslashes, '\\');
        out += '"';
    }
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) out += ' ';
        appendArgument(out, argv[i]);
    }
    return out;
}

}  // namespace lq::platform
