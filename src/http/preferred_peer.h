#pragma once
// The client the connection caps keep places for: the phone. Whoever can
// tell it apart (the frame relay by its posts, later its pairing) names its
// address here; the servers read it for every new connection, so that a
// crowd of other clients on the LAN can fill every other place but never
// lock the phone out.
#include <mutex>
#include <string>
#include <string_view>

namespace lq::http {

// The address part of a peer ("ip:port", IPv6 as "[ip]:port"): "ip" or
// "[ip]".
std::string_view peerAddress(std::string_view peer);

class PreferredPeer {
public:
    // `peer` as "ip:port" or as a bare address; empty forgets it.
    void set(std::string_view peer);
    // Whether `peer` ("ip:port") is from the preferred address.
    bool matches(std::string_view peer) const;
    std::string address() const;

private:
    mutable std::mutex mu_;
    std::string address_;
};

}  // namespace lq::http
