#pragma once
// The few socket calls the server needs, the same on POSIX and Windows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace lq::http::net {

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// Starts the socket library where the system needs it (Windows); idempotent.
void startup();

// Reads up to n bytes: >0 count, 0 end of stream, <0 error (see lastError()).
long recvSome(Handle s, char* buf, std::size_t n);
// Reads what already arrived, without waiting: as recvSome, or kWouldBlock
// when nothing did.
inline constexpr long kWouldBlock = -2;
long recvNow(Handle s, char* buf, std::size_t n);
// As recvSome, but a read that would wait past `deadline` fails (<0, with
// the system's timed-out error) instead.
long recvBy(Handle s, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);
// Writes all n bytes; false on error.
bool sendAll(Handle s, const char* buf, std::size_t n);
void shutdownWrite(Handle s);
// Whether the peer has closed the connection (or it failed), checked without
// waiting and without taking any byte that arrived.
bool peerClosed(Handle s);
// Reads and discards what the peer still sends, up to `maxBytes` or for
// `timeoutMs` at most: closing with unread input would reset the
// connection and destroy a reply the peer has not read yet.
void lingerRead(Handle s, std::size_t maxBytes, int timeoutMs);
// Waits up to `timeoutMs` until the socket has input (or its end, or an
// error) to read, without taking any of it; false when the time ran out.
bool waitReadable(Handle s, int timeoutMs);
void shutdownBoth(Handle s);
void closeSocket(Handle s);
void setNoDelay(Handle s);
// A receive or send that makes no progress for `ms` fails.
void setStallTimeout(Handle s, int ms);

// How a copy of file bytes to a socket in the kernel went.
struct FileCopy {
    enum Kind {
        Done,          // every byte went
        Unsupported,   // the system can't here: write the rest from user space
        SocketFailed,  // the peer is gone or stalled
        FileFailed,    // reading the file failed, or it ended early (`error` says which)
    };
    Kind kind = Done;
    std::int64_t copied = 0;  // bytes that went before it stopped
    std::string error;
};
// Sends `length` bytes of the open file `fd` from `offset` without passing
// them through the program (sendfile(2) on Linux; Unsupported elsewhere).
FileCopy sendFile(Handle s, int fd, std::int64_t offset, std::int64_t length);

// Owns a socket handle and closes it when it goes.
class Socket {
public:
    explicit Socket(Handle h = kInvalid) : h_(h) {}
    ~Socket() {
        if (h_ != kInvalid) closeSocket(h_);
    }
    Socket(Socket&& other) noexcept : h_(std::exchange(other.h_, kInvalid)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (h_ != kInvalid) closeSocket(h_);
            h_ = std::exchange(other.h_, kInvalid);
        }
        return *this;
    }

    Handle get() const { return h_; }
    bool valid() const { return h_ != kInvalid; }
    // Hands the handle on; the owner no longer closes it.
    Handle release() { return std::exchange(h_, kInvalid); }

private:
    Handle h_;
};

// The last socket error as text, and whether it means "try accept again".
std::string lastErrorText();
bool lastErrorIsTemporary();

// Accepts a connection on `listener` (not inherited by child processes) and
// sets `peer` to the client's "ip:port" (IPv6 in brackets, IPv4-mapped
// addresses as plain IPv4); kInvalid on failure (see lastErrorText()).
Handle acceptPeer(Handle listener, std::string& peer);

}  // namespace lq::http::net
