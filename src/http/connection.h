#pragma once
// One HTTP/1.1 connection over a byte stream: requests are read, dispatched
// through a route table and answered until the connection ends. The server
// runs it over TCP or TLS; tests and fuzzing run it over memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/preferred_peer.h"
#include "http/router.h"

namespace lq::http {

// What one client may hold of a server, so that a flood or a stalled peer
// cannot crowd out the phone and the PC viewer. Stalls are measured as time
// without progress, not as total time: a large file over a slow phone link
// still completes.
struct ConnectionLimits {
    // A read or write on a socket that makes no progress for this long ends
    // the connection; so does a connection idle this long between requests
    // (the pages reuse theirs every 45 ms to 1.2 s).
    int stallMs = 30000;
    // A request head from the LAN must be complete this long after its first
    // byte.
    int headMs = 10000;
    // Connections held at once from one address of the LAN, and from the LAN
    // in all. Beyond either, a new connection is closed at once without a
    // reply; the preferred peer (the phone) has places of its own beside
    // these, up to `perClient`.
    int perClient = 64;
    int perServer = 1024;
    // Connections held at once from the PC itself (loopback), counted apart
    // from the LAN's: its browsers, players and tools are the owner's, and no
    // flood from the LAN may take their places, nor they the phone's.
    int perLocal = 1024;
    // A TLS handshake must be done this long after the connection came.
    int handshakeMs = 10000;
    // A request body from the LAN must arrive whole this long after its
    // head (2 MiB, the largest the LAN may send, needs some 1.7 Mbit/s).
    int bodyMs = 10000;
    // A request head from the PC itself: its tools may be slow under load,
    // and they are the owner's.
    int localHeadMs = 30000;
    // Handlers that stream (a reply without an end) and so hold a thread
    // each, at most at once: they are given threads of their own within a
    // server's bound (see threadBound).
    int streams = 8;
    // The client whose connections have places of their own (null: none).
    std::shared_ptr<const PreferredPeer> preferred;
};

class Stream {
public:
    virtual ~Stream() = default;
    virtual long read(char* buf, std::size_t n) = 0;  // >0, 0 at end, <0 error
    // As read, but only what already arrived: kWouldBlock when nothing did
    // (and always, where the stream cannot tell).
    static constexpr long kWouldBlock = -2;
    virtual long readNow(char* buf, std::size_t n);
    virtual bool write(const char* buf, std::size_t n) = 0;
    // Writes `length` bytes of `file` from `offset`. The default reads large
    // pieces and writes them; a plain socket has the system copy them.
    virtual SendResult sendFile(const files::ReadOnlyFile& file, std::int64_t offset, std::int64_t length);
    virtual void closeWrite() = 0;
    // From now on a read that would wait past `until` fails instead; the
    // zero time point lifts the limit. Memory streams ignore it.
    virtual void readDeadline(std::chrono::steady_clock::time_point until);
    // Whether the peer has closed the connection, checked without waiting.
    virtual bool peerGone() = 0;
    // Ends our side after a reply that left request bytes unread: closing at
    // once could reset the connection before the client has read the reply,
    // so a socket waits a moment first.
    virtual void lingerClose();
};

// Serves requests from `stream` until it ends or a reply closes it. `peer` is
// the client's address ("ip:port", IPv6 as "[ip]:port").
void serveConnection(Stream& stream, const RouteTable& routes, const std::string& peer,
                     const ConnectionLimits& limits = {});

// What a connection carries from one call of serveRequests to the next.
struct ConnectionState {
    // Waits a short while for a request's first bytes, before each request;
    // false when none came. Unset: every wait happens in the stream's reads.
    std::function<bool()> awaitNext;
    // Where awaitNext says no, up to this many next requests are still
    // taken if their bytes already arrived (counted down): a client that
    // asks at once keeps being served without a wait, but no longer than
    // this before the others of its thread get their turn.
    int readsNow = 0;
    // Set on return when the connection went quiet before a request, with
    // nothing of it read: call again once it is readable.
    bool idle = false;
    // The last request was a POST (a stray CRLF may follow its body).
    bool afterPost = false;
};

// Serves requests from `stream` as serveConnection does, but returns with
// `state.idle` set where `state.awaitNext` says the client went quiet, so
// that the caller can wait for it without holding a thread.
void serveRequests(Stream& stream, const RouteTable& routes, const std::string& peer, const ConnectionLimits& limits,
                   ConnectionState& state);

// One line of the HTTP layer's own diagnostics on standard error, after the
// local time.
void logLine(const std::string& text);

}  // namespace lq::http
