#pragma once
// Who may reach a route: the PC itself, a device the server has paired, or
// any device on the LAN. Each route carries its rule as data in its route
// table; the router applies it, with the table's own origins and pairing
// check, before the handler runs.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace lq::http {

enum class Reach : unsigned char {
    PC,      // a loopback peer that names this PC in its Host header
    Paired,  // the PC, or a peer that the table's pairing check admits
    LAN,     // any peer
};

// One route's rule, split by what a request does: GET and HEAD read, every
// other method may change state. The default is the PC alone, so a route
// that nobody marked stays closed to the LAN.
struct Access {
    Reach read = Reach::PC;
    Reach change = Reach::PC;
};

inline constexpr Access kPCOnly{};
inline constexpr Access kOpen{Reach::LAN, Reach::LAN};
inline constexpr Access kOpenReads{Reach::LAN, Reach::PC};
inline constexpr Access kPaired{Reach::Paired, Reach::Paired};
inline constexpr Access kPairedReads{Reach::Paired, Reach::PC};

// Whether a request comes from a device the server has paired (the server's
// owner decides how); an empty check admits nobody.
using PairedCheck = std::function<bool(const Request&)>;

inline constexpr std::string_view kCrossSiteMessage = "cross-site request refused";

// What a 403 says when the rule keeps a route to the PC or to paired devices.
// The server's owner words these (where its PC pages are, how a device
// pairs); the defaults name neither.
struct Refusals {
    std::string pcOnly = "this page is only available on this PC";
    std::string notPaired = "this device is not paired";
};
inline const Refusals kDefaultRefusals{};

// GET and HEAD; everything else counts as a change.
bool isReadMethod(std::string_view method);

// A peer ("ip:port", IPv6 as "[ip]:port") on 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.0.0.0/8 address.
bool isLoopbackPeer(std::string_view remoteAddr);

// A Host value (host, optionally ":port") that names a loopback address or
// "localhost" (letter case ignored). Anything else, an empty value included,
// could be a name the attacker controls (DNS rebinding).
bool isLoopbackHost(std::string_view host);

// The address part of a peer ("ip:port" or "[ip]:port" -> "ip").
std::string_view peerHost(std::string_view remoteAddr);

// A request the PC's own browser or tools made: a loopback peer, a Host
// header naming this PC and, for an absolute-form target, an authority
// naming this PC too.
bool fromThisPC(const Request& req);

// A request that the browser says another site's page made: Sec-Fetch-Site
// "cross-site", or an Origin or a Referer (when sent) outside `ownOrigins`.
// Players and tools send none of these and pass.
bool crossSite(const Request& req, const std::vector<std::string>& ownOrigins);

// Applies `rule`, the server's own origins and its pairing check to `req`.
// On refusal writes the 403 text reply (worded by `refusals`) and returns
// false. The checks, in
// order:
//   1. a request the rule keeps to the PC must come from this PC (fromThisPC)
//      and not from another site's page (crossSite);
//   2. a request the rule keeps to paired devices passes `paired`, or else
//      is held to step 1;
//   3. a request that may change state and carries Origin headers must come
//      from one of `ownOrigins` (exact match; "null" never matches).
bool allowRequest(const Access& rule, const std::vector<std::string>& ownOrigins, const Request& req, Response& res,
                  const PairedCheck& paired = {}, const Refusals& refusals = kDefaultRefusals);

}  // namespace lq::http
