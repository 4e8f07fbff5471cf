#pragma once
// TLS on an accepted connection: the first bytes decide between a handshake
// and the plain-HTTP refusal, a failed handshake is one line on standard
// error, and a good one is served as an HTTP connection.
#include <string>

#include "http/connection.h"
#include "http/router.h"
#include "http/socket.h"

namespace lq::http {

class TlsContext;

void serveTls(net::Handle s, const TlsContext& tls, const RouteTable& routes, const std::string& peer,
              const ConnectionLimits& limits);

}  // namespace lq::http
