#pragma once
// The program's two fixed ports. The phone's trust profile, the firewall
// rules and the addresses printed at start all name them.
namespace lq {

inline constexpr int kSetupPort = 8765;  // the setup server, plain HTTP
inline constexpr int kAppPort = 8766;    // the app server, HTTPS

}  // namespace lq
