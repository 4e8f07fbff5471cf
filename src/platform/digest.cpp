/*
 * Computes SHA-256 through OpenSSL as lower-case hex, in one call or piece by piece; an empty
 * string reports failure.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace lq::platform {
namespace {

// The high nibble goes first, so byte 0x0a becomes "0a" and a 32-byte digest gives 64 characters.
std::string hexOf(const unsigned char* digest, unsigned int len) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return hexOf(digest, len);
}

struct Sha256::Impl {
    // Must stay declared before ok: members initialise in declaration order, and ok's initialiser
    // uses ctx.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // One failed update leaves ok false for good, so hex() returns an empty string rather than a
    // digest of partial input.
    if (impl_->ok) impl_->ok = EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, digest, &len) != 1) return {};
    impl_->ok = false;  // finished: a second call has nothing to report
    return hexOf(digest, len);
}

}  // namespace lq::platform
