#pragma once
// Places to wait for a client. A read that must wait for its client holds a
// thread while it waits; the LAN's clients, but the phone, share a fixed
// number of such places, so that a crowd trickling heads, bodies or
// handshakes holds a fixed number of threads (and of the buffers those
// reads fill), not one per connection. A connection whose read finds no
// place ends; what already arrived is read without one.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/log_limit.h"
#include "http/preferred_peer.h"
#include "http/socket.h"

namespace lq::http {

class WaitPlaces {
public:
    struct Limits {
        int total = 32;      // waiting reads from the LAN at once
        int perAddress = 8;  // of them from one address
    };
    WaitPlaces() : WaitPlaces(Limits{}) {}
    explicit WaitPlaces(Limits limits) : limits_(limits) {}

    // Takes a place for a read from `address`; false when none is free.
    bool enter(const std::string& address);
    void leave(const std::string& address);
    int waiting() const;

private:
    const Limits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, int> byAddress_;
    int total_ = 0;
    LineLimiter log_{{.perKey = std::chrono::minutes(1), .linesPerWindow = 1, .keys = 1}};
};

// How one connection's reads wait: at once when it is exempt (the PC, the
// phone, as it is known at the time of the wait), else only in a free place.
struct ReadGate {
    std::shared_ptr<WaitPlaces> places;  // null: exempt (the PC's, or tests')
    std::shared_ptr<const PreferredPeer> preferred;
    std::string peer;

    // Whether this connection's reads wait without a place (now).
    bool waitsFreely() const { return !places || (preferred && preferred->matches(peer)); }

    // As net::recvSome (or net::recvBy when `deadline` is set), but a read
    // that would have to wait does so only in a free place, and fails
    // (<0) without one.
    long recv(net::Handle s, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline = {}) const;
};

}  // namespace lq::http
