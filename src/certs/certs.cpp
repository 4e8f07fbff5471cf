// ensureCertificates: reuse or replace the local CA, then issue the server
// certificate for this start.
#include "certs/certs.h"

#include <chrono>
#include <optional>
#include <system_error>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/console.h"
#include "certs/authority.h"
#include "platform/files.h"

namespace lq::certs {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCertType = "CERTIFICATE";
constexpr const char* kKeyType = "RSA PRIVATE KEY";
// A CA this close to its Not after is replaced.
constexpr auto kRenewBefore = std::chrono::hours(720);

using files::pathText;

// The wording of a failed file step: the folder being created, or the file
// being written.
Error fileError(const files::Status& st, const fs::path& folder = {}) {
    if (st.step != files::Step::MakeFolder) return Error("write " + pathText(st.path) + ": " + st.reason());
    if (st.code == std::errc::not_a_directory)
        return Error("create folder " + pathText(folder) + ": " + pathText(st.path) + " is not a folder");
    return Error("create folder " + pathText(st.path) + ": " + st.reason());
}

struct LoadedCA {
    ossl::Cert cert;
    ossl::PKey key;
    std::string der;
};

// The DER body of the first PEM block in a file; nothing when unreadable.
std::optional<std::string> readPemFile(const fs::path& path) {
    std::string pem;
    if (!files::readFile(path, pem).ok()) return std::nullopt;
    auto block = pemFirstBlock(pem);
    if (!block.ok()) return std::nullopt;
    return std::move(block.value);
}

// The certificate in a PEM file and its DER bytes; false when unusable.
bool readCertFile(const fs::path& path, ossl::Cert& cert, std::string& der) {
    auto block = readPemFile(path);
    if (!block) return false;
    auto parsed = parseCertificate(*block);
    if (!parsed.ok()) return false;
    cert = std::move(parsed.value);
    der = std::move(*block);
    return true;
}

bool readKeyFile(const fs::path& path, ossl::PKey& key) {
    auto block = readPemFile(path);
    if (!block) return false;
    auto parsed = parseRSAPrivateKey(*block);
    if (!parsed.ok()) return false;
    key = std::move(parsed.value);
    return true;
}

// The stored CA, or nothing when either file is missing or unusable.
bool loadCA(const fs::path& certPath, const fs::path& keyPath, LoadedCA& out) {
    LoadedCA ca;
    if (!readCertFile(certPath, ca.cert, ca.der) || !readKeyFile(keyPath, ca.key)) return false;
    out = std::move(ca);
    return true;
}

// A new CA is staged whole as "<name>.tmp" files and renamed into place key
// first, so a crash between the two renames leaves the new key beside a
// staged certificate of the same key: that one is moved into place here.
// Anything else staged is left over from before the first rename and goes.
void finishCAWrite(const fs::path& certPath, const fs::path& keyPath) {
    ossl::Cert cert;
    ossl::PKey key;
    std::string der;
    if (readCertFile(files::stagedPath(certPath), cert, der) && readKeyFile(keyPath, key)) {
        if (X509_check_private_key(cert.get(), key.get()) == 1)
            files::replaceFile(files::stagedPath(certPath), certPath);
        ERR_clear_error();
    }
    files::removeFile(files::stagedPath(certPath));
    files::removeFile(files::stagedPath(keyPath));
}

// Writes the CA pair as described at finishCAWrite: from the key's rename on,
// the staged certificate is the only one that fits the key, so a failed
// rename of it leaves it for the next start to move into place.
Error writeCA(const fs::path& certPath, const std::string& certPem, const fs::path& keyPath,
              const std::string& keyPem) {
    const files::Staged set[] = {{keyPath, keyPem, files::exactly(0600)}, {certPath, certPem, files::exactly(0644)}};
    if (files::Status st = files::replaceStaged(set); !st.ok()) return fileError(st);
    return Error();
}

Error writeFile(const fs::path& path, const std::string& data, unsigned mode) {
    // Flushed: a certificate file must never be short after a crash.
    if (files::Status st = files::writeFile(path, data, files::exactly(mode), files::Sync::ToDisk); !st.ok())
        return fileError(st);
    return Error();
}

// A CA key that other users may read is no longer the PC's alone; it is set
// back to owner-only. (Windows folders under the user's profile are private
// by their access lists, which this does not inspect.)
Error keepKeyPrivate(const fs::path& keyPath) {
    bool narrowed = false;
    if (files::Status st = files::makeOwnerOnly(keyPath, narrowed); !st.ok())
        return Error("make " + pathText(keyPath) + " owner-only: " + st.reason());
    if (narrowed) console::line({"[Cert] The CA key file was readable by other users; it is now owner-only (0600)"});
    return Error();
}

bool dueForRenewal(X509* cert, TimePoint now) {
    // ASN1_TIME_cmp_time_t: -1 when Not after is before the moment given.
    const time_t limit = static_cast<time_t>((now + kRenewBefore).time_since_epoch().count());
    return ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), limit) < 0;
}

void removeServerFiles(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (pathText(it->path().filename()).rfind("server-", 0) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// The server files of an earlier start, when they can serve this one: the
// certificate names `lanIP`, was signed by `ca`, is valid now and for more
// than the renewal margin, and the key is its own. Writing nothing then lets
// a read-only data folder start, and leaves the files of a copy that is
// already running alone.
bool serverFilesReusable(const fs::path& certPath, const fs::path& keyPath, const std::string& lanIP, X509* ca,
                         EVP_PKEY* caKey, TimePoint now) {
    ossl::Cert cert;
    std::string der;
    ossl::PKey key;
    if (!readCertFile(certPath, cert, der) || !readKeyFile(keyPath, key)) return false;
    EVP_PKEY* caPublic = X509_get0_pubkey(ca);
    const time_t nowT = static_cast<time_t>(now.time_since_epoch().count());
    // A CA key that does not fit its certificate fails the start, as when a
    // new server certificate is signed.
    bool ok = caPublic != nullptr && X509_check_private_key(ca, caKey) == 1 && X509_verify(cert.get(), caPublic) == 1 &&
              X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca)) == 0 &&
              X509_check_ip_asc(cert.get(), lanIP.c_str(), 0) == 1 &&
              X509_check_private_key(cert.get(), key.get()) == 1 &&
              ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), nowT) <= 0 && !dueForRenewal(cert.get(), now);
    ERR_clear_error();
    return ok;
}

// Unusable CA files are moved aside rather than written over, so nothing
// the user might still want is lost.
bool storedFile(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

void keepAside(const fs::path& file) {
    if (storedFile(file)) files::replaceFile(file, fs::path(file) += ".bad");
}

// True the first time it is asked for `dir`: notes that the renewal of an
// unconstrained CA was suggested.
bool firstSuggestion(const fs::path& dir) {
    const fs::path note = dir / "ca-renewal-suggested";
    std::error_code ec;
    if (fs::exists(note, ec)) return false;
    files::writeFile(note, "the console suggested renewing this CA once\n", files::exactly(0644), files::Sync::No);
    return true;
}

std::string underscored(std::string ip) {
    for (char& c : ip)
        if (c == '.') c = '_';
    return ip;
}

}  // namespace

Result<CertFiles> ensureCertificates(const fs::path& dataFolder, const std::string& lanIP) {
    using Out = Result<CertFiles>;
    // The address goes into the certificate; check it before any work.
    if (auto address = parseIPv4(lanIP); address.error) return Out::failure(address.error);
    const fs::path dir = dataFolder / "lan-cert";
    if (files::Status st = files::makeFolders(dir, 0700); !st.ok()) return Out::failure(fileError(st, dir));
    const fs::path caCertPath = dir / "ca-cert.pem";
    const fs::path caKeyPath = dir / "ca-key.pem";
    const fs::path serverCertPath = dir / ("server-" + underscored(lanIP) + ".pem");
    const fs::path serverKeyPath = dir / ("server-" + underscored(lanIP) + "-key.pem");

    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto hour = std::chrono::hours(1);

    finishCAWrite(caCertPath, caKeyPath);
    if (auto err = keepKeyPrivate(caKeyPath)) return Out::failure(err);
    LoadedCA ca;
    bool loaded = loadCA(caCertPath, caKeyPath, ca);
    CAOrigin origin = loaded                                            ? CAOrigin::Loaded
                      : storedFile(caCertPath) || storedFile(caKeyPath) ? CAOrigin::Replaced
                                                                        : CAOrigin::Created;
    if (loaded && dueForRenewal(ca.cert.get(), now)) origin = CAOrigin::Renewed;
    if (origin != CAOrigin::Loaded) {
        if (origin == CAOrigin::Replaced) {
            keepAside(caCertPath);
            keepAside(caKeyPath);
        }
        auto key = generateRSAKey();
        if (key.error) return Out::failure(key.error);
        auto der = createCACertificate(key.value.get(), {now - hour, addCalendarYears(now, 5)}, lanIP);
        if (der.error) return Out::failure(der.error);
        auto cert = parseCertificate(der.value);
        if (cert.error) return Out::failure(cert.error);
        auto keyDer = encodeRSAPrivateKey(key.value.get());
        if (keyDer.error) return Out::failure(keyDer.error);
        ca = LoadedCA{std::move(cert.value), std::move(key.value), std::move(der.value)};
        if (auto err = writeCA(caCertPath, pemEncode(kCertType, ca.der), caKeyPath, pemEncode(kKeyType, keyDer.value)))
            return Out::failure(err);
        // Server certificates of the old CA would no longer verify.
        removeServerFiles(dir);
    }

    if (origin != CAOrigin::Loaded ||
        !serverFilesReusable(serverCertPath, serverKeyPath, lanIP, ca.cert.get(), ca.key.get(), now)) {
        auto serverKey = generateRSAKey();
        if (serverKey.error) return Out::failure(serverKey.error);
        auto serverDer = createServerCertificate(lanIP, serverKey.value.get(), ca.cert.get(), ca.key.get(),
                                                 {now - hour, addCalendarYears(now, 1)});
        if (serverDer.error) return Out::failure(serverDer.error);
        auto serverKeyDer = encodeRSAPrivateKey(serverKey.value.get());
        if (serverKeyDer.error) return Out::failure(serverKeyDer.error);
        if (auto err = writeFile(serverCertPath, pemEncode(kCertType, serverDer.value), 0644)) return Out::failure(err);
        if (auto err = writeFile(serverKeyPath, pemEncode(kKeyType, serverKeyDer.value), 0600))
            return Out::failure(err);
    }

    const bool suggest = origin == CAOrigin::Loaded && !hasNameConstraints(ca.cert.get()) && firstSuggestion(dir);
    return Out::success(CertFiles{pathText(serverCertPath), pathText(serverKeyPath), std::move(ca.der), origin, suggest,
                                  pathText(dir)});
}

}  // namespace lq::certs
