/*
 * Decides whether a new connection gets a place and returns that place as a shared_ptr whose
 * deleter gives it back. The peer is classed once as local, preferred or LAN, and that class picks
 * the counters that are checked, raised and later lowered. Counting runs under mu_; a refusal is
 * tallied under logMu_ after mu_ is released, so console output does not hold up admissions.
 */
#include "http/connection_count.h"

#include "http/access.h"
#include "http/preferred_peer.h"

namespace lq::http {

std::shared_ptr<void> ConnectionCount::admit(const std::string& peer) {
    std::string address(peerAddress(peer));
    const Kind kind = isLoopbackPeer(peer)                                    ? Local
                      : limits_.preferred && limits_.preferred->matches(peer) ? Preferred
                                                                              : Lan;
    std::unique_lock lock(mu_);
    int& mine = kind == Local ? local_ : byAddress_[address];
    // The preferred peer skips the lan_ test: with the default limits and lan_ at 1024, its 64th
    // connection still gets in, while a LAN address with none is refused.
    const bool full = kind == Local       ? mine >= limits_.perLocal
                      : kind == Preferred ? mine >= limits_.perClient
                                          : mine >= limits_.perClient || lan_ >= limits_.perServer;
    if (full) {
        // The lookup above created a zero entry; dropping it keeps refused addresses from growing
        // the map.
        if (kind != Local && mine == 0) byAddress_.erase(address);
        lock.unlock();
        if (kind != Local) refused(address, kind == Preferred);
        return nullptr;
    }
    ++mine;
    if (kind == Lan) ++lan_;
    // The place keeps the count alive, whatever outlives what.
    // (It points at the count only so that it tests true; nothing is deleted.)
    return std::shared_ptr<void>(this, [self = shared_from_this(), address, kind](void*) {
        std::lock_guard lock(self->mu_);
        if (kind == Local) {
            --self->local_;
            return;
        }
        if (--self->byAddress_[address] == 0) self->byAddress_.erase(address);
        if (kind == Lan) --self->lan_;
    });
}

void ConnectionCount::refused(const std::string& address, bool preferred) {
    std::lock_guard lock(logMu_);
    if (refusedFrom_.size() < kNamed) refusedFrom_.insert(address);
    else if (!refusedFrom_.count(address)) ++refusedUnnamed_;
    ++refusedCount_;
    const auto now = std::chrono::steady_clock::now();
    // Refusals within the minute stay tallied until a later refusal prints them.
    if (loggedOnce_ && now - loggedAt_ < std::chrono::minutes(1)) return;
    std::string from;
    for (const auto& a : refusedFrom_) from += (from.empty() ? "" : ", ") + a;
    if (refusedUnnamed_ > 0) from += " and " + std::to_string(refusedUnnamed_) + " more";
    logLine("refusing new connections over the limits (" + std::to_string(limits_.perClient) + " per address, " +
            std::to_string(limits_.perServer) + " from the LAN): " + std::to_string(refusedCount_) +
            (refusedCount_ == 1 ? " connection" : " connections") + " from " + from +
            (preferred ? " (the phone's own " + std::to_string(limits_.perClient) + " are in use)"
                       : "; the phone's places are kept"));
    loggedOnce_ = true;
    loggedAt_ = now;
    refusedFrom_.clear();
    refusedUnnamed_ = 0;
    refusedCount_ = 0;
}

}  // namespace lq::http
