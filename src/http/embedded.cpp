#include "http/embedded.h"

namespace lq::http {

const EmbeddedFile* findEmbedded(const EmbeddedFile* table, std::size_t count, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].name == name) return &table[i];
    return nullptr;
}

}  // namespace lq::http
