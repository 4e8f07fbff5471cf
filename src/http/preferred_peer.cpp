/*
 * Reduces peers to their address part before storing or comparing, so a client's connections match
 * whatever port each one comes from.
 */
#include "http/preferred_peer.h"

namespace lq::http {

std::string_view peerAddress(std::string_view peer) {
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return peer;
    // "[v6]:port" or "v4:port"; a bare IPv6 address has no brackets and
    // more than one colon.
    if (peer.front() == '[') return peer.substr(0, peer.rfind(']') + 1);
    if (peer.find(':') != colon) return peer;
    return peer.substr(0, colon);
}

void PreferredPeer::set(std::string_view peer) {
    const std::string_view address = peerAddress(peer);
    std::lock_guard lock(mu_);
    // Copied because the view points into the caller's bytes.
    if (address_ != address) address_.assign(address);
}

bool PreferredPeer::matches(std::string_view peer) const {
    const std::string_view address = peerAddress(peer);
    std::lock_guard lock(mu_);
    // Without the emptiness check, an empty `peer` would match while no address is set.
    return !address_.empty() && address_ == address;
}

std::string PreferredPeer::address() const {
    std::lock_guard lock(mu_);
    return address_;
}

}  // namespace lq::http
