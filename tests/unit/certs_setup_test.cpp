// The setup page and the escaping of its QR targets.
#include <gtest/gtest.h>

#include <string>

#include <openssl/evp.h>

#include "base/text.h"
#include "certs/authority.h"
#include "certs/certs.h"
#include "certs/qr_code.h"
#include "test_request.h"

namespace {

using lq::http::Response;
using lq::http::TestRequest;

// Matches do not overlap, because the search resumes after the end of the last hit: "{{{" holds
// "{{" once. The needle must not be empty, since an empty one is found again at the same position
// and the loop would not end.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// A percent sign is escaped even where it already starts an escape, so "%25" becomes "%2525" and a
// reader that decodes once gets the input back. Plus signs and bytes above ASCII pass through
// unchanged.
TEST(UrlQueryEscape, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%b c", "a%25b%20c"},
        {"%25", "%2525"},
        {"https://192.168.1.20:8766/", "https%3A%2F%2F192.168.1.20%3A8766%2F"},
        {"?&=#", "%3F%26%3D%23"},
        {"a+b-c.d_e~", "a+b-c.d_e~"},
        {"\xe8\xa8\xbc", "\xe8\xa8\xbc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lq::certs::urlQueryEscape(c.in), c.out) << c.in;
}

// Runs setupPage directly, with no server, for one fixed LAN address. An empty pairKey stands for
// a page made without a pairing key.
Response page(const char* method, const char* target, std::string pairKey = {}, bool newCA = false) {
    TestRequest req(method, target);
    Response res;
    // No port is given here, yet the tests below expect 8765 and 8766 in the links.
    lq::certs::setupPage({.lanIP = "192.168.1.20", .pairKey = std::move(pairKey), .newCA = newCA}, req, res);
    return res;
}

TEST(SetupPage, LinksAndQRCodesPointAtTheLANAddress) {
    Response res = page("GET", "/?local=1");
    EXPECT_EQ(res.status(), 200);
    // findHeader returns a pointer, so its presence is asserted first; a missing header then ends
    // the test instead of being dereferenced on the next line.
    ASSERT_NE(res.findHeader("Content-Type"), nullptr);
    EXPECT_EQ(*res.findHeader("Content-Type"), "text/html; charset=utf-8");
    ASSERT_NE(res.findHeader("Cache-Control"), nullptr);
    EXPECT_EQ(*res.findHeader("Cache-Control"), "no-store");
    const std::string& body = res.body();

    // The certificate profile is fetched over plain HTTP and the app over HTTPS: the phone can
    // trust the second address after it has installed the CA from the first.
    const std::string profileURL = "http://192.168.1.20:8765/Lanternquill-CA.mobileconfig";
    const std::string appURL = "https://192.168.1.20:8766/";
    const std::string qr = "/v1/create-qr-code/?size=360x360&data=";
    // The closing quote is part of the needle, so a target with anything appended to it does not
    // match.
    EXPECT_EQ(count(body, "src=\"" + qr + "http%3A%2F%2F192.168.1.20%3A8765%2FLanternquill-CA.mobileconfig\""), 1u);
    EXPECT_EQ(count(body, "src=\"" + qr + "https%3A%2F%2F192.168.1.20%3A8766%2F\""), 1u);
    EXPECT_EQ(count(body, "href=\"" + profileURL + "\""), 1u);
    EXPECT_EQ(count(body, "href=\"" + appURL + "\""), 1u);
    EXPECT_EQ(count(body, ">" + profileURL + "</p>"), 1u);
    EXPECT_EQ(count(body, ">" + appURL + "</p>"), 1u);
    // Two in all means the href and the visible text. The QR source does not add a third, because
    // there the colon and slashes are escaped.
    EXPECT_EQ(count(body, profileURL), 2u);
    EXPECT_EQ(count(body, appURL), 2u);
    EXPECT_EQ(count(body, "<img "), 2u);
    EXPECT_EQ(count(body, "<a "), 2u);
    EXPECT_EQ(count(body, "127.0.0.1"), 0u);
    EXPECT_EQ(count(body, "{{"), 0u);
    EXPECT_EQ(count(body, "<script"), 0u);
    // Card one comes before card two, each with its QR, button, then the URL text.
    auto qr1 = body.find("8765%2FLanternquill"), btn1 = body.find(">証明書プロファイルを開く<");
    // The escaped slash keeps these two searches on the picture sources; in the links and the
    // visible text the port is followed by a plain "/".
    auto qr2 = body.find("8766%2F\""), btn2 = body.find(">Lanternquillを開く<");
    EXPECT_LT(qr1, btn1);
    EXPECT_LT(btn1, qr2);
    EXPECT_LT(qr2, btn2);
}

TEST(SetupPage, FixedTexts) {
    // Taken by value because the Response that page returns is gone after this statement, and a
    // reference into it would dangle.
    const std::string body = page("GET", "/").body();
    for (
        const char* textPiece : {
            "<html lang=\"ja\">",
            "<meta charset=\"utf-8\">",
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
            "<title>Lanternquill v13 Setup</title>",
            "<h1>Lanternquill v13</h1>",
            "Cloudflareなし・同じWi-Fi内でiPhoneとPCを直接接続します。",
            "<b>初回だけ証明書設定が必要です。</b> iPhoneとPCを同じWi-Fiに接続し、Windows Firewallは同一LANからの接続だけを自動許可します。",
            "<h2>① iPhoneに証明書を入れる</h2>",
            "<li>QRをiPhoneで読む（またはiPhoneでこのページを開く）</li>",
            "<li>「許可」→ プロファイルをダウンロード</li>",
            "<li>設定 → 一般 → VPNとデバイス管理 → <b>Lanternquill Local CA</b> → インストール</li>",
            "<li>設定 → 一般 → 情報 → 証明書信頼設定 → <b>Lanternquill Local CA</b> をON</li>",
            "<h2>② Lanternquillを開く</h2>",
            "<p>①の信頼設定が終わってから、このQRをSafariで開いて「カメラ開始」を押してください。</p>",
        })
        EXPECT_NE(body.find(textPiece), std::string::npos) << textPiece;
}

// The key handed to setupPage makes the difference, not the query: without a key, "/?local=1"
// gives the same page as "/", as AnyPathMethodOrQueryGetsTheSamePage shows.
TEST(SetupPage, OnlyThePCsScreenCarriesThePairingKey) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string pc = page("GET", "/?local=1", key).body();
    const std::string lan = page("GET", "/").body();
    // The PC: the QR code and the button pair the phone; the text shows the plain address.
    EXPECT_EQ(count(pc, "src=\"/v1/create-qr-code/?size=360x360&data=https%3A%2F%2F192.168.1.20%3A8766%2F%3Fpair%3D" +
                            key + "\""),
              1u);
    EXPECT_EQ(count(pc, "href=\"https://192.168.1.20:8766/?pair=" + key + "\""), 1u);
    EXPECT_EQ(count(pc, ">https://192.168.1.20:8766/</p>"), 1u);
    // One hit in the QR source and one in the button's link. The key is made of hex digits, which
    // need no escaping, so one search finds both and shows that the visible text leaves it out.
    EXPECT_EQ(count(pc, key), 2u);
    EXPECT_NE(pc.find("ペアリング用のキー"), std::string::npos);
    // Any other device: no key, and the way to get one.
    EXPECT_EQ(count(lan, "pair="), 0u);
    // The escaped form is searched as well, since a key inside a QR target would read "%3Fpair%3D"
    // and slip past the plain "pair=".
    EXPECT_EQ(count(lan, "%3Fpair"), 0u);
    EXPECT_NE(lan.find("ペアリングにはPCの画面に表示されているQRコードが必要です。"), std::string::npos);
}

TEST(SetupPage, ANewCAIsAnnouncedOnThePage) {
    const char* notice = "<b>証明書（CA）が新しくなりました。</b>";
    EXPECT_EQ(count(page("GET", "/").body(), notice), 0u);
    // The braces pass an empty pairing key, so the newCA flag is all that differs from the page
    // above.
    EXPECT_EQ(count(page("GET", "/", {}, true).body(), notice), 1u);
}

TEST(SetupPage, PolicyAdmitsItsOwnStyleSheetAndPicturesOnly) {
    Response res = page("GET", "/");
    ASSERT_NE(res.findHeader("Content-Security-Policy"), nullptr);
    const std::string policy = *res.findHeader("Content-Security-Policy");
    // The hash of the page's one style sheet, as a browser computes it.
    const std::string& body = res.body();
    // Seven is the length of "<style>". The hash covers exactly the text between the tags,
    // whitespace included, so a single changed space gives another hash and the browser would drop
    // the style sheet.
    auto open = body.find("<style>") + 7;
    std::string style = body.substr(open, body.find("</style>") - open);
    unsigned char digest[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(style.data(), style.size(), digest, &len, EVP_sha256(), nullptr), 1);
    const std::string hash = lq::text::base64(std::string(reinterpret_cast<char*>(digest), len));
    // The policy is compared as a whole, so an added source or a lost directive fails here.
    EXPECT_EQ(policy, "default-src 'none'; img-src 'self'; style-src 'sha256-" + hash +
                          "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    ASSERT_NE(res.findHeader("X-Frame-Options"), nullptr);
    EXPECT_EQ(*res.findHeader("X-Frame-Options"), "DENY");
    // The hash in style-src admits the style element but not style attributes, which a browser
    // would ignore under this policy.
    EXPECT_EQ(count(body, " style="), 0u);
}

TEST(SetupPage, AnyPathMethodOrQueryGetsTheSamePage) {
    const std::string want = page("GET", "/").body();
    // std::pair deduces const char* for both members, so literals of different lengths still give
    // one element type for the list.
    for (auto [method, target] : {std::pair{"GET", "/?local=1"}, std::pair{"GET", "/abc"}, std::pair{"POST", "/frame"},
                                  std::pair{"HEAD", "/favicon.ico"}}) {
        Response res = page(method, target);
        EXPECT_EQ(res.status(), 200) << method << " " << target;
        EXPECT_EQ(res.body(), want) << method << " " << target;
    }
}

}  // namespace

namespace qr {

// The Host header names the loopback address for LAN peers too, so the different answers below
// come from remoteAddr and not from what the request says about itself.
Response ask(lq::certs::SetupQRCodes& codes, const std::string& ip, const std::string& query, const char* peer,
             const char* method = "GET") {
    TestRequest req(method, "/v1/create-qr-code/?" + query, {{"Host", "127.0.0.1:8765"}});
    req.get().remoteAddr = peer;
    Response res;
    codes.handle({ip, 8765, 8766}, req, res);
    return res;
}

// The page's two pictures reach the LAN, drawn for the address the page
// names; any other picture is the PC's alone.
TEST(SetupQRCodes, ThePagesTwoForAnyoneOthersForThePC) {
    // One object serves both addresses in turn, so a picture kept from the first address must not
    // be answered for the second.
    lq::certs::SetupQRCodes codes;
    const char* lan = "10.0.0.9:5000";
    const char* pc = "127.0.0.1:5000";
    for (const std::string ip : {"192.168.1.20", "192.168.1.21"}) {
        SCOPED_TRACE(ip);
        // The queries come in the order of the targets below, the profile first and the app
        // second; the loop pairs them by index.
        const auto queries = lq::certs::setupQRQueries({ip, 8765, 8766});
        const std::string targets[] = {"http://" + ip + ":8765/Lanternquill-CA.mobileconfig",
                                       "https://" + ip + ":8766/"};
        for (int i = 0; i < 2; ++i) {
            Response res = ask(codes, ip, queries[i], lan);
            EXPECT_EQ(res.status(), 200);
            EXPECT_EQ(res.body(), lq::certs::qrCodeSVG(targets[i], 360, 360).value);
            EXPECT_EQ(*res.findHeader("Content-Type"), "image/svg+xml");
            EXPECT_EQ(*res.findHeader("Cache-Control"), "public, max-age=86400");
            EXPECT_EQ(ask(codes, ip, queries[i], lan, "HEAD").status(), 200);
            // A LAN peer gets 405 for a POST to one of the page's pictures, but 403 for a POST to
            // another picture further down: the refusal of the peer comes before the check of the
            // method.
            EXPECT_EQ(ask(codes, ip, queries[i], lan, "POST").status(), 405);
        }
        const std::string other = "size=64x64&data=x";
        Response refused = ask(codes, ip, other, lan);
        EXPECT_EQ(refused.status(), 403);
        EXPECT_EQ(refused.body(), "this page is only available on this PC (http://127.0.0.1:8765/)\n");
        EXPECT_EQ(ask(codes, ip, other, lan, "POST").status(), 403);
        Response mine = ask(codes, ip, other, pc);
        EXPECT_EQ(mine.status(), 200);
        EXPECT_EQ(mine.body(), lq::certs::qrCodeSVG("x", 64, 64).value);
        // The PC may choose its own text and size, but a size of 1x1 is still turned down as a bad
        // request.
        EXPECT_EQ(ask(codes, ip, "size=1x1&data=x", pc).status(), 400);
    }
}

}  // namespace qr
