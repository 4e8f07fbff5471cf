// The certificate authority and server certificate at first start, on reuse
// and on renewal, and the starts refused for bad input; checked by parsing
// what ensureCertificates wrote with OpenSSL's own PEM readers. The CA's
// trust and the rest of its lifecycle are in certs_ca_test.cpp.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "certs/authority.h"
#include "certs/certs.h"
#include "certs_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace lq::certs;
using namespace lq::test;
using std::chrono::days;
using std::chrono::hours;

// Certificate times are UTC, so the fields go through timegm, or _mkgmtime on Windows. mktime
// would read them as local time and shift each comparison by the machine's time zone.
TimePoint asTimePoint(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
#ifdef _WIN32
    return TimePoint(std::chrono::seconds(::_mkgmtime(&tm)));
#else
    return TimePoint(std::chrono::seconds(::timegm(&tm)));
#endif
}

// The memory BIO reads from the string without copying it, so the string is declared first and
// outlives it. Text that holds no certificate gives an empty holder, which callers assert on where
// it matters.
ossl::Cert readCert(const fs::path& p) {
    std::string text = readAll(p);
    ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return ossl::Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// OpenSSL's reader takes PKCS #1 and PKCS #8 alike, so a key that loads here says nothing about
// its encoding; expectPKCS1 checks that separately.
ossl::PKey readKey(const fs::path& p) {
    std::string text = readAll(p);
    ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return ossl::PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The length is passed explicitly because the bytes may be binary and hold zeros, as key
// identifiers and the four bytes of an IP address can.
std::string text(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Subject or issuer as "O=...,CN=..." in entry order.
std::string nameText(const X509_NAME* name) {
    std::string out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        if (i > 0) out += ",";
        // Short names such as "O" and "CN" come from OpenSSL's object table.
        out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
        out += "=" + text(X509_NAME_ENTRY_get_data(e));
    }
    return out;
}

// Compared as a whole set by the tests, so an extra extension fails as surely as a missing one.
// One that OpenSSL does not know appears as NID_undef.
std::set<int> extensionNids(X509* x) {
    std::set<int> nids;
    for (int i = 0; i < X509_get_ext_count(x); ++i)
        nids.insert(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i))));
    return nids;
}

// The -1 starts the search at the first extension. A missing extension also reads as not critical,
// so a test that expects false first checks with extensionNids that it is there.
bool critical(X509* x, int nid) {
    return X509_EXTENSION_get_critical(X509_get_ext(x, X509_get_ext_by_NID(x, nid, -1))) == 1;
}

// Key usage bits 0..8 as a string of 0 and 1.
std::string keyUsageBits(X509* x) {
    // A certificate without the extension gives a null holder, and the test of ku below then
    // yields nine zeros instead of a crash.
    ossl::BitString ku(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr)));
    std::string bits;
    for (int i = 0; i < 9; ++i) bits += ku && ASN1_BIT_STRING_get_bit(ku.get(), i) ? '1' : '0';
    return bits;
}

std::string serialHex(X509* x) {
    ossl::BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    // BN_bn2hex allocates the string, so it is copied and then released with OPENSSL_free. A
    // serial may have up to 128 bits, too many for a built-in integer, hence the text form.
    char* hex = BN_bn2hex(bn.get());
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

// Lines of the PEM body are 64 characters, the last one at most that.
void expectPemLines(const std::string& pem, const std::string& type) {
    // getline adds no empty line for a final newline, so the last element is the END line whether
    // or not the file ends with one.
    std::istringstream in(pem);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The least possible is BEGIN, one body line and END. A failed ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN " + type + "-----");
    EXPECT_EQ(lines.back(), "-----END " + type + "-----");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // With five lines, 1 and 2 must be full and 3 is the last of the body, which may be
        // shorter. Adding to i instead of subtracting from size() keeps the unsigned arithmetic
        // from wrapping.
        if (i + 2 < lines.size()) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
        else EXPECT_LE(lines[i].size(), 64u);
    }
}

void expectRSA2048(EVP_PKEY* key) {
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    // Starting from null makes OpenSSL allocate the number, which this function then owns and
    // frees.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

// The DER inside a key file is PKCS #1: SEQUENCE { INTEGER 0, INTEGER n ... },
// where PKCS #8 would have an algorithm SEQUENCE after the version.
void expectPKCS1(const fs::path& keyFile) {
    auto der = pemFirstBlock(readAll(keyFile));
    ASSERT_TRUE(der.ok());
    // Guards the fixed offsets below, which reach up to byte 7.
    ASSERT_GT(der.value.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(der.value[0]), 0x30);
    // The content of a 2048-bit key is longer than 255 bytes, so the SEQUENCE takes one tag byte
    // and three length bytes and the version starts at offset 4. The explicit length 3 keeps the
    // zero byte in the expected string.
    EXPECT_EQ(der.value.substr(4, 3), std::string("\x02\x01\x00", 3));
    EXPECT_EQ(static_cast<unsigned char>(der.value[7]), 0x02);
}

// Sorted because a directory is listed in no fixed order. "-" sorts before ".", so in the expected
// lists the key file of an address comes before its certificate.
std::vector<std::string> serverFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("server-", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Stores a CA of our own making in `dir`, valid until `notAfter`.
void storeCA(const fs::path& dir, TimePoint notAfter) {
    // Lets a test pick the end date of the CA, which ensureCertificates does not offer. The
    // certificate and key belong together, so the date is what decides whether the CA is kept.
    fs::create_directories(dir);
    auto key = generateRSAKey();
    ASSERT_TRUE(key.ok());
    // The start lies 400 days back so that an end in the past, such as three days ago, still comes
    // after it.
    auto der = createCACertificate(key.value.get(), {now() - days(400), notAfter});
    ASSERT_TRUE(der.ok()) << der.error.message();
    auto keyDer = encodeRSAPrivateKey(key.value.get());
    ASSERT_TRUE(keyDer.ok());
    writeAll(dir / "ca-cert.pem", pemEncode("CERTIFICATE", der.value));
    writeAll(dir / "ca-key.pem", pemEncode("RSA PRIVATE KEY", keyDer.value));
}

// Writes a server pair for `ip`, valid until `notAfter`, signed by the CA
// stored in `dir`, over the files of `f`.
void issueServer(const fs::path& dir, const CertFiles& f, TimePoint notAfter, const std::string& ip) {
    // The stored CA is read back from disk, so whichever CA lies in the folder at the time of the
    // call becomes the signer. The test for a pair of another CA relies on this.
    auto caCert = readCert(dir / "ca-cert.pem");
    auto caKey = parseRSAPrivateKey(pemFirstBlock(readAll(dir / "ca-key.pem")).value);
    auto key = generateRSAKey();
    ASSERT_TRUE(caKey.ok() && key.ok());
    auto der =
        createServerCertificate(ip, key.value.get(), caCert.get(), caKey.value.get(), {now() - days(400), notAfter});
    ASSERT_TRUE(der.ok()) << der.error.message();
    writeAll(f.certFile, pemEncode("CERTIFICATE", der.value));
    writeAll(f.keyFile, pemEncode("RSA PRIVATE KEY", encodeRSAPrivateKey(key.value.get()).value));
}

TEST_F(CertsTest, FirstStartWritesCAAndServerPairWithEveryField) {
    // The two clock readings bracket the call, so each date in the certificates can be held
    // between two bounds without knowing the exact moment of issue.
    auto before = now();
    auto got = ensureCertificates(data_, "192.168.1.20");
    auto after = now();
    ASSERT_TRUE(got.ok()) << got.error.message();
    EXPECT_EQ(got.value.certFile, (dir_ / "server-192_168_1_20.pem").string());
    EXPECT_EQ(got.value.keyFile, (dir_ / "server-192_168_1_20-key.pem").string());

#ifndef _WIN32
    // Windows has no file modes: the folder's access comes from the user's
    // profile it lives in.
    EXPECT_EQ(mode(dir_), 0700u);
    // Private keys are readable by their owner alone, while certificates, which hold nothing
    // secret, may be read by others.
    EXPECT_EQ(mode(data_), 0700u);
    EXPECT_EQ(mode(dir_ / "ca-cert.pem"), 0644u);
    EXPECT_EQ(mode(dir_ / "ca-key.pem"), 0600u);
    EXPECT_EQ(mode(got.value.certFile), 0644u);
    EXPECT_EQ(mode(got.value.keyFile), 0600u);
#endif
    expectPemLines(readAll(dir_ / "ca-cert.pem"), "CERTIFICATE");
    expectPemLines(readAll(dir_ / "ca-key.pem"), "RSA PRIVATE KEY");
    expectPemLines(readAll(got.value.certFile), "CERTIFICATE");
    expectPemLines(readAll(got.value.keyFile), "RSA PRIVATE KEY");
    expectPKCS1(dir_ / "ca-key.pem");
    expectPKCS1(got.value.keyFile);

    // CA
    auto ca = readCert(dir_ / "ca-cert.pem");
    ASSERT_TRUE(ca);
    auto caKey = readKey(dir_ / "ca-key.pem");
    expectRSA2048(caKey.get());
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), caKey.get()), 1);
    // caDer must be the very bytes of the stored file, since that is the CA a phone would be asked
    // to trust.
    EXPECT_EQ(got.value.caDer, pemFirstBlock(readAll(dir_ / "ca-cert.pem")).value);
    EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
    EXPECT_LE(BN_num_bits(ossl::BigNum(ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca.get()), nullptr)).get()), 128);
    EXPECT_EQ(ASN1_INTEGER_get_int64(nullptr, X509_get0_serialNumber(ca.get())), 0) << "serial is never negative";
    // Subject and issuer are the same, as in a self-signed root; the signature check with its own
    // key at the end of this block completes the proof.
    EXPECT_EQ(nameText(X509_get_subject_name(ca.get())), "O=Lanternquill,CN=Lanternquill Local CA");
    EXPECT_EQ(nameText(X509_get_issuer_name(ca.get())), "O=Lanternquill,CN=Lanternquill Local CA");
    auto caFrom = asTimePoint(X509_get0_notBefore(ca.get()));
    auto caUntil = asTimePoint(X509_get0_notAfter(ca.get()));
    // Validity begins an hour before the call, so a device whose clock runs up to an hour slow
    // already accepts the certificate.
    EXPECT_GE(caFrom, before - hours(1));
    EXPECT_LE(caFrom, after - hours(1));
    // Counted in calendar years, so leap days are included; five times 365 days would fall short
    // of the lower bound.
    EXPECT_GE(caUntil, addCalendarYears(before, 5));
    EXPECT_LE(caUntil, addCalendarYears(after, 5));
    EXPECT_EQ(extensionNids(ca.get()),
              (std::set<int>{NID_key_usage, NID_basic_constraints, NID_subject_key_identifier, NID_name_constraints}));
    // Bits 0, 5 and 6 are set: digital signature, certificate signing and CRL signing.
    EXPECT_EQ(keyUsageBits(ca.get()), "100001100");
    EXPECT_TRUE(critical(ca.get(), NID_name_constraints));
    EXPECT_EQ(got.value.caOrigin, CAOrigin::Created);
    EXPECT_TRUE(critical(ca.get(), NID_key_usage));
    EXPECT_TRUE(critical(ca.get(), NID_basic_constraints));
    {
        // X509_get_ext_d2i hands over a newly allocated structure, and the holder frees it. A null
        // pathlen means that the certificate states no limit on the length of the chain.
        ossl::Constraints bc(
            static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_basic_constraints, nullptr, nullptr)));
        ASSERT_TRUE(bc);
        EXPECT_NE(bc->ca, 0);
        EXPECT_EQ(bc->pathlen, nullptr);
    }
    // This pointer is borrowed from the CA certificate, which has to stay alive until the server's
    // authority key identifier is compared with it further down.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca.get());
    ASSERT_NE(ski, nullptr);
    {
        // The identifier is the SHA-1 of the contents of the public key's BIT STRING, without its
        // tag, length and unused-bits byte. Hashing the whole key structure would give another
        // value.
        const ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(ca.get());
        unsigned char sha1[20];
        unsigned len = 0;
        ASSERT_EQ(EVP_Digest(pub->data, static_cast<size_t>(pub->length), sha1, &len, EVP_sha1(), nullptr), 1);
        EXPECT_EQ(text(ski), std::string(reinterpret_cast<char*>(sha1), len));
    }
    EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(ca.get(), caKey.get()), 1);

    // Server
    auto server = readCert(got.value.certFile);
    ASSERT_TRUE(server);
    auto serverKey = readKey(got.value.keyFile);
    expectRSA2048(serverKey.get());
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(server.get()), serverKey.get()), 1);
    // EVP_PKEY_eq returns 1 for a match and 0 or a negative value otherwise, so anything but 1
    // shows that the server has a key of its own.
    EXPECT_NE(EVP_PKEY_eq(serverKey.get(), caKey.get()), 1);
    EXPECT_EQ(X509_get_version(server.get()), X509_VERSION_3);
    // Both certificates carry the same issuer name, and issuer plus serial is what identifies a
    // certificate, so the serials have to differ.
    EXPECT_NE(serialHex(server.get()), serialHex(ca.get()));
    EXPECT_EQ(nameText(X509_get_subject_name(server.get())), "O=Lanternquill,CN=192.168.1.20");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(ca.get())), 0);
    auto from = asTimePoint(X509_get0_notBefore(server.get()));
    auto until = asTimePoint(X509_get0_notAfter(server.get()));
    EXPECT_GE(from, before - hours(1));
    EXPECT_LE(from, after - hours(1));
    EXPECT_GE(until, addCalendarYears(before, 1));
    EXPECT_LE(until, addCalendarYears(after, 1));
    // No basic constraints here, unlike the CA: nothing marks this certificate as able to sign
    // others.
    EXPECT_EQ(extensionNids(server.get()),
              (std::set<int>{NID_key_usage, NID_ext_key_usage, NID_subject_alt_name, NID_authority_key_identifier}));
    // Bits 0 and 2 are set: digital signature and key encipherment, with no right to sign
    // certificates.
    EXPECT_EQ(keyUsageBits(server.get()), "101000000");
    EXPECT_TRUE(critical(server.get(), NID_key_usage));
    EXPECT_FALSE(critical(server.get(), NID_ext_key_usage));
    {
        ossl::KeyUsageList eku(
            static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(server.get(), NID_ext_key_usage, nullptr, nullptr)));
        ASSERT_TRUE(eku);
        ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
        EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);
        ossl::Names san(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(server.get(), NID_subject_alt_name, nullptr, nullptr)));
        ASSERT_TRUE(san);
        ASSERT_EQ(sk_GENERAL_NAME_num(san.get()), 1);
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(san.get(), 0);
        ASSERT_EQ(gn->type, GEN_IPADD);
        // An IP entry holds the raw address and not its text: c0 a8 01 14 is 192.168.1.20. Clients
        // match an address against this entry, not against the common name.
        EXPECT_EQ(text(gn->d.iPAddress), std::string("\xc0\xa8\x01\x14", 4));
        ossl::AuthorityKeyId aki(static_cast<AUTHORITY_KEYID*>(
            X509_get_ext_d2i(server.get(), NID_authority_key_identifier, nullptr, nullptr)));
        ASSERT_TRUE(aki);
        ASSERT_NE(aki->keyid, nullptr);
        // The same identifier in both certificates lets a client find the CA that signed this one.
        // Issuer and serial, the other way to point at it, are left out.
        EXPECT_EQ(text(aki->keyid), text(ski));
        EXPECT_EQ(aki->issuer, nullptr);
        EXPECT_EQ(aki->serial, nullptr);
    }
    EXPECT_EQ(X509_get_signature_nid(server.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(server.get(), caKey.get()), 1);
    EXPECT_EQ(X509_check_ip_asc(server.get(), "192.168.1.20", 0), 1);
}

// A second start writes nothing: a copy already running keeps its files, and
// a read-only data folder starts.
TEST_F(CertsTest, SecondStartReusesCAAndTheServerPairThatStillFits) {
    auto first = ensureCertificates(data_, "10.77.0.2");
    ASSERT_TRUE(first.ok()) << first.error.message();
    // The write time is kept beside the contents, so a file rewritten with identical bytes would
    // still show up as a difference.
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
    for (const auto& e : fs::directory_iterator(dir_))
        before[e.path()] = {readAll(e.path()), fs::last_write_time(e.path())};

    auto second = ensureCertificates(data_, "10.77.0.2");
    ASSERT_TRUE(second.ok()) << second.error.message();
    EXPECT_EQ(second.value.caDer, first.value.caDer);
    EXPECT_EQ(second.value.certFile, first.value.certFile);
    EXPECT_EQ(second.value.keyFile, first.value.keyFile);
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> after;
    for (const auto& e : fs::directory_iterator(dir_))
        after[e.path()] = {readAll(e.path()), fs::last_write_time(e.path())};
    EXPECT_TRUE(after == before) << "a file was written";

    // A new LAN address adds a second pair next to the first.
    auto moved = ensureCertificates(data_, "192.168.5.6");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(serverFiles(dir_), (std::vector<std::string>{"server-10_77_0_2-key.pem", "server-10_77_0_2.pem",
                                                           "server-192_168_5_6-key.pem", "server-192_168_5_6.pem"}));
    EXPECT_EQ(moved.value.caDer, first.value.caDer);
}

// A server pair that does not fit this start is issued anew, with a new key.
TEST_F(CertsTest, AServerPairThatNoLongerFitsIsRenewed) {
    // Each entry spoils one thing about a good pair for 10.0.0.7. The pairs made for another
    // address or by another CA run for 300 more days, so the 30-day limit can't be what renews
    // them.
    struct Case {
        const char* what;
        std::function<void(CertsTest&, const CertFiles&)> spoil;
    } cases[] = {
        {"another key",
         [](CertsTest&, const CertFiles& f) {
             auto key = generateRSAKey();
             writeAll(f.keyFile, pemEncode("RSA PRIVATE KEY", encodeRSAPrivateKey(key.value.get()).value));
         }},
        {"within 30 days of its end",
         [](CertsTest& t, const CertFiles& f) { issueServer(t.dir_, f, now() + days(29), "10.0.0.7"); }},
        {"for another address",
         [](CertsTest& t, const CertFiles& f) { issueServer(t.dir_, f, now() + days(300), "10.0.0.8"); }},
        {"of another CA",
         [](CertsTest& t, const CertFiles& f) {
             // The real CA is set aside while a second one signs the pair, then put back. The pair
             // is then right in its address and dates and wrong in its signer alone.
             const std::string ca = readAll(t.dir_ / "ca-cert.pem"), caKey = readAll(t.dir_ / "ca-key.pem");
             storeCA(t.dir_, now() + days(900));
             issueServer(t.dir_, f, now() + days(300), "10.0.0.7");
             writeAll(t.dir_ / "ca-cert.pem", ca);
             writeAll(t.dir_ / "ca-key.pem", caKey);
         }},
        {"not PEM", [](CertsTest&, const CertFiles& f) { writeAll(f.certFile, "garbage"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = ensureCertificates(data_, "10.0.0.7");
        ASSERT_TRUE(first.ok());
        c.spoil(*this, first.value);
        // Read after the spoiling, so the comparison below is with the key file as the second
        // start finds it. Even where the certificate alone was damaged, the key has to be replaced
        // too.
        const std::string spoiltKey = readAll(first.value.keyFile);
        auto again = ensureCertificates(data_, "10.0.0.7");
        ASSERT_TRUE(again.ok()) << again.error.message();
        EXPECT_NE(readAll(again.value.keyFile), spoiltKey);
        auto server = readCert(again.value.certFile);
        EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(readCert(dir_ / "ca-cert.pem").get())), 1);
        EXPECT_EQ(X509_check_ip_asc(server.get(), "10.0.0.7", 0), 1);
        // The next case begins again from a first start, with a new CA.
        fs::remove_all(dir_);
    }
}

TEST_F(CertsTest, CANearExpiryIsReplacedAndOneFurtherOutIsKept) {
    // The limit lies between 29 and 31 days. A CA that has already ended is treated like one about
    // to end: both are reported as Renewed, not as Replaced, which is kept for unusable files.
    struct Case {
        days left;
        bool replaced;
    } cases[] = {{days(29), true}, {days(31), false}, {days(-3), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.count());
        storeCA(dir_, now() + c.left);
        // Stands for the pair of some other address. It goes when the CA is replaced, because the
        // new CA did not sign it, and stays when the CA is kept. Its contents are no certificate,
        // so its presence is all that is tested.
        writeAll(dir_ / "server-1_2_3_4.pem", "old");
        const std::string stored = readAll(dir_ / "ca-cert.pem");
        auto got = ensureCertificates(data_, "10.0.0.7");
        ASSERT_TRUE(got.ok()) << got.error.message();
        EXPECT_EQ(readAll(dir_ / "ca-cert.pem") != stored, c.replaced);
        EXPECT_EQ(got.value.caOrigin, c.replaced ? CAOrigin::Renewed : CAOrigin::Loaded);
        EXPECT_EQ(got.value.caDer, pemFirstBlock(readAll(dir_ / "ca-cert.pem")).value);
        EXPECT_EQ(fs::exists(dir_ / "server-1_2_3_4.pem"), !c.replaced);
        fs::remove_all(dir_);
    }
}

TEST_F(CertsTest, UnusableCAFilesGiveANewCAAndClearServerFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"ca-cert.pem is not PEM", [](const fs::path& d) { writeAll(d / "ca-cert.pem", "not a certificate\n"); }},
        {"ca-cert.pem holds a key block",
         [](const fs::path& d) { writeAll(d / "ca-cert.pem", readAll(d / "ca-key.pem")); }},
        {"ca-key.pem is missing", [](const fs::path& d) { fs::remove(d / "ca-key.pem"); }},
        {"ca-key.pem holds a certificate",
         [](const fs::path& d) { writeAll(d / "ca-key.pem", readAll(d / "ca-cert.pem")); }},
        {"ca-cert.pem body truncated",
         [](const fs::path& d) {
             // The first 200 characters and a proper END line still look like a PEM block, but the
             // certificate inside breaks off, so this case reaches past the check of the PEM
             // frame.
             std::string pem = readAll(d / "ca-cert.pem");
             writeAll(d / "ca-cert.pem", pem.substr(0, 200) + "\n-----END CERTIFICATE-----\n");
         }},
    };
    // One good folder is made and saved once, and each case starts from a copy of it. This spares
    // generating new keys to set up each case.
    auto first = ensureCertificates(data_, "10.0.0.7");
    ASSERT_TRUE(first.ok());
    writeAll(dir_ / "server-172_16_0_9.pem", "other address");
    writeAll(dir_ / "server-172_16_0_9-key.pem", "other address");
    const fs::path saved = root_ / "saved";
    fs::copy(dir_, saved);
    // The copy inside the loop fails on files that already exist, so the folder has to be gone
    // before the first pass and again at the end of each one.
    fs::remove_all(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy(saved, dir_);
        c.spoil(dir_);
        // Recorded after the spoiling and before the start. A file the case has removed is not
        // recorded, so no ".bad" copy is expected for it.
        std::map<std::string, std::string> spoiled;
        for (const char* name : {"ca-cert.pem", "ca-key.pem"})
            if (fs::exists(dir_ / name)) spoiled[name] = readAll(dir_ / name);
        auto got = ensureCertificates(data_, "10.0.0.7");
        ASSERT_TRUE(got.ok()) << got.error.message();
        EXPECT_EQ(got.value.caOrigin, CAOrigin::Replaced);
        // What was there is kept aside, untouched.
        for (const auto& [name, bytes] : spoiled) EXPECT_EQ(readAll(dir_ / (name + ".bad")), bytes) << name;
        // Holds also where the certificate itself was intact and its key was lost: without the key
        // the old CA can sign nothing more, so a new one is made.
        EXPECT_NE(got.value.caDer, first.value.caDer);
        EXPECT_EQ(got.value.caDer, pemFirstBlock(readAll(dir_ / "ca-cert.pem")).value);
        EXPECT_EQ(serverFiles(dir_), (std::vector<std::string>{"server-10_0_0_7-key.pem", "server-10_0_0_7.pem"}));
        auto server = readCert(got.value.certFile);
        auto ca = readCert(dir_ / "ca-cert.pem");
        EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
        fs::remove_all(dir_);
    }
}

TEST_F(CertsTest, UncreatableFolderIsAnError) {
    // With a plain file at the path of the data folder, no folder can be created there.
    fs::create_directories(data_.parent_path());
    writeAll(data_, "a file where the data folder should be");
    auto got = ensureCertificates(data_, "10.0.0.7");
    EXPECT_FALSE(got.ok());
    EXPECT_NE(got.error.message().find("create folder"), std::string::npos) << got.error.message();
    // After a failure the value keeps its empty defaults, so no path to a missing certificate is
    // handed on.
    EXPECT_EQ(got.value.certFile, "");

    // A CA file that can't be written (a folder in its place) is an error too.
    fs::remove(data_);
    // The file in the way is removed first, then this call creates the certificate folder along
    // with the folder that blocks ca-cert.pem.
    fs::create_directories(dir_ / "ca-cert.pem");
    got = ensureCertificates(data_, "10.0.0.7");
    EXPECT_FALSE(got.ok());
    EXPECT_NE(got.error.message().find("ca-cert.pem"), std::string::npos) << got.error.message();
}

TEST_F(CertsTest, LANAddressThatIsNotDottedIPv4IsRefused) {
    // In turn: empty, three parts, a part above 255, a leading zero, a trailing space, IPv6 and
    // letters.
    for (const char* bad : {"", "10.0.0", "10.0.0.256", "10.0.0.01", "10.0.0.1 ", "::1", "a.b.c.d"}) {
        auto got = ensureCertificates(data_, bad);
        EXPECT_FALSE(got.ok()) << bad;
    }
    EXPECT_TRUE(parseIPv4("0.0.0.0").ok());
    EXPECT_EQ(parseIPv4("255.1.10.100").value, (std::vector<std::uint8_t>{255, 1, 10, 100}));
}

}  // namespace
