#include "http/log_limit.h"

namespace lq::http {

LineLimiter::Verdict LineLimiter::note(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    Verdict v;
    if (now - windowStart_ >= options_.perKey || printed_ == 0) {
        windowStart_ = now;
        printed_ = 0;
    }
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        if (keys_.size() >= options_.keys) {
            // Forget the keys whose minute is over (what they held back is
            // told as others'); a new key beyond that is only counted.
            for (auto k = keys_.begin(); k != keys_.end();) {
                if (now - k->second.last >= options_.perKey) {
                    heldAll_ += k->second.held;
                    k = keys_.erase(k);
                } else {
                    ++k;
                }
            }
        }
        if (keys_.size() >= options_.keys) {
            ++heldAll_;
            return v;
        }
        it = keys_.emplace(key, Entry{now, 0, true}).first;
    }
    Entry& e = it->second;
    if ((!e.fresh && now - e.last < options_.perKey) || printed_ >= options_.linesPerWindow) {
        ++e.held;
        return v;
    }
    v.print = true;
    v.heldHere = e.held;
    v.heldElsewhere = heldAll_;
    heldAll_ = 0;
    e.held = 0;
    e.last = now;
    e.fresh = false;
    ++printed_;
    return v;
}

}  // namespace lq::http
