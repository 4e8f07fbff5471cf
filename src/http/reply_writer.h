#pragma once
// One reply onto a connection: its head, then its body of whichever kind
// (bytes in the Response, a sized body produced while it is sent, or a
// live stream).
#include <string>

#include "http/connection.h"

namespace lq::http {

// The reply bytes up to the body: status line, the headers the handler set
// (sorted), then the automatic ones. A streamed body has no length to
// announce.
std::string renderHead(const Request& req, const Response& res, bool head, bool streamed,
                       const std::string& connection);

// Whether a reply of this status carries a body (not 1xx, 204 or 304).
bool bodyAllowedFor(int status);

// Writes the reply; `head`, and a status without a body, leave the body out,
// and `streamed` runs the live-stream writer after the head. False when the
// connection must end now: the client is gone, or a sized body could not be
// sent whole (its source failed, which is logged, or it came to another
// length than announced).
bool writeReply(Stream& stream, const Request& req, const Response& res, bool head, bool streamed,
                const std::string& connection);

}  // namespace lq::http
