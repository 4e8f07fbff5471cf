/*
 * Counts waiting requests in one shared atomic and hands out tokens that give their place back
 * when destroyed.
 */
#include "base/long_polls.h"

namespace lq {

namespace {

struct Place {
    std::shared_ptr<std::atomic<int>> count;  // set once the place is taken
    ~Place() {
        if (count) --*count;
    }
};

}  // namespace

std::shared_ptr<void> LongPolls::enter() {
    auto place = std::make_shared<Place>();
    int n = count_->load();
    // A failed exchange reloads n, so the limit is checked afresh on each try.
    do {
        if (n >= limit_) return nullptr;
    } while (!count_->compare_exchange_weak(n, n + 1));
    place->count = count_;
    return place;
}

std::optional<std::uint64_t> LongPolls::after(std::string_view value) {
    // Nineteen digits stay below 10^19, which fits in 64 unsigned bits.
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace lq
