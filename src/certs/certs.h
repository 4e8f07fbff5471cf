#pragma once
// The local certificate authority, the server certificate for the LAN
// address, the phone trust profile and the setup page.
#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ports.h"
#include "http/message.h"

namespace lq::certs {

// Where this start's CA came from.
enum class CAOrigin {
    Loaded,    // the stored CA, as before
    Created,   // none was stored: the first start
    Replaced,  // the stored files were unusable: kept aside as "<name>.bad"
    Renewed,   // the stored CA was close to its expiry
};

struct CertFiles {
    std::string certFile;  // server certificate (PEM)
    std::string keyFile;   // server key (PEM)
    std::string caDer;     // the CA certificate's DER bytes
    CAOrigin caOrigin = CAOrigin::Loaded;
    // A stored CA without name constraints, whose renewal has not been
    // suggested yet (it is suggested once: a file notes it was).
    bool suggestConstraints = false;
    std::string certFolder;
};

// Makes sure a usable CA exists under `dataFolder`/"lan-cert" (a new one when
// its files are missing, unusable or within 30 days of expiry) and issues a
// fresh server certificate and key for `lanIP`. Every failure comes back as
// the error, with empty paths.
Result<CertFiles> ensureCertificates(const std::filesystem::path& dataFolder, const std::string& lanIP);

// The trust profile body for the CA certificate `caDer`.
std::string mobileConfigBody(std::string_view caDer);

// The trust profile download; `caDer` empty means the CA is not ready.
void mobileConfigHandler(const std::string& caDer, http::Request& req, http::Response& res);

struct SetupInfo {
    std::string lanIP;
    int setupPort = kSetupPort;
    int appPort = kAppPort;
    // The pairing key, for the page as the PC itself sees it; empty for
    // every other device, which is told to scan the PC's screen instead.
    std::string pairKey;
    // A new CA took the place of the one the phone trusts: it must install
    // the new trust profile.
    bool newCA = false;
};

// Escapes the characters that would end or split a query value
// (% space : / ? & = #) as %XX; every other byte is kept.
std::string urlQueryEscape(std::string_view text);

// The setup page with its QR codes, under a content policy that admits its
// own style sheet and this server's QR pictures and nothing else.
void setupPage(const SetupInfo& info, http::Request& req, http::Response& res);

// The queries of the setup page's two QR pictures (the trust profile's
// address, then the capture page's), as the page asks for them.
std::array<std::string, 2> setupQRQueries(const SetupInfo& info);

// The setup server's QR route. The page's two pictures are drawn once per
// LAN address and served from memory to anyone; any other picture (some
// 15 ms of work each) is drawn for the PC alone, so the LAN cannot keep the
// PC busy drawing.
class SetupQRCodes {
public:
    void handle(const SetupInfo& info, http::Request& req, http::Response& res);

private:
    std::mutex mu_;
    std::string lanIP_;  // what the pictures below are drawn for
    std::array<std::string, 2> queries_, pictures_;
};

}  // namespace lq::certs
