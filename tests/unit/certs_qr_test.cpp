// The setup server's own QR pictures: bad queries, and the drawn modules
// read back from the SVG.
#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.hpp>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "certs/qr_code.h"
#include "test_request.h"

namespace {

using lq::http::Response;
using lq::http::TestRequest;
using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// The query is passed with its leading "?", or empty for none, and goes to the handler directly,
// with no server or socket between them.
Response ask(const std::string& method, const std::string& query) {
    TestRequest req(method, "/v1/create-qr-code/" + query);
    Response res;
    lq::certs::qrCodeHandler(req, res);
    return res;
}

// A header that is absent reads as "(none)", so tests can compare it like any other value without
// dereferencing a null pointer.
std::string header(const Response& res, const char* name) {
    const std::string* v = res.findHeader(name);
    return v ? *v : "(none)";
}

TEST(QRCodeRoute, BadQueries) {
    const std::string dataRequired = "data required\n";
    const std::string badSize = "size must be WxH, each from 64 to 2048\n";
    const std::string tooLong = "data too long for a QR code\n";
    // The data is checked before the size: an empty query lacks both and is answered with "data
    // required". Names are case-sensitive, so "Data" does not count. 63 and 2049 lie just outside
    // the range, and 4294967360 is 2^32 + 64, which would wrap to an acceptable 64 if it were read
    // into 32 bits.
    struct Case {
        std::string query;
        // A reference to one of the three messages above, which outlive the table.
        const std::string& body;
    } cases[] = {
        {"", dataRequired},
        {"?size=360x360", dataRequired},
        {"?size=360x360&data=", dataRequired},
        {"?size=360x360&Data=x", dataRequired},
        {"?data=x", badSize},
        {"?size=&data=x", badSize},
        {"?size=360&data=x", badSize},
        {"?size=x360&data=x", badSize},
        {"?size=360x&data=x", badSize},
        {"?size=63x360&data=x", badSize},
        {"?size=360x2049&data=x", badSize},
        {"?size=-360x360&data=x", badSize},
        {"?size=360x360x360&data=x", badSize},
        {"?size=4294967360x360&data=x", badSize},
        {"?size=360.5x360&data=x", badSize},
        // Level M holds at most 2331 bytes (level L would take 2953), and
        // 5596 digits.
        {"?size=360x360&data=" + std::string(2332, 'a'), tooLong},
        {"?size=360x360&data=" + std::string(5597, '7'), tooLong},
        {"?size=360x360&data=" + std::string(100000, '7'), tooLong},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters, since the longest query here carries 100000 digits and would flood
        // a failure report.
        SCOPED_TRACE(c.query.substr(0, 60));
        Response res = ask("GET", c.query);
        EXPECT_EQ(res.status(), 400);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(res, "Cache-Control"), "(none)");
    }
}

TEST(QRCodeRoute, OnlyGetAndHead) {
    const std::string query = "?size=360x360&data=x";
    // Methods are compared exactly, so the lower-case "get" is refused like POST.
    for (const char* method : {"POST", "PUT", "get", "OPTIONS"}) {
        Response res = ask(method, query);
        EXPECT_EQ(res.status(), 405) << method;
        EXPECT_EQ(res.body(), "") << method;
    }
    Response get = ask("GET", query), head = ask("HEAD", query);
    EXPECT_EQ(get.status(), 200);
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.body(), get.body());  // the server drops a HEAD reply's body
}

// The SVG read back: its attributes and the module grid its path paints.
struct Picture {
    std::string width, height;
    // The viewBox numbers in their order: left, top, width, height.
    double box[4] = {};
    std::vector<std::vector<bool>> dark;  // [y][x] in view-box units, over 0..n
    int pathCount = 0;
};

Picture readSVG(const std::string& svg) {
    Picture p;
    std::smatch m;
    // The custom raw-string delimiter is needed because the pattern itself contains a closing
    // parenthesis followed by a quote. The matches point into svg and are overwritten by the next
    // search, so width, height and box are copied out first.
    EXPECT_TRUE(
        std::regex_search(svg, m, std::regex(R"re(^<svg [^>]*width="(\d+)" height="(\d+)" viewBox="([^"]*)")re")));
    p.width = m[1];
    p.height = m[2];
    std::istringstream(m[3].str()) >> p.box[0] >> p.box[1] >> p.box[2] >> p.box[3];
    EXPECT_NE(svg.find(" shape-rendering=\"crispEdges\""), std::string::npos);
    // A white background over the whole view box, under the path.
    std::ostringstream rect;
    // Rebuilt from the parsed numbers, so the background must cover the view box exactly and the
    // path must follow it directly; painted in the other order, the white would hide the code.
    rect << "<rect x=\"" << p.box[0] << "\" y=\"" << p.box[1] << "\" width=\"" << p.box[2] << "\" height=\"" << p.box[3]
         << "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    EXPECT_NE(svg.find(rect.str()), std::string::npos) << svg.substr(0, 300);

    for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++p.pathCount;
    // The space before d keeps the pattern from matching the end of a longer attribute name.
    EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re( d="([^"]*)")re")));
    const std::string d = m[1];
    // The code and its quiet zone are square and fill the shorter side, so that side gives the
    // grid size; a 58 by 29 box gives 29. Modules are addressed from 0, even where the box starts
    // at a negative coordinate.
    const int n = static_cast<int>(std::lround(std::min(p.box[2], p.box[3])));
    p.dark.assign(n, std::vector<bool>(n, false));
    // Each sub-path is an axis-aligned rectangle: fill its bounding box.
    std::istringstream in(d);
    char op;
    double x = 0, y = 0, minX = 0, minY = 0, maxX = 0, maxY = 0;
    while (in >> op) {
        // M is absolute and starts a new bounding box; h and v are relative and stretch it. For
        // example, "M4 4h7v1h-7z" spans x 4 to 11 and y 4 to 5, which paints the seven modules 4
        // to 10 of row 4.
        if (op == 'M') {
            in >> x >> y;
            minX = maxX = x;
            minY = maxY = y;
        } else if (op == 'h' || op == 'v') {
            double delta;
            in >> delta;
            (op == 'h' ? x : y) += delta;
            minX = std::min(minX, x), maxX = std::max(maxX, x);
            minY = std::min(minY, y), maxY = std::max(maxY, y);
        } else if (op == 'z') {
            // The upper edges are exclusive, as a rectangle from 4 to 5 covers one module. at()
            // throws for a module outside the grid, so a stray rectangle fails the test instead of
            // writing out of bounds.
            for (int yy = static_cast<int>(minY); yy < maxY; ++yy)
                for (int xx = static_cast<int>(minX); xx < maxX; ++xx) {
                    EXPECT_FALSE(p.dark.at(yy).at(xx)) << "module painted twice at " << xx << "," << yy;
                    p.dark.at(yy).at(xx) = true;
                }
        } else {
            // Reading stops here, because the numbers of an unknown command could not be told
            // apart from what follows.
            ADD_FAILURE() << "unexpected path command " << op;
            break;
        }
    }
    return p;
}

TEST(QRCodeRoute, DrawsTheLevelMCodeWithQuietZone) {
    for (const char* t : {"HELLO", "https://10.77.0.2:8766/", "http://10.77.0.2:8765/Lanternquill-CA.mobileconfig"}) {
        const std::string text = t;
        SCOPED_TRACE(text);
        Response res = ask("GET", "?size=360x360&data=" + text);
        ASSERT_EQ(res.status(), 200) << res.body();
        EXPECT_EQ(header(res, "Content-Type"), "image/svg+xml");
        EXPECT_NE(header(res, "Cache-Control").find("max-age="), std::string::npos);

        const Picture pic = readSVG(res.body());
        EXPECT_EQ(pic.width, "360");
        EXPECT_EQ(pic.height, "360");
        EXPECT_EQ(pic.pathCount, 1);
        // The expected code comes straight from the library: versions 1 to 40, automatic mask
        // (-1), and no raising of the error correction level when a higher one would fit the same
        // version.
        const QrCode want =
            QrCode::encodeSegments(QrSegment::makeSegments(text.c_str()), QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        // Four light modules on each side: "HELLO" fits version 1 with 21 modules, so n is 29.
        const int size = want.getSize(), n = size + 8;
        EXPECT_EQ(pic.box[0], 0);
        EXPECT_EQ(pic.box[1], 0);
        EXPECT_EQ(pic.box[2], n);
        EXPECT_EQ(pic.box[3], n);
        ASSERT_EQ(static_cast<int>(pic.dark.size()), n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // Everything outside the code must be light, which checks the quiet zone together
                // with the modules.
                const bool inCode = x >= 4 && y >= 4 && x < 4 + size && y < 4 + size;
                const bool expected = inCode && want.getModule(x - 4, y - 4);
                ASSERT_EQ(pic.dark[y][x], expected) << "module " << x << "," << y;
            }
        // Format information next to the top-left finder: the level bits,
        // unmasked, are 00 for M (a raised level would show here).
        const bool bit14 = pic.dark[4 + 8][4 + 0], bit13 = pic.dark[4 + 8][4 + 1];
        // The standard format mask begins with the bits 10, so level M's 00 is drawn as dark,
        // light; XOR with 2 takes the mask off again. Each of the other three levels would leave a
        // value other than 0.
        EXPECT_EQ((bit14 ? 2 : 0) ^ (bit13 ? 1 : 0) ^ 2, 0);
    }
}

TEST(QRCodeRoute, LimitsAndNonSquarePictures) {
    // The longest byte data level M holds, and the extreme sizes.
    for (const std::string& query :
         {"?size=64x64&data=" + std::string(2331, 'a'), std::string("?size=2048x2048&data=x")}) {
        Response res = ask("GET", query);
        EXPECT_EQ(res.status(), 200) << res.body();
    }
    // A wide picture keeps the code square and centred on a white background
    // that fills it.
    const Picture wide = readSVG(ask("GET", "?size=400x200&data=x").body());
    EXPECT_EQ(wide.width, "400");
    EXPECT_EQ(wide.height, "200");
    EXPECT_EQ(wide.box[1], 0);
    EXPECT_EQ(wide.box[3], 29);  // version 1 and the quiet zone
    // The box takes the picture's proportions with the code filling the height: 29 * 400 / 200 =
    // 58. Half of the 29 spare units goes on each side, hence the left edge at -14.5.
    EXPECT_NEAR(wide.box[2], 58, 0.001);
    EXPECT_NEAR(wide.box[0], -14.5, 0.001);
    const Picture tall = readSVG(ask("GET", "?size=200x300&data=x").body());
    // The same rule with the spare room above and below: 29 * 300 / 200 = 43.5, and half of the
    // 14.5 left over puts the top edge at -7.25.
    EXPECT_NEAR(tall.box[1], -7.25, 0.001);
    EXPECT_NEAR(tall.box[3], 43.5, 0.001);
}

TEST(QRCodeRoute, DataIsDecodedAndKeptWhole) {
    // A NUL byte must not cut the data short; escapes and "+" are decoded as
    // in any query value.
    EXPECT_NE(ask("GET", "?size=360x360&data=a%00b").body(), ask("GET", "?size=360x360&data=a").body());
    // The parameters also change places here, so their order must not affect the picture.
    EXPECT_EQ(ask("GET", "?size=360x360&data=a%20b").body(), ask("GET", "?data=a+b&size=360x360").body());
    EXPECT_EQ(ask("GET", "?size=360x360&data=https%3A%2F%2Fx%2F").body(),
              ask("GET", "?size=360x360&data=https://x/").body());
}

}  // namespace
