#pragma once
// The setup server draws the setup page's QR codes itself, so the page works
// on a LAN without internet and the PC's address never goes to a third party.
#include <string>
#include <string_view>

#include "http/message.h"
#include "platform/error.h"

namespace lq::certs {

// Route of the QR picture: "?size=WxH&data=TEXT".
inline constexpr std::string_view kQRCodePath = "/v1/create-qr-code/";

// Limits of the picture's width and height, in pixels.
inline constexpr int kQRMinSide = 64;
inline constexpr int kQRMaxSide = 2048;

// The QR code of `text` (error correction level M, four-module quiet zone)
// as an SVG picture of `width` by `height` pixels: dark modules on white, the
// code square and centred. Fails when `text` does not fit a QR code.
Result<std::string> qrCodeSVG(std::string_view text, int width, int height);

// GET or HEAD "?size=WxH&data=TEXT": the SVG of TEXT, cacheable. Bad input
// gets status 400 and a one-line text naming what is wrong.
void qrCodeHandler(http::Request& req, http::Response& res);

}  // namespace lq::certs
