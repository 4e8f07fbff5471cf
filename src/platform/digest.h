#pragma once
// Content digests for telling files apart.
#include <memory>
#include <string>
#include <string_view>

namespace lq::platform {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits; empty when the
// library could not compute it (out of memory).
std::string sha256Hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a download as it is written).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far, as sha256Hex writes it; empty
    // when the library failed at any step.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lq::platform
