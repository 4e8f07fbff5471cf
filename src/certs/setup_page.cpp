// The setup page: two cards, each with a QR code, a button and the link as
// text, all pointing at the LAN address.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/text.h"
#include "certs/authority.h"
#include "certs/certs.h"
#include "certs/page_files.h"
#include "certs/pairing.h"
#include "certs/qr_code.h"
#include "http/access.h"
#include "http/handler_replies.h"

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

constexpr std::string_view kPairedNote =
    "このQRコードには、このPCとのペアリング用のキーが入っています。iPhoneのカメラで読み取ると、そのiPhoneだけがPCへ映像を送れるようになります。";
constexpr std::string_view kUnpairedNote =
    "ペアリングにはPCの画面に表示されているQRコードが必要です。PCでこのページを開き、②のQRコードをiPhoneで読み取ってください。";
constexpr std::string_view kNewCANotice =
    "<div class=\"warn notice\"><b>証明書（CA）が新しくなりました。</b> "
    "iPhoneで①の証明書プロファイルを入れ直し、証明書信頼設定で新しい「Lanternquill Local CA」をONにしてください。"
    "古いプロファイルは削除して構いません。</div>\n";

std::string sha256Bytes(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), len);
}

// The page's content policy: its one inline style sheet by its hash, the QR
// pictures from this server, nothing else (it has no script).
std::string pagePolicy(std::string_view page) {
    std::string policy = "default-src 'none'; img-src 'self'; ";
    auto open = page.find("<style>");
    auto close = page.find("</style>");
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        open += 7;
        policy += "style-src 'sha256-" + text::base64(sha256Bytes(page.substr(open, close - open))) + "'; ";
    }
    return policy + "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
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
        // For the PC only: its own setup page (any loopback name) may ask.
        const std::string port = ":" + std::to_string(info.setupPort);
        const std::vector<std::string> own{"http://127.0.0.1" + port, "http://localhost" + port, "http://[::1]" + port};
        if (http::allowRequest(http::kPCOnly, own, req, res, {}, accessRefusals())) qrCodeHandler(req, res);
        return;
    }
    if (!http::checkMethod(req, res, {"GET", "HEAD"})) return;
    res.setHeader("Content-Type", "image/svg+xml");
    res.setHeader("Cache-Control", "public, max-age=86400");
    res.write(picture);
}

void setupPage(const SetupInfo& info, http::Request&, http::Response& res) {
    const auto [profileURL, appURL] = setupURLs(info);
    // The PC's screen shows the address that pairs the phone which reads it.
    const std::string appLink = info.pairKey.empty() ? appURL : appURL + "?pair=" + info.pairKey;

    const auto* page = http::findEmbedded(pageFiles(), "setup.html");
    if (page == nullptr) {
        http::writeTextError(res, 500, "setup page missing");
        return;
    }
    static const std::string policy = pagePolicy(page->data);
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Content-Security-Policy", policy);
    res.setHeader("X-Frame-Options", "DENY");
    // A page that may carry the key is kept by no cache.
    res.setHeader("Cache-Control", "no-store");
    const std::array<std::pair<std::string_view, std::string>, 7> values{{
        {"{{profileQR}}", qrImageURL(profileURL)},
        {"{{profileURL}}", profileURL},
        {"{{appQR}}", qrImageURL(appLink)},
        {"{{appLink}}", appLink},
        {"{{appURL}}", appURL},
        {"{{pairNote}}", std::string(info.pairKey.empty() ? kUnpairedNote : kPairedNote)},
        {"{{caNotice}}", info.newCA ? std::string(kNewCANotice) : std::string()},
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
