#include "http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/access.h"
#include "http/connection.h"
#include "http/log_limit.h"
#include "http/preferred_peer.h"
#include "http/server.h"
#include "http/wait_places.h"
#include "platform/errno_text.h"

namespace lq::http {
namespace {

// The socket a connection's BIO reads through, after the bytes that were
// read to tell TLS from plain HTTP.
struct PrefixedSocket {
    net::Handle s;
    const ReadGate* gate;  // how reads that must wait do so
    std::string prefix;
    std::size_t pos = 0;
    bool dontWait = false;  // reads take only what already arrived
    // Reads that would wait past this fail (the zero time: no limit), and
    // say so here.
    std::chrono::steady_clock::time_point deadline{};
    bool timedOut = false;
};

// The connection once the handshake is done.
class TlsStream : public Stream {
public:
    TlsStream(SSL* ssl, PrefixedSocket& socket) : ssl_(ssl), socket_(socket) {}
    long read(char* buf, std::size_t n) override { return readRecords(buf, n); }
    // A record cut short stays with OpenSSL, which goes on with it at the
    // next read.
    long readNow(char* buf, std::size_t n) override {
        socket_.dontWait = true;
        const long r = readRecords(buf, n);
        socket_.dontWait = false;
        return r;
    }
    bool write(const char* buf, std::size_t n) override {
        while (n > 0) {
            size_t done = 0;
            if (SSL_write_ex(ssl_, buf, n, &done) != 1) {
                ERR_clear_error();
                return false;
            }
            buf += done;
            n -= done;
        }
        return true;
    }
    void readDeadline(std::chrono::steady_clock::time_point until) override { socket_.deadline = until; }
    void closeWrite() override {
        SSL_shutdown(ssl_);
        ERR_clear_error();
        net::shutdownWrite(socket_.s);
    }
    // A TLS peer's close alert comes before its close and stays unread here,
    // so only a failed write tells that it left.
    bool peerGone() override { return net::peerClosed(socket_.s); }

private:
    // WANT_READ comes only from a read that may not wait.
    long readRecords(char* buf, std::size_t n) {
        size_t got = 0;
        int r = SSL_read_ex(ssl_, buf, n, &got);
        if (r == 1) return static_cast<long>(got);
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) return kWouldBlock;
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    SSL* ssl_;
    PrefixedSocket& socket_;
};

// ---------------------------------------------------------------------------
// TLS.

int prefixedRead(BIO* b, char* out, size_t n, size_t* got) {
    auto* p = static_cast<PrefixedSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (p->pos < p->prefix.size()) {
        size_t k = std::min(n, p->prefix.size() - p->pos);
        std::copy_n(p->prefix.data() + p->pos, k, out);
        p->pos += k;
        *got = k;
        return 1;
    }
    long r;
    if (p->dontWait) {
        r = net::recvNow(p->s, out, n);
    } else {
        r = p->gate->recv(p->s, out, n, p->deadline);
        if (r < 0 && p->deadline != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() >= p->deadline)
            p->timedOut = true;
    }
    if (r == net::kWouldBlock) {
        BIO_set_retry_read(b);
        *got = 0;
        return 0;
    }
    if (r <= 0) {
        *got = 0;
        return 0;
    }
    *got = static_cast<size_t>(r);
    return 1;
}

int prefixedWrite(BIO* b, const char* in, size_t n, size_t* done) {
    auto* p = static_cast<PrefixedSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!net::sendAll(p->s, in, n)) return 0;
    *done = n;
    return 1;
}

long prefixedCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* prefixedMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "prefixed socket");
        BIO_meth_set_read_ex(meth, prefixedRead);
        BIO_meth_set_write_ex(meth, prefixedWrite);
        BIO_meth_set_ctrl(meth, prefixedCtrl);
        BIO_meth_set_create(meth, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return meth;
    }();
    return m;
}

struct HelloInfo {
    std::vector<int> versions;  // what the client offered, in its order
};

int helloIndex() {
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

int clientHelloCallback(SSL* ssl, int*, void*) {
    auto* info = static_cast<HelloInfo*>(SSL_get_ex_data(ssl, helloIndex()));
    if (info == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) == 1 && len >= 1) {
        size_t n = ext[0];
        for (size_t i = 1; i + 1 < len && i < n + 1; i += 2) {
            int v = (ext[i] << 8) | ext[i + 1];
            if ((v & 0x0f0f) == 0x0a0a) continue;  // GREASE
            info->versions.push_back(v);
        }
    } else {
        // Without the extension the client speaks its legacy version and
        // every older one.
        int v = static_cast<int>(SSL_client_hello_get0_legacy_version(ssl));
        for (int k : {0x0304, 0x0303, 0x0302, 0x0301})
            if (k <= v) info->versions.push_back(k);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::string alertText(int alert) {
    switch (alert) {
        case 0: return "close notify";
        case 10: return "unexpected message";
        case 20: return "bad record MAC";
        case 22: return "record overflow";
        case 40: return "handshake failure";
        case 42: return "bad certificate";
        case 43: return "unsupported certificate";
        case 44: return "revoked certificate";
        case 45: return "expired certificate";
        case 46: return "unknown certificate";
        case 47: return "illegal parameter";
        case 48: return "unknown certificate authority";
        case 49: return "access denied";
        case 50: return "error decoding message";
        case 51: return "error decrypting message";
        case 70: return "protocol version not supported";
        case 71: return "insufficient security level";
        case 80: return "internal error";
        case 86: return "inappropriate fallback";
        case 90: return "user canceled";
        case 109: return "missing extension";
        case 110: return "unsupported extension";
        case 112: return "unrecognized name";
        case 116: return "no application protocol";
        default: return "alert(" + std::to_string(alert) + ")";
    }
}

std::string hexVersions(const std::vector<int>& v) {
    std::string out = "[";
    char buf[8];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%x", v[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out + "]";
}

// Alerts a client sends when it does not trust the certificate.
bool untrusted(int alert) { return alert == 42 || alert == 46 || alert == 48; }

// One line per failed handshake from the PC itself; from the LAN, where a
// crowd may fail hundreds a second, one per address a minute at most with
// the count of those held back. A device that does not trust the
// certificate is told what to do about it.
void logHandshake(const std::string& peer, const std::string& cause, int alert = 0) {
    std::string line = "TLS handshake error from " + peer + ": " + cause;
    if (!isLoopbackPeer(peer)) {
        static LineLimiter limiter;
        const LineLimiter::Verdict v = limiter.note(std::string(peerAddress(peer)));
        if (!v.print) return;
        if (untrusted(alert))
            line +=
                " (this device does not trust the certificate yet: open the setup page on it, install the trust "
                "profile from the first QR code and turn on full trust for it)";
        if (v.heldHere > 0)
            line += " (and " + std::to_string(v.heldHere) + " more from this address since its last line)";
        if (v.heldElsewhere > 0) line += " (and " + std::to_string(v.heldElsewhere) + " more from other addresses)";
    }
    logLine(line);
}

// Reads the first five bytes of the connection, within `deadline`. Returns
// how many arrived.
std::size_t readPrefix(net::Handle s, std::string& out, std::chrono::steady_clock::time_point deadline,
                       const ReadGate& gate) {
    char buf[5];
    std::size_t got = 0;
    while (got < 5) {
        long r = gate.recv(s, buf + got, 5 - got, deadline);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.assign(buf, got);
    return got;
}

// A connection past its handshake: the TLS state, and the socket its BIO
// reads through, live as long as the connection.
class Session : public TlsSession {
public:
    Session(net::Handle s, const ReadGate& gate, std::string prefix, SSL* ssl)
        : socket_{s, &gate, std::move(prefix), 0}, ssl_(ssl, &SSL_free), stream_(ssl, socket_) {}
    void serve(const RouteTable& routes, const std::string& peer, const ConnectionLimits& limits,
               ConnectionState& state) override {
        serveRequests(stream_, routes, peer, limits, state);
        ERR_clear_error();
    }
    bool pending() override { return SSL_has_pending(ssl_.get()) == 1; }
    void releaseBuffers() override {
        SSL_free_buffers(ssl_.get());  // refused (and harmless) while bytes are in flight
    }
    SSL* ssl() { return ssl_.get(); }
    PrefixedSocket* socket() { return &socket_; }

private:
    PrefixedSocket socket_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
    TlsStream stream_;
};

}  // namespace

std::unique_ptr<TlsSession> acceptTls(net::Handle s, const TlsContext& tls, const std::string& peer,
                                      std::chrono::steady_clock::time_point deadline, const ReadGate& gate) {
    auto* ctx = static_cast<SSL_CTX*>(tls.native());
    std::string prefix;
    std::size_t got = readPrefix(s, prefix, deadline, gate);
    const char* const late = "tls: handshake not finished in time";
    if (got < 5 && std::chrono::steady_clock::now() >= deadline) {
        logHandshake(peer, late);
        return nullptr;
    }
    if (got == 0) {
        logHandshake(peer, "EOF");
        return nullptr;
    }
    if (got < 5) {
        logHandshake(peer, "unexpected EOF");
        return nullptr;
    }
    auto b = [&](int i) { return static_cast<unsigned char>(prefix[i]); };
    if (b(0) == 0x80) {
        static const char alert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46};
        net::sendAll(s, alert, sizeof alert);
        logHandshake(peer, "tls: unsupported SSLv2 handshake received");
        return nullptr;
    }
    int version = (b(1) << 8) | b(2);
    if ((b(0) != 0x16 && b(0) != 0x15) || version >= 0x1000) {
        if (prefix == "GET /" || prefix == "HEAD " || prefix == "POST " || prefix == "PUT /" || prefix == "OPTIO") {
            static const char reply[] =
                "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
            net::sendAll(s, reply, sizeof reply - 1);
            net::shutdownWrite(s);
            net::lingerRead(s, 64 * 1024, 500);
            logHandshake(peer, "client sent an HTTP request to an HTTPS server");
        } else {
            logHandshake(peer, "tls: first record does not look like a TLS handshake");
        }
        return nullptr;
    }

    auto session = std::make_unique<Session>(s, gate, std::move(prefix), SSL_new(ctx));
    SSL* ssl = session->ssl();
    BIO* bio = ssl ? BIO_new(prefixedMethod()) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        logHandshake(peer, "tls: out of memory");
        return nullptr;
    }
    BIO_set_data(bio, session->socket());
    session->socket()->deadline = deadline;
    HelloInfo hello;
    SSL_set_ex_data(ssl, helloIndex(), &hello);
    SSL_set_bio(ssl, bio, bio);
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r != 1) {
        int e = SSL_get_error(ssl, r);
        unsigned long code = ERR_peek_error();
        std::string cause;
        int reason = ERR_GET_REASON(code);
        int alert = 0;
        if (session->socket()->timedOut) {
            cause = late;
        } else if (code != 0 && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
            alert = reason - SSL_AD_REASON_OFFSET;
            cause = "remote error: tls: " + alertText(alert);
        } else if (code != 0 && (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_VERSION_TOO_LOW)) {
            cause = "tls: client offered only unsupported versions: " + hexVersions(hello.versions);
        } else if (code != 0 && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            cause = "unexpected EOF";
        } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || code == 0) {
            cause = "EOF";
        } else {
            const char* text = ERR_reason_error_string(code);
            cause = std::string("tls: ") + (text ? text : "handshake failure");
        }
        ERR_clear_error();
        logHandshake(peer, cause, alert);
        return nullptr;
    }
    SSL_set_ex_data(ssl, helloIndex(), nullptr);
    session->socket()->deadline = {};
    return session;
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& certFile, const std::string& keyFile) {
    using R = Result<std::shared_ptr<TlsContext>>;
    auto opensslError = [](const std::string& what) {
        unsigned long code = ERR_get_error();
        const char* text = code ? ERR_reason_error_string(code) : nullptr;
        ERR_clear_error();
        return what + (text ? std::string(": ") + text : std::string());
    };
    for (const auto& f : {certFile, keyFile}) {
        FILE* fp = std::fopen(f.c_str(), "rb");
        if (!fp) return R::failure("open " + f + ": " + platform::errnoText(errno));
        std::fclose(fp);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return R::failure(opensslError("tls: cannot create context"));
    auto ptr = std::make_shared<TlsContext>();
    ptr->ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_client_hello_cb(ctx, clientHelloCallback, nullptr);
    // AES-128-GCM before AES-256-GCM, our choice rather than the client's: as
    // strong in practice and a third cheaper per byte for every frame and
    // file; a client that puts ChaCha20 first (no AES in its hardware) gets it.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // TLS 1.2 only with forward secrecy (ECDHE) and an AEAD cipher, in the
    // same order; nothing with RSA key exchange, CBC or SHA-1.
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    // One session ticket per handshake, not two: a client resumes with one,
    // and each costs an encryption and a record on every new connection.
    SSL_CTX_set_num_tickets(ctx, 1);
    // Records are read as many as arrived at once, not a header and then a
    // body, each with a read of its own. What is read ahead shows in
    // SSL_has_pending, which is checked before a connection is parked.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        return R::failure(opensslError("tls: failed to load certificate chain from " + certFile));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return R::failure(opensslError("tls: failed to load private key from " + keyFile));
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return R::failure("tls: private key does not match public key");
    }
    return R::success(ptr);
}

}  // namespace lq::http
