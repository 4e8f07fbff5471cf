// The setup page: two cards, each with a QR code, a button and the link as
// text, all pointing at the LAN address.
#include <array>
#include <mutex>
#include <string>

#include "certs/certs.h"
#include "certs/qr_code.h"
#include "http/access.h"
#include "http/embedded.h"
#include "http/reply.h"

namespace lq::certs {
namespace {

constexpr int kSetupQRSide = 360;

std::string qrQuery(const std::string& target) {
    return "size=" + std::to_string(kSetupQRSide) + "x" + std::to_string(kSetupQRSide) +
           "&data=" + urlQueryEscape(target);
}

// Root-relative: the pictures come from the server that served the page,
// whether it was opened through 127.0.0.1 or through the LAN address.
std::string qrImageURL(const std::string& target) { return std::string(kQRCodePath) + "?" + qrQuery(target); }

// The trust profile's address and the capture page's.
std::array<std::string, 2> setupURLs(const SetupInfo& info) {
    return {"http://" + info.lanIP + ":" + std::to_string(info.setupPort) + "/Lanternquill-CA.mobileconfig",
            "https://" + info.lanIP + ":" + std::to_string(info.appPort) + "/"};
}

}  // namespace

std::string urlQueryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case ' ': out += "%20"; break;
            case ':': out += "%3A"; break;
            case '/': out += "%2F"; break;
            case '?': out += "%3F"; break;
            case '&': out += "%26"; break;
            case '=': out += "%3D"; break;
            case '#': out += "%23"; break;
            default: out += c;
        }
    }
    return out;
}

std::array<std::string, 2> setupQRQueries(const SetupInfo& info) {
    const auto [profileURL, appURL] = setupURLs(info);
    return {qrQuery(profileURL), qrQuery(appURL)};
}

void SetupQRCodes::handle(const SetupInfo& info, http::Request& req, http::Response& res) {
    std::string picture;
    {
        std::lock_guard lock(mu_);
        if (lanIP_ != info.lanIP || pictures_[0].empty()) {
            lanIP_ = info.lanIP;
            queries_ = setupQRQueries(info);
            const auto urls = setupURLs(info);
            for (std::size_t i = 0; i < 2; ++i) {
                auto svg = qrCodeSVG(urls[i], kSetupQRSide, kSetupQRSide);
                pictures_[i] = svg.ok() ? svg.value : std::string();
            }
        }
        for (std::size_t i = 0; i < 2; ++i)
            if (req.rawQuery == queries_[i]) picture = pictures_[i];
    }
    if (picture.empty()) {
        if (http::allowRequest(http::kPCOnly, {}, req, res)) qrCodeHandler(req, res);
        return;
    }
    if (!http::checkMethod(req, res, {"GET", "HEAD"})) return;
    res.setHeader("Content-Type", "image/svg+xml");
    res.setHeader("Cache-Control", "public, max-age=86400");
    res.write(picture);
}

void setupPage(const SetupInfo& info, http::Request&, http::Response& res) {
    const auto [profileURL, appURL] = setupURLs(info);

    const auto* page = http::findEmbedded(lq_certs_files, lq_certs_files_count, "setup.html");
    if (page == nullptr) {
        http::writeTextError(res, 500, "setup page missing");
        return;
    }
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    const std::array<std::pair<std::string_view, std::string>, 4> values{{
        {"{{profileQR}}", qrImageURL(profileURL)},
        {"{{profileURL}}", profileURL},
        {"{{appQR}}", qrImageURL(appURL)},
        {"{{appURL}}", appURL},
    }};
    // One pass over the template; inserted values are never scanned again.
    std::string body;
    std::string_view rest = page->data;
    body.reserve(rest.size() + 512);
    for (;;) {
        auto open = rest.find("{{");
        if (open == std::string_view::npos) break;
        body.append(rest.substr(0, open));
        rest.remove_prefix(open);
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (rest.substr(0, name.size()) == name) {
                body += value;
                rest.remove_prefix(name.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            body += "{{";
            rest.remove_prefix(2);
        }
    }
    body.append(rest);
    res.setStatus(200);
    res.write(body);
}

}  // namespace lq::certs
