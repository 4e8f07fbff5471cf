#pragma once
// Phone pairing: a random key that only the PC's screen shows (in the
// capture page's QR code), and the cookie that a phone gets for it. The
// app server's private routes serve the PC and phones with the cookie.
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/access.h"
#include "http/message.h"

namespace lq::certs {

// The cookie that marks a paired phone. The __Host- prefix makes browsers
// take it only from this very origin over HTTPS, for the whole site.
inline constexpr std::string_view kPairCookie = "__Host-lanternquill-pair";
inline constexpr std::string_view kPairKeyFile = "pair-key";
// A paired phone stays paired this long (400 days, the longest a browser keeps
// a cookie) unless the PC forgets it first.
inline constexpr long kPairCookieSeconds = 400L * 24 * 3600;

// What the servers' refusals say: a page kept to the PC names the setup
// page's address on the PC, a phone that is not paired is told how to pair.
const http::Refusals& accessRefusals();

class Pairing {
public:
    enum class Opened { Loaded, Created, Replaced };

    // Loads the key kept in `certFolder` (file "pair-key", owner-only), or
    // makes one there: Created when there was none, Replaced when the file
    // held no usable key (every phone then has to pair again).
    Result<Opened> open(const std::filesystem::path& certFolder);

    // The key, as the QR code on the PC's screen carries it.
    std::string key() const;
    // Whether `candidate` is the key (compared in constant time).
    bool keyMatches(std::string_view candidate) const;
    // Whether the request carries the cookie of the current key.
    bool admits(const http::Request& req) const;
    // The Set-Cookie value that pairs a phone.
    std::string setCookie() const;

    // A new key: every phone paired so far is refused from now on.
    Error forget();

private:
    void use(std::string key);
    Error write(const std::string& key) const;

    std::filesystem::path file_;
    mutable std::shared_mutex mu_;
    std::string key_;     // 32 lower-case hex digits: 128 random bits
    std::string cookie_;  // HMAC-SHA-256 of a fixed label under the key, hex
};

// "?pair=KEY" on the app server: with the key, sets the cookie and sends the
// phone on (303) to the same page without the key in its address; with any
// other value, 403.
void pairHandler(Pairing& pairing, http::Request& req, http::Response& res);

// POST "/pairing/forget" (the PC's viewer): a new key, so that every phone
// must scan the PC's screen again.
void forgetPairingHandler(Pairing& pairing, http::Request& req, http::Response& res);

}  // namespace lq::certs
