/*
 * Scans the table in order; the result points into the caller's table.
 */
#include "http/embedded.h"

namespace lq::http {

const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> table, std::string_view name) {
    for (const EmbeddedFile& f : table)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace lq::http
