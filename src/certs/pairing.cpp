/*
 * Pairs phones with the PC through one random key: a request that presents the key gets a cookie
 * derived from it, and later requests are admitted by that cookie alone. open() has to run first,
 * because it sets the path that write() uses and fills the key and cookie that the checks compare
 * against. No list of phones is kept, so replacing the key is what ends every earlier pairing. Key
 * and cookie sit behind one shared lock: checks read together, a change waits for them.
 */
#include "certs/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/console.h"
#include "base/ports.h"
#include "base/text.h"
#include "certs/ossl.h"
#include "http/access.h"
#include "http/handler_replies.h"
#include "platform/files.h"

namespace lq::certs {
namespace {

// Changing this size makes isKey() refuse a key stored at the old size, so open() would replace it
// and every phone would have to pair again.
constexpr std::size_t kKeyBytes = 16;
// What the cookie's HMAC is taken over: the cookie is not the key itself, so
// neither a look at the phone's cookies nor one at the PC's screen gives the
// other, while both change with the key.
constexpr std::string_view kCookieLabel = "lanternquill phone pairing cookie";

// High half of each byte first, so 0xA7 becomes "a7".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Upper-case digits are refused because the text itself is compared and fed to the HMAC: another
// spelling would be a different key.
bool isKey(std::string_view s) {
    if (s.size() != kKeyBytes * 2) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::string> newKey() {
    std::array<unsigned char, kKeyBytes> raw{};
    // Any result but 1 means the buffer holds no usable random bytes, and going on could store a
    // predictable key.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return Result<std::string>::failure(ossl::errorText("draw pairing key"));
    return Result<std::string>::success(hex(raw.data(), raw.size()));
}

// The HMAC is keyed with the hex text, not the 16 raw bytes. The same key gives the same cookie,
// so paired phones stay paired across a restart.
std::string cookieFor(const std::string& key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(kCookieLabel.data()), kCookieLabel.size(), mac, &len);
    return hex(mac, len);
}

// Empty texts never match, so nothing is admitted while key_ and cookie_ are still empty before
// open().
bool sameText(std::string_view a, std::string_view b) {
    // The length is no secret (it is fixed); the bytes are compared in
    // constant time.
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if there.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
    // Looking for "b" in "a=1; b=2": the first pass takes "a=1" and leaves " b=2", the second
    // trims the space and returns "2". The result points into the header's own text.
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view part = text::trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

const http::Refusals& accessRefusals() {
    static const http::Refusals texts{
        "this page is only available on this PC (http://127.0.0.1:" + std::to_string(kSetupPort) + "/)",
        "this phone is not paired: scan the QR code on the PC's screen"};
    return texts;
}

Result<Pairing::Opened> Pairing::open(const std::filesystem::path& certFolder) {
    using Out = Result<Opened>;
    file_ = certFolder / std::string(kPairKeyFile);
    std::string stored;
    const bool present = files::readFile(file_, stored).ok();
    if (present) {
        // write() ends the file with a line feed, which has to go before the exact length check.
        std::string_view trimmed = text::trim(stored, " \t\r\n");
        if (isKey(trimmed)) {
            use(std::string(trimmed));
            return Out::success(Opened::Loaded);
        }
    }
    auto key = newKey();
    if (key.error) return Out::failure(key.error);
    // Stored before use: if the write fails, the key in memory is left as it was.
    if (auto err = write(key.value)) return Out::failure(err);
    use(std::move(key.value));
    return Out::success(present ? Opened::Replaced : Opened::Created);
}

void Pairing::use(std::string key) {
    // Derived before the lock is taken, so readers wait only for the two moves, and none can see a
    // new key beside an old cookie.
    std::string cookie = cookieFor(key);
    std::unique_lock lock(mu_);
    key_ = std::move(key);
    cookie_ = std::move(cookie);
}

Error Pairing::write(const std::string& key) const {
    const std::string text = key + "\n";
    const files::Staged set[] = {{file_, text, files::exactly(0600)}};
    if (files::Status st = files::replaceStaged(set); !st.ok())
        return Error("write " + files::pathText(st.path) + ": " + st.reason());
    return Error();
}

std::string Pairing::key() const {
    std::shared_lock lock(mu_);
    return key_;
}

bool Pairing::keyMatches(std::string_view candidate) const {
    std::shared_lock lock(mu_);
    return sameText(candidate, key_);
}

// Looks through every Cookie header, but within one header only the first cookie of that name
// counts.
bool Pairing::admits(const http::Request& req) const {
    std::shared_lock lock(mu_);
    for (const auto& h : req.headers) {
        if (!text::equalsNoCase(h.name, "Cookie")) continue;
        if (auto value = cookieValue(h.value, kPairCookie); value && sameText(*value, cookie_)) return true;
    }
    return false;
}

std::string Pairing::setCookie() const {
    std::shared_lock lock(mu_);
    // The __Host- prefix obliges browsers to reject the cookie unless it has Secure, Path=/ and no
    // Domain, so these attributes must stay as they are.
    return std::string(kPairCookie) + "=" + cookie_ + "; Path=/; Max-Age=" + std::to_string(kPairCookieSeconds) +
           "; Secure; HttpOnly; SameSite=Strict";
}

// On failure the old key stays in force and the phones remain paired.
Error Pairing::forget() {
    auto key = newKey();
    if (key.error) return key.error;
    // The new key is on disk before it is used: a key that a restart would
    // lose is never handed out.
    if (auto err = write(key.value)) return err;
    use(std::move(key.value));
    return Error();
}

void pairHandler(Pairing& pairing, http::Request& req, http::Response& res) {
    res.setHeader("Cache-Control", "no-store");
    if (!pairing.keyMatches(req.queryValue("pair"))) {
        http::writeTextError(res, 403,
                             "this pairing code is not valid (the PC may have forgotten its paired phones): "
                             "scan the QR code on the PC's screen again");
        return;
    }
    res.setHeader("Set-Cookie", pairing.setCookie());
    // The capture page without the key, so it stays out of the address bar
    // and the history.
    res.setHeader("Location", "/");
    // 303 makes the browser fetch the new address with GET.
    res.setStatus(303);
    console::line({"[Pairing] A phone was paired from", std::string(http::peerHost(req.remoteAddr))});
}

void forgetPairingHandler(Pairing& pairing, http::Request& req, http::Response& res) {
    // POST only, so merely following a link cannot unpair the phones.
    if (!http::checkMethod(req, res, {"POST"})) return;
    if (auto err = pairing.forget()) {
        console::line({"[Pairing] forget paired phones:", err.message()});
        http::writeTextError(res, 500, "could not forget the paired phones: " + err.message());
        return;
    }
    console::line({"[Pairing] Paired phones forgotten: the setup page shows a new QR code to pair again"});
    http::writeJSON(res, json::Object{{"ok", true}});
}

}  // namespace lq::certs
