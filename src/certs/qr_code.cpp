#include "certs/qr_code.h"

#include <qrcodegen/qrcodegen.hpp>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "http/handler_replies.h"

namespace lq::certs {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int kQuietZone = 4;
// The most characters any level-M code holds (version 40, digits only);
// longer data is refused before it is encoded.
constexpr std::size_t kMaxDataLength = 5596;

constexpr std::string_view kTooLong = "data too long for a QR code";

// A length in modules: integers as they are, fractions with at most three
// decimals.
std::string number(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

std::string svgOf(const QrCode& qr, int width, int height) {
    const int n = qr.getSize() + 2 * kQuietZone;
    // The view box is the code with its quiet zone, widened along the longer
    // side of a picture that is not square: the code stays square and
    // centred, and the white background fills the whole picture.
    double boxW = n, boxH = n;
    if (width > height) boxW = static_cast<double>(n) * width / height;
    if (height > width) boxH = static_cast<double>(n) * height / width;
    const std::string x0 = number((n - boxW) / 2), y0 = number((n - boxH) / 2);
    const std::string w = number(boxW), h = number(boxH);

    std::string svg;
    svg.reserve(4096);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"" + x0 + " " + y0 + " " + w + " " + h +
           "\" shape-rendering=\"crispEdges\">";
    svg += "<rect x=\"" + x0 + "\" y=\"" + y0 + "\" width=\"" + w + "\" height=\"" + h + "\" fill=\"#fff\"/>";
    // All dark modules in one path, one rectangle per horizontal run.
    svg += "<path fill=\"#000\" d=\"";
    for (int y = 0; y < qr.getSize(); ++y) {
        for (int x = 0; x < qr.getSize();) {
            if (!qr.getModule(x, y)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < qr.getSize() && qr.getModule(x + run, y)) ++run;
            const std::string r = std::to_string(run);
            svg += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" + r + "v1h-" + r +
                   "z";
            x += run;
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}

bool parseSide(std::string_view s, int& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= kQRMinSide && out <= kQRMaxSide;
}

bool parseSize(std::string_view s, int& width, int& height) {
    const auto x = s.find('x');
    return x != std::string_view::npos && parseSide(s.substr(0, x), width) && parseSide(s.substr(x + 1), height);
}

}  // namespace

Result<std::string> qrCodeSVG(std::string_view text, int width, int height) {
    if (text.size() > kMaxDataLength) return Result<std::string>::failure(std::string(kTooLong));
    try {
        std::vector<QrSegment> segments;
        if (text.find('\0') == std::string_view::npos) {
            // The library picks the densest mode (digits, upper-case
            // alphanumerics or bytes) for the text.
            segments = QrSegment::makeSegments(std::string(text).c_str());
        } else {
            segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
        }
        // Level M exactly: no raising of the level when the data would allow it.
        const QrCode qr = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        return Result<std::string>::success(svgOf(qr, width, height));
    } catch (const std::length_error&) {
        return Result<std::string>::failure(std::string(kTooLong));
    } catch (const std::exception& e) {
        return Result<std::string>::failure(std::string("QR code: ") + e.what());
    }
}

void qrCodeHandler(http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"GET", "HEAD"})) return;
    const std::string data = req.queryValue("data");
    if (data.empty()) {
        http::writeTextError(res, 400, "data required");
        return;
    }
    int width = 0, height = 0;
    if (!parseSize(req.queryValue("size"), width, height)) {
        http::writeTextError(res, 400, "size must be WxH, each from 64 to 2048");
        return;
    }
    auto svg = qrCodeSVG(data, width, height);
    if (!svg.ok()) {
        http::writeTextError(res, svg.error.message() == kTooLong ? 400 : 500, svg.error.message());
        return;
    }
    res.setHeader("Content-Type", "image/svg+xml");
    // The same query always draws the same picture.
    res.setHeader("Cache-Control", "public, max-age=86400");
    res.write(svg.value);
}

}  // namespace lq::certs
