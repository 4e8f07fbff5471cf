#pragma once
#include <cstddef>
#include <string_view>

namespace lq::http {

// A file compiled into the program.
struct EmbeddedFile {
    std::string_view name;  // path inside its folder, e.g. "app.js"
    std::string_view data;
};

}  // namespace lq::http

// Tables generated at build time (cmake/embed.cmake).
extern const lq::http::EmbeddedFile lq_static_files[];
extern const std::size_t lq_static_files_count;
extern const lq::http::EmbeddedFile lq_viewer_files[];
extern const std::size_t lq_viewer_files_count;
extern const lq::http::EmbeddedFile lq_certs_files[];
extern const std::size_t lq_certs_files_count;

namespace lq::http {
// Looks a file up in a generated table; null when absent.
const EmbeddedFile* findEmbedded(const EmbeddedFile* table, std::size_t count, std::string_view name);
}  // namespace lq::http
