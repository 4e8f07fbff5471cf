#pragma once
// Building blocks of the local certificate authority: RSA keys, the CA and
// server certificates, PKCS #1 and PEM encodings. ensureCertificates (certs.h)
// strings them together; tests use them to make CA files of their own.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "certs/ossl.h"

namespace lq::certs {

using TimePoint = std::chrono::sys_seconds;

inline constexpr const char* kOrganization = "Lanternquill";
inline constexpr const char* kCACommonName = "Lanternquill Local CA";

// `t` moved by `years` calendar years: same month, day and time of day; a
// 29 February that the target year lacks becomes 1 March.
TimePoint addCalendarYears(TimePoint t, int years);

struct Validity {
    TimePoint notBefore;
    TimePoint notAfter;
};

// A new RSA key: 2048 bits, two primes, public exponent 65537.
Result<ossl::PKey> generateRSAKey();

// A self-signed CA certificate for `key` (DER). It carries critical name
// constraints that permit only the private address ranges (10/8, 172.16/12,
// 192.168/16, 169.254/16, fc00::/7, fe80::/10) and `lanIP` when that lies
// outside them: the CA cannot vouch for any other IP address.
Result<std::string> createCACertificate(EVP_PKEY* key, const Validity& validity, std::string_view lanIP = {});

// Whether a CA certificate carries name constraints.
bool hasNameConstraints(X509* ca);

// A server certificate for the dotted IPv4 address `ip`, issued by `ca` and
// signed with `caKey` (DER). Refuses a `caKey` that does not belong to `ca`.
Result<std::string> createServerCertificate(const std::string& ip, EVP_PKEY* serverKey, X509* ca, EVP_PKEY* caKey,
                                            const Validity& validity);

// DER certificate, the whole input and nothing more.
Result<ossl::Cert> parseCertificate(std::string_view der);
// PKCS #1 RSAPrivateKey DER, the whole input; the key must pass its
// consistency check.
Result<ossl::PKey> parseRSAPrivateKey(std::string_view der);
// PKCS #1 RSAPrivateKey DER of an RSA key.
Result<std::string> encodeRSAPrivateKey(EVP_PKEY* key);
// DER of a certificate.
Result<std::string> encodeCertificate(X509* cert);

// One PEM block: begin line, base64 body in lines of 64 characters, end line.
std::string pemEncode(std::string_view type, std::string_view der);

// The decoded body of the first PEM block in `text`; the block type and
// anything after the block are ignored.
Result<std::string> pemFirstBlock(std::string_view text);

// The four bytes of a dotted IPv4 address ("192.168.1.20").
Result<std::vector<std::uint8_t>> parseIPv4(std::string_view text);

}  // namespace lq::certs
