// The trust profile: the CA certificate as a root-certificate payload that
// the phone offers to install.
#include "base/text.h"
#include "certs/authority.h"
#include "certs/certs.h"
#include "http/handler_replies.h"

namespace lq::certs {
namespace {

constexpr std::string_view kProfileFileName = "Lanternquill-CA.mobileconfig";
// Both UUIDs are constants, so profiles made for different CAs differ only in the certificate
// data.
constexpr std::string_view kPayloadUUID = "A81B6F72-5B21-4F29-9C6B-11007E4A0001";
constexpr std::string_view kProfileUUID = "A81B6F72-5B21-4F29-9C6B-11007E4A0002";

// Three values go in, in this order: the certificate in base64, the payload
// UUID, the profile UUID. The last line has no line feed.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>PayloadContent</key><array><dict>\n"
    "<key>PayloadCertificateFileName</key><string>Lanternquill-CA.cer</string>\n"
    "<key>PayloadContent</key><data>";
// Closes the data element right behind the base64 text. The com.apple.security.root type is what
// marks that data as a root certificate.
constexpr std::string_view kAfterData =
    "</data>\n"
    "<key>PayloadDescription</key><string>Lanternquill local HTTPS root certificate</string>\n"
    "<key>PayloadDisplayName</key><string>Lanternquill Local CA</string>\n"
    "<key>PayloadIdentifier</key><string>local.lanternquill.ca</string>\n"
    "<key>PayloadType</key><string>com.apple.security.root</string>\n"
    "<key>PayloadUUID</key><string>";
// Ends the inner certificate payload and goes on with the outer profile's own keys. iOS matches an
// installed profile by this outer identifier, so keeping it lets a new CA's profile replace the
// old one.
constexpr std::string_view kAfterPayloadUUID =
    "</string>\n"
    "<key>PayloadVersion</key><integer>1</integer>\n"
    "</dict></array>\n"
    "<key>PayloadDisplayName</key><string>Lanternquill Local CA</string>\n"
    "<key>PayloadIdentifier</key><string>local.lanternquill.profile</string>\n"
    "<key>PayloadOrganization</key><string>Lanternquill</string>\n"
    "<key>PayloadType</key><string>Configuration</string>\n"
    "<key>PayloadUUID</key><string>";
constexpr std::string_view kTail =
    "</string>\n"
    "<key>PayloadVersion</key><integer>1</integer>\n"
    "</dict></plist>";

}  // namespace

// Nothing is escaped: the base64 alphabet and the fixed UUIDs hold no character that is special in
// XML.
std::string mobileConfigBody(std::string_view caDer) {
    std::string body;
    // Base64 turns 3 bytes into 4 characters, so 900 bytes take 1200. The 80 covers the two
    // 36-character UUIDs, 72 together, and leaves 8 for padding: 901 bytes need 1204 where the
    // division gives 1201.
    body.reserve(kHead.size() + kAfterData.size() + kAfterPayloadUUID.size() + kTail.size() + caDer.size() * 4 / 3 +
                 80);
    body += kHead;
    body += text::base64(caDer);
    body += kAfterData;
    body += kPayloadUUID;
    body += kAfterPayloadUUID;
    body += kProfileUUID;
    body += kTail;
    return body;
}

// The request is not looked at, so the answer depends on caDer alone.
void mobileConfigHandler(const std::string& caDer, http::Request&, http::Response& res) {
    if (caDer.empty()) {
        http::writeTextError(res, 500, "CA not ready");
        return;
    }
    res.setStatus(200);
    // This type is how iOS recognises a configuration profile and offers to install it.
    res.setHeader("Content-Type", "application/x-apple-aspen-config");
    res.setHeader("Content-Disposition", "attachment; filename=\"" + std::string(kProfileFileName) + "\"");
    res.write(mobileConfigBody(caDer));
}

}  // namespace lq::certs
