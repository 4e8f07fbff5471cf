#pragma once
// TLS on an accepted connection: the first bytes decide between a handshake
// and the plain-HTTP refusal, a failed handshake is one line on standard
// error, and a good one is served as an HTTP connection.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/connection.h"
#include "http/router.h"
#include "http/socket.h"

namespace lq::http {

struct ReadGate;

// TLS settings of the app server: TLS 1.2 at least, one certificate chain and
// key from PEM files, no ALPN.
class TlsContext {
public:
    ~TlsContext();
    static Result<std::shared_ptr<TlsContext>> load(const std::string& certFile, const std::string& keyFile);
    void* native() const { return ctx_; }  // SSL_CTX*

private:
    void* ctx_ = nullptr;
};

// A TLS connection past its handshake, kept from one request to the next.
class TlsSession {
public:
    virtual ~TlsSession() = default;
    // Serves requests as serveRequests does.
    virtual void serve(const RouteTable& routes, const std::string& peer, const ConnectionLimits& limits,
                       ConnectionState& state) = 0;
    // Whether received bytes wait inside the TLS layer, which the socket no
    // longer shows as readable.
    virtual bool pending() = 0;
    // Frees the record buffers (some 34 KB) while the connection waits
    // without a thread; the next read or write takes them again. Busy
    // connections keep theirs rather than free and take them for every
    // request.
    virtual void releaseBuffers() = 0;
};

// Reads the first bytes of `s` and runs the handshake, which must be done
// by `deadline`. Null when the connection ends there (a failure is logged; a
// plain HTTP request gets its plain refusal). The session's reads wait as
// `gate` lets them; it must outlive the session.
std::unique_ptr<TlsSession> acceptTls(net::Handle s, const TlsContext& tls, const std::string& peer,
                                      std::chrono::steady_clock::time_point deadline, const ReadGate& gate);

}  // namespace lq::http
