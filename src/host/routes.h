#pragma once
// The two route tables over the shared state.
#include <filesystem>
#include <memory>
#include <string>

#include "base/long_polls.h"
#include "base/ports.h"
#include "certs/certs.h"
#include "http/preferred_peer.h"
#include "certs/pairing.h"
#include "http/router.h"
#include "marker/marker_store.h"
#include "relay/frame_relay.h"
#include "relay/signal_mailbox.h"
#include "vision/vision_cache.h"

namespace lq::host {

// Everything the handlers share. Built once by main; the plain values are
// fixed before the servers start and only read afterwards.
struct AppState {
    explicit AppState(const std::filesystem::path& dataFolder) : marker(dataFolder / "marker"), vision(dataFolder) {}

    relay::FrameSlot frames;
    relay::SignalMailbox signals;
    marker::MarkerStore marker;
    vision::VisionCache vision;
    certs::Pairing pairing;
    std::string lanIP;
    std::string caDer;  // the CA certificate's DER bytes
    // The phone, as far as its requests tell: the address that last posted
    // a frame that was taken. The servers keep connection places for it.
    std::shared_ptr<http::PreferredPeer> phone = std::make_shared<http::PreferredPeer>();
    bool newCA = false;  // a new CA replaced the one the phone trusted
    // The long polls of both servers (marker state, next frame), capped together.
    LongPolls polls;
};

// Any method: 200 "OK".
void healthHandler(http::Request& req, http::Response& res);

// Plain HTTP, port 8765: the PC's pages; the LAN reaches only the setup page
// and the trust profile.
http::RouteTable setupRoutes(AppState& state);
// HTTPS, port 8766: the phone's server. The LAN reaches the capture page's
// files, the detector files and the health check; what the phone sends and
// reads takes a paired phone; marker changes are the PC's. Its own origins
// include state.lanIP, so set that first.
http::RouteTable appRoutes(AppState& state);

}  // namespace lq::host
