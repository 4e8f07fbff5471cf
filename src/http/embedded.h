#pragma once
// Files compiled into the program (cmake/embed.cmake makes the tables; each
// module that owns pages declares its own).
#include <span>
#include <string_view>

namespace lq::http {

// A file compiled into the program.
struct EmbeddedFile {
    std::string_view name;  // path inside its folder, e.g. "app.js"
    std::string_view data;
};

// Looks a file up in a table; null when absent.
const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> table, std::string_view name);

}  // namespace lq::http
