/*
 * Counts the reads that are waiting for a client against a total and a per-address limit, and
 * wraps a socket read so that it waits only inside such a place. ReadGate::recv first takes what
 * already arrived, then brackets the blocking read with one enter and one leave for the same
 * address.
 */
#include "http/wait_places.h"

#include "http/connection.h"

namespace lq::http {

bool WaitPlaces::enter(const std::string& address) {
    {
        std::lock_guard lock(mu_);
        int& mine = byAddress_[address];
        if (total_ < limits_.total && mine < limits_.perAddress) {
            ++mine;
            ++total_;
            return true;
        }
        // The lookup above creates an entry at zero for a new address; dropping it keeps refused
        // addresses from filling the map.
        if (mine == 0) byAddress_.erase(address);
    }
    // mu_ is released by now, so writing the line does not hold up other threads that enter or
    // leave.
    const LineLimiter::Verdict v = log_.note("waits");
    if (v.print)
        logLine("ending slow connections: " + std::to_string(limits_.total) +
                " LAN connections already wait for their clients (" + address +
                (v.heldHere > 0 ? " and " + std::to_string(v.heldHere) + " more since the last line" : std::string()) +
                "); the phone and this PC are not affected");
    return false;
}

void WaitPlaces::leave(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    if (--it->second == 0) byAddress_.erase(it);
    --total_;
}

int WaitPlaces::waiting() const {
    std::lock_guard lock(mu_);
    return total_;
}

long ReadGate::recv(net::Handle s, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) const {
    const bool timed = deadline != std::chrono::steady_clock::time_point{};
    if (!places) return timed ? net::recvBy(s, buf, n, deadline) : net::recvSome(s, buf, n);
    const long now = net::recvNow(s, buf, n);
    if (now != net::kWouldBlock) return now;
    if (waitsFreely()) return timed ? net::recvBy(s, buf, n, deadline) : net::recvSome(s, buf, n);
    const std::string address(peerAddress(peer));
    if (!places->enter(address)) return -1;
    const long r = timed ? net::recvBy(s, buf, n, deadline) : net::recvSome(s, buf, n);
    places->leave(address);
    return r;
}

}  // namespace lq::http
