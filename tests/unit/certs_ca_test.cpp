// The certificate authority's trust and lifecycle: what a new CA vouches
// for, a stored CA kept as it is, a CA key that does not fit, a CA write cut
// short between its renames, and a CA key others could read. First start,
// reuse and renewal are in certs_test.cpp.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "certs/authority.h"
#include "certs/certs.h"
#include "certs_fixture.h"
#include "console_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace lq::certs;
using namespace lq::test;
using std::chrono::days;
using std::chrono::hours;

// Verifies `server` against `ca` alone, at the current time; the OpenSSL
// error code (X509_V_OK when it verifies).
int verifyAgainst(X509* ca, X509* server) {
    std::unique_ptr<X509_STORE, ossl::Deleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    EXPECT_EQ(X509_STORE_add_cert(store.get(), ca), 1);
    EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr), 1);
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

// A new CA vouches for private addresses and for the address it was made for;
// a certificate it signs for any other address fails verification.
TEST_F(CertsTest, ANewCAVouchesForPrivateAddressesOnly) {
    struct Case {
        const char* lanIP;     // the CA is made for this address
        const char* serverIP;  // and signs a server certificate for this one
        int want;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20", X509_V_OK},
        {"192.168.1.20", "10.1.2.3", X509_V_OK},
        {"192.168.1.20", "172.31.255.1", X509_V_OK},
        {"192.168.1.20", "169.254.9.9", X509_V_OK},
        {"192.168.1.20", "8.8.8.8", X509_V_ERR_PERMITTED_VIOLATION},
        {"192.168.1.20", "172.32.0.1", X509_V_ERR_PERMITTED_VIOLATION},
        {"192.168.1.20", "100.64.0.5", X509_V_ERR_PERMITTED_VIOLATION},
        // A LAN address outside the private ranges is permitted alone.
        {"100.64.0.5", "100.64.0.5", X509_V_OK},
        {"100.64.0.5", "100.64.0.6", X509_V_ERR_PERMITTED_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lanIP) + " -> " + c.serverIP);
        auto caKey = generateRSAKey();
        auto serverKey = generateRSAKey();
        ASSERT_TRUE(caKey.ok() && serverKey.ok());
        auto caDer = createCACertificate(caKey.value.get(), {now() - hours(1), now() + days(30)}, c.lanIP);
        ASSERT_TRUE(caDer.ok()) << caDer.error.message();
        auto ca = parseCertificate(caDer.value);
        ASSERT_TRUE(ca.ok());
        auto serverDer = createServerCertificate(c.serverIP, serverKey.value.get(), ca.value.get(), caKey.value.get(),
                                                 {now() - hours(1), now() + days(5)});
        ASSERT_TRUE(serverDer.ok()) << serverDer.error.message();
        auto server = parseCertificate(serverDer.value);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(verifyAgainst(ca.value.get(), server.value.get()), c.want);
    }
}

TEST_F(CertsTest, AStoredCAIsKeptAndItsRenewalSuggestedOnce) {
    // A CA from before name constraints: the same certificate without them.
    fs::create_directories(dir_);
    auto key = generateRSAKey();
    ASSERT_TRUE(key.ok());
    auto der = createCACertificate(key.value.get(), {now() - days(1), now() + days(1000)});
    ASSERT_TRUE(der.ok());
    auto cert = parseCertificate(der.value);
    ASSERT_TRUE(cert.ok());
    X509_EXTENSION_free(
        X509_delete_ext(cert.value.get(), X509_get_ext_by_NID(cert.value.get(), NID_name_constraints, -1)));
    ASSERT_GT(X509_sign(cert.value.get(), key.value.get(), EVP_sha256()), 0);
    auto oldDer = encodeCertificate(cert.value.get());
    auto keyDer = encodeRSAPrivateKey(key.value.get());
    writeAll(dir_ / "ca-cert.pem", pemEncode("CERTIFICATE", oldDer.value));
    writeAll(dir_ / "ca-key.pem", pemEncode("RSA PRIVATE KEY", keyDer.value));

    auto first = ensureCertificates(data_, "10.0.0.7");
    ASSERT_TRUE(first.ok()) << first.error.message();
    EXPECT_EQ(first.value.caOrigin, CAOrigin::Loaded);
    EXPECT_EQ(first.value.caDer, oldDer.value);
    EXPECT_TRUE(first.value.suggestConstraints);
    auto second = ensureCertificates(data_, "10.0.0.7");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value.caDer, oldDer.value);
    EXPECT_FALSE(second.value.suggestConstraints);
    // A CA with the constraints never needs the hint.
    fs::remove_all(dir_);
    auto fresh = ensureCertificates(data_, "10.0.0.7");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.value.caOrigin, CAOrigin::Created);
    auto again = ensureCertificates(data_, "10.0.0.7");
    EXPECT_EQ(again.value.caOrigin, CAOrigin::Loaded);
    EXPECT_FALSE(again.value.suggestConstraints);
}

TEST_F(CertsTest, CAKeyOfAnotherCertificateFailsEveryStart) {
    ASSERT_TRUE(ensureCertificates(data_, "10.0.0.7").ok());
    auto other = generateRSAKey();
    ASSERT_TRUE(other.ok());
    writeAll(dir_ / "ca-key.pem", pemEncode("RSA PRIVATE KEY", encodeRSAPrivateKey(other.value.get()).value));
    const std::string caPem = readAll(dir_ / "ca-cert.pem");
    for (int start = 0; start < 2; ++start) {
        auto got = ensureCertificates(data_, "10.0.0.7");
        EXPECT_FALSE(got.ok());
        EXPECT_EQ(got.error.message(), "sign server certificate: CA private key does not match the CA certificate");
        EXPECT_EQ(got.value.certFile, "");
        EXPECT_EQ(got.value.keyFile, "");
        EXPECT_EQ(readAll(dir_ / "ca-cert.pem"), caPem);
    }
}

// A new CA is renamed into place key first. A start that dies between the
// two renames (here: the certificate's rename fails, a folder in its way)
// leaves the new key and a staged certificate; the next start completes the
// pair instead of making a third CA or failing on a mismatched pair.
TEST_F(CertsTest, CAWriteInterruptedBetweenItsRenamesIsCompletedAtTheNextStart) {
    fs::create_directories(dir_ / "ca-cert.pem");
    auto failed = ensureCertificates(data_, "10.0.0.7");
    ASSERT_FALSE(failed.ok());
    const std::string newKey = readAll(dir_ / "ca-key.pem");
    const std::string stagedCert = readAll(dir_ / "ca-cert.pem.tmp");
    ASSERT_FALSE(stagedCert.empty());

    fs::remove(dir_ / "ca-cert.pem");
    auto got = ensureCertificates(data_, "10.0.0.7");
    ASSERT_TRUE(got.ok()) << got.error.message();
    EXPECT_EQ(readAll(dir_ / "ca-key.pem"), newKey);
    EXPECT_EQ(readAll(dir_ / "ca-cert.pem"), stagedCert);
    EXPECT_EQ(got.value.caDer, pemFirstBlock(stagedCert).value);
    EXPECT_FALSE(fs::exists(dir_ / "ca-cert.pem.tmp"));
}

// Staged files that do not fit the stored key are left from before the
// first rename: the stored pair stays and the leftovers go.
TEST_F(CertsTest, StagedCAFilesOfAnotherKeyAreDiscarded) {
    ASSERT_TRUE(ensureCertificates(data_, "10.0.0.7").ok());
    const std::string caPem = readAll(dir_ / "ca-cert.pem");
    const std::string caKeyPem = readAll(dir_ / "ca-key.pem");
    auto other = generateRSAKey();
    ASSERT_TRUE(other.ok());
    auto otherDer = createCACertificate(other.value.get(), {now() - days(1), now() + days(1000)});
    ASSERT_TRUE(otherDer.ok());
    writeAll(dir_ / "ca-cert.pem.tmp", pemEncode("CERTIFICATE", otherDer.value));
    writeAll(dir_ / "ca-key.pem.tmp", pemEncode("RSA PRIVATE KEY", encodeRSAPrivateKey(other.value.get()).value));

    ASSERT_TRUE(ensureCertificates(data_, "10.0.0.7").ok());
    EXPECT_EQ(readAll(dir_ / "ca-cert.pem"), caPem);
    EXPECT_EQ(readAll(dir_ / "ca-key.pem"), caKeyPem);
    EXPECT_FALSE(fs::exists(dir_ / "ca-cert.pem.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "ca-key.pem.tmp"));
}

#ifndef _WIN32
TEST_F(CertsTest, CAKeyReadableByOthersIsMadeOwnerOnlyAtStart) {
    ASSERT_TRUE(ensureCertificates(data_, "10.0.0.7").ok());
    const std::string caPem = readAll(dir_ / "ca-cert.pem");
    lq::test::ConsoleCapture console;
    for (unsigned loose : {0644u, 0640u, 0604u}) {
        SCOPED_TRACE(loose);
        fs::permissions(dir_ / "ca-key.pem", static_cast<fs::perms>(loose));
        auto got = ensureCertificates(data_, "10.0.0.7");
        EXPECT_TRUE(got.ok()) << got.error.message();
        EXPECT_EQ(mode(dir_ / "ca-key.pem"), 0600u);
        EXPECT_EQ(readAll(dir_ / "ca-cert.pem"), caPem);  // the same CA, kept
    }
    ASSERT_TRUE(ensureCertificates(data_, "10.0.0.7").ok());  // already owner-only: nothing said
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[Cert] The CA key file was readable by other users; it is now owner-only (0600)\n");
}
#endif

}  // namespace
