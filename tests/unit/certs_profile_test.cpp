// The trust profile download.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/text.h"
#include "certs/authority.h"
#include "certs/certs.h"
#include "test_request.h"

namespace {

using lq::http::Response;
using lq::http::TestRequest;

// Independent of the encoder under test: OpenSSL's block decoder, with the
// padding bytes it leaves taken off.
std::string base64Decode(const std::string& text) {
    // Room for three bytes per four characters, which is what EVP_DecodeBlock writes even when the
    // text ends in padding.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    out.resize(static_cast<std::size_t>(n));
    // Each "=" at the end stands for one zero byte too many in the decoded output: "MIIBCv/+AD8="
    // has 12 characters and decodes to 9 bytes, and its one "=" brings that down to the real 8.
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(out.size() - pad);
    return out;
}

TEST(MobileConfig, ExactBodyForAKnownCertificate) {
    // The length is given because the seventh byte is zero; without it the string would stop after
    // six bytes. The encoded form contains both "/" and "+", so an encoder using the URL-safe
    // alphabet would fail here.
    const std::string der("\x30\x82\x01\x0a\xff\xfe\x00\x3f", 8);  // "MIIBCv/+AD8="
    // The whole body is compared byte for byte, so layout counts too: the base64 stands on one
    // line inside its data element, and no newline follows the closing plist tag.
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>PayloadContent</key><array><dict>\n"
        "<key>PayloadCertificateFileName</key><string>Lanternquill-CA.cer</string>\n"
        "<key>PayloadContent</key><data>MIIBCv/+AD8=</data>\n"
        "<key>PayloadDescription</key><string>Lanternquill local HTTPS root certificate</string>\n"
        "<key>PayloadDisplayName</key><string>Lanternquill Local CA</string>\n"
        "<key>PayloadIdentifier</key><string>local.lanternquill.ca</string>\n"
        "<key>PayloadType</key><string>com.apple.security.root</string>\n"
        "<key>PayloadUUID</key><string>A81B6F72-5B21-4F29-9C6B-11007E4A0001</string>\n"
        "<key>PayloadVersion</key><integer>1</integer>\n"
        "</dict></array>\n"
        "<key>PayloadDisplayName</key><string>Lanternquill Local CA</string>\n"
        "<key>PayloadIdentifier</key><string>local.lanternquill.profile</string>\n"
        "<key>PayloadOrganization</key><string>Lanternquill</string>\n"
        "<key>PayloadType</key><string>Configuration</string>\n"
        "<key>PayloadUUID</key><string>A81B6F72-5B21-4F29-9C6B-11007E4A0002</string>\n"
        "<key>PayloadVersion</key><integer>1</integer>\n"
        "</dict></plist>";

    TestRequest req("GET", "/Lanternquill-CA.mobileconfig");
    Response res;
    lq::certs::mobileConfigHandler(der, req, res);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.body(), want);
    ASSERT_NE(res.findHeader("Content-Type"), nullptr);
    EXPECT_EQ(*res.findHeader("Content-Type"), "application/x-apple-aspen-config");
    ASSERT_NE(res.findHeader("Content-Disposition"), nullptr);
    EXPECT_EQ(*res.findHeader("Content-Disposition"), "attachment; filename=\"Lanternquill-CA.mobileconfig\"");
    // No caching header is sent with the profile, and the count of two below makes any further
    // header fail the test.
    EXPECT_EQ(res.findHeader("Cache-Control"), nullptr);
    EXPECT_EQ(res.headers().size(), 2u);
}

TEST(MobileConfig, CarriesARealCertificateThatDecodesBack) {
    auto key = lq::certs::generateRSAKey();
    ASSERT_TRUE(key.ok());
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Whole seconds, since a certificate keeps no fractions; one day of validity is enough because
    // only the encoding is checked, not the trust.
    auto der = lq::certs::createCACertificate(key.value.get(), {now, now + std::chrono::hours(24)});
    ASSERT_TRUE(der.ok());
    std::string body = lq::certs::mobileConfigBody(der.value);
    auto open = body.find("<data>");
    auto close = body.find("</data>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // 6 is the length of "<data>", so this is exactly the text between the tags. Unlike a PEM body
    // it must hold no line breaks or spaces.
    std::string b64 = body.substr(open + 6, close - open - 6);
    EXPECT_EQ(b64.find_first_of("\r\n "), std::string::npos);
    EXPECT_EQ(base64Decode(b64), der.value);
}

TEST(Pem, BodyIsBase64InLinesOf64Characters) {
    // 10000 bytes: full lines and a short last one ending in padding.
    std::string der;
    // Multiplying by 7 runs through all 256 byte values in each stretch of 256, and i / 256 shifts
    // every stretch by one, so a lost, repeated or swapped piece changes the decoded result.
    for (int i = 0; i < 10000; ++i) der += static_cast<char>(i * 7 + i / 256);
    const std::string pem = lq::certs::pemEncode("CERTIFICATE", der);
    const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
    ASSERT_EQ(pem.substr(0, begin.size()), begin);
    ASSERT_EQ(pem.substr(pem.size() - end.size()), end);
    std::string joined;
    std::size_t lines = 0;
    // The loop walks the body from just after the BEGIN line to the start of the END line,
    // stepping over one newline each time and counting lines as it goes.
    for (std::size_t pos = begin.size(); pos < pem.size() - end.size(); ++lines) {
        const auto eol = pem.find('\n', pos);
        ASSERT_NE(eol, std::string::npos);
        const auto line = pem.substr(pos, eol - pos);
        // A line with another body line after it must be full. The last one takes the rest: 10000
        // bytes make 3334 groups of four, 13336 characters, which is 208 full lines and one of 24.
        EXPECT_EQ(line.size(), eol + 1 < pem.size() - end.size() ? 64u : (der.size() + 2) / 3 * 4 % 64) << lines;
        joined += line;
        pos = eol + 1;
    }
    // The character count divided by 64 and rounded up, here 209 lines.
    EXPECT_EQ(lines, ((der.size() + 2) / 3 * 4 + 63) / 64);
    EXPECT_EQ(base64Decode(joined), der);
    // A body that fills its last line exactly has no empty line after it.
    EXPECT_EQ(lq::certs::pemEncode("X", std::string(48, 'a')).find("\n\n"), std::string::npos);
}

TEST(MobileConfig, RequestIsIgnoredAndMissingCAIs500) {
    const std::string der = "\x30\x00";
    Response plain;
    TestRequest get("GET", "/Lanternquill-CA.mobileconfig");
    // This plain GET is the reference; the method, query and body of the requests in the loop must
    // change neither the body nor the headers of the reply.
    lq::certs::mobileConfigHandler(der, get, plain);
    for (auto [method, target] : {std::pair{"POST", "/Lanternquill-CA.mobileconfig"},
                                  std::pair{"GET", "/Lanternquill-CA.mobileconfig?x=1&ts=5"},
                                  std::pair{"DELETE", "/Lanternquill-CA.mobileconfig"}}) {
        TestRequest req(method, target, {}, "body");
        Response res;
        lq::certs::mobileConfigHandler(der, req, res);
        EXPECT_EQ(res.status(), 200) << method << " " << target;
        EXPECT_EQ(res.body(), plain.body()) << method << " " << target;
        EXPECT_EQ(res.headers(), plain.headers()) << method << " " << target;
    }

    Response res;
    // An empty certificate string is how the handler learns that there is no CA. It then answers
    // with an error as plain text instead of a profile holding no certificate.
    lq::certs::mobileConfigHandler("", get, res);
    EXPECT_EQ(res.status(), 500);
    EXPECT_EQ(res.body(), "CA not ready\n");
    ASSERT_NE(res.findHeader("Content-Type"), nullptr);
    EXPECT_EQ(*res.findHeader("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
