// Stand-in until the certificate authority lands: a throwaway self-signed
// pair so that the app server really speaks HTTPS.
#include "certs/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <system_error>

#include "http/reply.h"

namespace lq::certs {

Result<CertFiles> ensureCertificates(const std::filesystem::path& dataFolder, const std::string& lanIP) {
    std::error_code ec;
    auto dir = dataFolder / "lan-cert";
    std::filesystem::create_directories(dir, ec);
    if (ec) return Result<CertFiles>::fail("create certificate folder: " + ec.message());
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(lanIP.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    CertFiles files;
    files.certFile = (dir / "server-standin.pem").string();
    files.keyFile = (dir / "server-standin-key.pem").string();
    FILE* f = std::fopen(files.certFile.c_str(), "wb");
    if (f) { PEM_write_X509(f, x); std::fclose(f); }
    f = std::fopen(files.keyFile.c_str(), "wb");
    if (f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); std::fclose(f); }
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) files.caDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return {files, Error()};
}

void mobileConfigHandler(const std::string&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void setupPage(const SetupInfo&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }

}  // namespace lq::certs
