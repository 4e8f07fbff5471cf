#pragma once
// The local certificate authority, the server certificate for the LAN
// address, the phone trust profile and the setup page.
#include <filesystem>
#include <string>

#include "http/message.h"
#include "platform/error.h"

namespace lq::certs {

struct CertFiles {
    std::string certFile;  // server certificate (PEM)
    std::string keyFile;   // server key (PEM)
    std::string caDer;     // the CA certificate's DER bytes
};

// Makes sure a usable CA exists under `dataFolder`/"lan-cert" and issues a
// server certificate for `lanIP`.
Result<CertFiles> ensureCertificates(const std::filesystem::path& dataFolder, const std::string& lanIP);

// The trust profile download; `caDer` empty means the CA is not ready.
void mobileConfigHandler(const std::string& caDer, http::Request& req, http::Response& res);

struct SetupInfo {
    std::string lanIP;
    int setupPort = 8765;
    int appPort = 8766;
};

// The setup page with its QR codes.
void setupPage(const SetupInfo& info, http::Request& req, http::Response& res);

}  // namespace lq::certs
