// ensureCertificates: reuse or replace the local CA, then issue the server
// certificate for this start.
#include "certs/certs.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/err.h>

#include "certs/authority.h"
#include "platform/console.h"

namespace lq::certs {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCertType = "CERTIFICATE";
constexpr const char* kKeyType = "RSA PRIVATE KEY";
// A CA this close to its Not after is replaced.
constexpr auto kRenewBefore = std::chrono::hours(720);

// Paths as UTF-8 text: for messages, and for the TLS layer, whose OpenSSL
// file functions take UTF-8 names on Windows.
std::string text(const fs::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string systemError(int code) { return std::error_code(code, std::generic_category()).message(); }

// Creates `dir` and any missing parents, each with owner-only access. An
// existing folder keeps its mode.
Error makeFolder(const fs::path& dir) {
#ifdef _WIN32
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("create folder " + text(dir) + ": " + ec.message());
    return Error();
#else
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error("create folder " + text(dir) + ": " + text(p) + " is not a folder");
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return Error("create folder " + text(*it) + ": " + systemError(errno));
    }
    return Error();
#endif
}

Result<std::string> readFile(const fs::path& path) {
#ifdef _WIN32
    std::FILE* f = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (f == nullptr) return Result<std::string>::fail("read " + text(path) + ": " + systemError(errno));
    std::string data;
    char buf[8192];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, n);
        if (n < sizeof buf) break;
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Result<std::string>::fail("read " + text(path) + ": read failed");
    return {std::move(data), Error()};
}

// Creates or truncates `path`, sets `mode` and writes `data`.
Error writeFile(const fs::path& path, const std::string& data, [[maybe_unused]] unsigned mode) {
#ifdef _WIN32
    std::FILE* f = ::_wfopen(path.c_str(), L"wb");
    if (f == nullptr) return Error("write " + text(path) + ": " + systemError(errno));
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = ok && std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return Error("write " + text(path) + ": write failed");
    return Error();
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error("write " + text(path) + ": " + systemError(errno));
    // An existing file keeps its old mode through open(); a key file must not.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        return Error("write " + text(path) + ": " + systemError(e));
    }
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            return Error("write " + text(path) + ": " + systemError(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before it is closed: the CA files are renamed into place next,
    // and a rename must never publish a file whose bytes are still in flight.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return Error("write " + text(path) + ": " + systemError(e));
    }
    if (::close(fd) != 0) return Error("write " + text(path) + ": " + systemError(errno));
    return Error();
#endif
}

Error renameOver(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Error("write " + text(to) + ": " + ec.message());
    return Error();
}

void removeQuietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove(p, ignored);
}

void syncFolder([[maybe_unused]] const fs::path& dir) {
#ifndef _WIN32
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}

fs::path staged(const fs::path& p) {
    fs::path t = p;
    t += ".tmp";
    return t;
}

struct LoadedCA {
    ossl::Cert cert;
    ossl::PKey key;
    std::string der;
};

// The certificate in a PEM file and its DER bytes; false when unusable.
bool readCertFile(const fs::path& path, ossl::Cert& cert, std::string& der) {
    auto pem = readFile(path);
    if (pem.error) return false;
    auto block = pemFirstBlock(pem.value);
    if (block.error) return false;
    auto parsed = parseCertificate(block.value);
    if (parsed.error) return false;
    cert = std::move(parsed.value);
    der = std::move(block.value);
    return true;
}

bool readKeyFile(const fs::path& path, ossl::PKey& key) {
    auto pem = readFile(path);
    if (pem.error) return false;
    auto block = pemFirstBlock(pem.value);
    if (block.error) return false;
    auto parsed = parseRSAPrivateKey(block.value);
    if (parsed.error) return false;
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
    if (readCertFile(staged(certPath), cert, der) && readKeyFile(keyPath, key)) {
        if (X509_check_private_key(cert.get(), key.get()) == 1) renameOver(staged(certPath), certPath);
        ERR_clear_error();
    }
    removeQuietly(staged(certPath));
    removeQuietly(staged(keyPath));
}

// Writes the CA pair as described at finishCAWrite.
Error writeCA(const fs::path& dir, const fs::path& certPath, const std::string& certPem, const fs::path& keyPath,
              const std::string& keyPem) {
    Error err = writeFile(staged(certPath), certPem, 0644);
    if (!err) err = writeFile(staged(keyPath), keyPem, 0600);
    if (!err) err = renameOver(staged(keyPath), keyPath);
    if (err) {
        removeQuietly(staged(certPath));
        removeQuietly(staged(keyPath));
        return err;
    }
    // From here the staged certificate is the only one that fits the key: a
    // failed rename leaves it for the next start to move into place.
    err = renameOver(staged(certPath), certPath);
    syncFolder(dir);
    return err;
}

// A CA key that other users may read is no longer the PC's alone; it is set
// back to owner-only. (Windows folders under the user's profile are private
// by their access lists, which this does not inspect.)
Error keepKeyPrivate([[maybe_unused]] const fs::path& keyPath) {
#ifndef _WIN32
    struct stat st{};
    if (::stat(keyPath.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return Error();
    if (::chmod(keyPath.c_str(), 0600) != 0)
        return Error("make " + text(keyPath) + " owner-only: " + systemError(errno));
    console::line({"[Cert] The CA key file was readable by other users; it is now owner-only (0600)"});
#endif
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
        if (text(it->path().filename()).rfind("server-", 0) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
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
    if (auto address = parseIPv4(lanIP); address.error) return Out{{}, address.error};
    const fs::path dir = dataFolder / "lan-cert";
    if (auto err = makeFolder(dir)) return Out{{}, err};
    const fs::path caCertPath = dir / "ca-cert.pem";
    const fs::path caKeyPath = dir / "ca-key.pem";
    const fs::path serverCertPath = dir / ("server-" + underscored(lanIP) + ".pem");
    const fs::path serverKeyPath = dir / ("server-" + underscored(lanIP) + "-key.pem");

    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto hour = std::chrono::hours(1);

    finishCAWrite(caCertPath, caKeyPath);
    if (auto err = keepKeyPrivate(caKeyPath)) return Out{{}, err};
    LoadedCA ca;
    bool loaded = loadCA(caCertPath, caKeyPath, ca);
    if (!loaded || dueForRenewal(ca.cert.get(), now)) {
        auto key = generateRSAKey();
        if (key.error) return Out{{}, key.error};
        auto der = createCACertificate(key.value.get(), {now - hour, addCalendarYears(now, 5)});
        if (der.error) return Out{{}, der.error};
        auto cert = parseCertificate(der.value);
        if (cert.error) return Out{{}, cert.error};
        auto keyDer = encodeRSAPrivateKey(key.value.get());
        if (keyDer.error) return Out{{}, keyDer.error};
        ca = LoadedCA{std::move(cert.value), std::move(key.value), std::move(der.value)};
        if (auto err = writeCA(dir, caCertPath, pemEncode(kCertType, ca.der), caKeyPath,
                               pemEncode(kKeyType, keyDer.value)))
            return Out{{}, err};
        // Server certificates of the old CA would no longer verify.
        removeServerFiles(dir);
    }

    auto serverKey = generateRSAKey();
    if (serverKey.error) return Out{{}, serverKey.error};
    auto serverDer = createServerCertificate(lanIP, serverKey.value.get(), ca.cert.get(), ca.key.get(),
                                             {now - hour, addCalendarYears(now, 1)});
    if (serverDer.error) return Out{{}, serverDer.error};
    auto serverKeyDer = encodeRSAPrivateKey(serverKey.value.get());
    if (serverKeyDer.error) return Out{{}, serverKeyDer.error};
    if (auto err = writeFile(serverCertPath, pemEncode(kCertType, serverDer.value), 0644)) return Out{{}, err};
    if (auto err = writeFile(serverKeyPath, pemEncode(kKeyType, serverKeyDer.value), 0600)) return Out{{}, err};

    return {CertFiles{text(serverCertPath), text(serverKeyPath), std::move(ca.der)}, Error()};
}

}  // namespace lq::certs
