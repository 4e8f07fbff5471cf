#include "host/routes.h"

#include <memory>

#include "certs/qr_code.h"
#include "host/page_files.h"
#include "http/access.h"
#include "http/file_responder.h"
#include "http/handler_replies.h"
#include "viewer/viewer.h"

namespace lq::host {

using http::kOpen;
using http::kPaired;
using http::kPairedReads;
using http::kPCOnly;
using http::Match;
using http::Request;
using http::Response;

void healthHandler(Request&, Response& res) {
    // No Content-Type on purpose: the server derives text/plain from "OK".
    res.write("OK");
}

namespace {

// The handlers both servers share: frame status, marker and signalling.
struct SharedHandlers {
    http::Handler frameStatus, markerState, markerImage, markerConfig, markerReset, signalOffer, signalAnswer,
        signalReset;
};

SharedHandlers sharedHandlers(AppState& s) {
    return {
        [&s](Request& q, Response& r) { relay::frameStatusHandler(s.frames, s.polls, q, r); },
        [&s](Request& q, Response& r) { marker::markerStateHandler(s.marker, s.polls, q, r); },
        [&s](Request& q, Response& r) { marker::markerImageHandler(s.marker, q, r); },
        [&s](Request& q, Response& r) { marker::markerConfigHandler(s.marker, q, r); },
        [&s](Request& q, Response& r) { marker::markerResetHandler(s.marker, q, r); },
        [&s](Request& q, Response& r) { relay::signalOfferHandler(s.signals, q, r); },
        [&s](Request& q, Response& r) { relay::signalAnswerHandler(s.signals, q, r); },
        [&s](Request& q, Response& r) { relay::signalResetHandler(s.signals, q, r); },
    };
}

// One of the capture page's modules, served to the PC's editor, never cached.
void capturePageModule(Request& q, Response& r) {
    r.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    http::serveEmbeddedFolder(q, r, capturePageFiles());
}

// The origins a server's own pages have when the PC opens them through a
// loopback name.
std::vector<std::string> loopbackOrigins(const std::string& scheme, int port) {
    const std::string p = ":" + std::to_string(port);
    return {scheme + "://127.0.0.1" + p, scheme + "://localhost" + p, scheme + "://[::1]" + p};
}

// On every reply of both servers, for pages that set no policy of their own:
// no other site's page may frame them.
const std::vector<std::pair<std::string, std::string>> kNoFraming{
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
};

// The capture page: its own files, its own requests, WebAssembly for the
// face detector (compiled from bytes, hence 'wasm-unsafe-eval') and the
// workers and pictures it makes from blobs.
constexpr std::string_view kCapturePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; connect-src 'self'; "
    "img-src 'self' blob: data:; style-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace

// Who may reach what. kPCOnly: loopback peers naming this PC in Host (the PC's
// browser and tools), never for another site's page; kOpen: any device on the
// LAN; kPaired: the PC, or a phone with the pairing cookie; kPairedReads: the
// paired phone may read (GET, HEAD), only the PC may change. Every route not
// marked stays PC-only. On both servers a state-changing request that carries
// an Origin must come from the server's own pages.

http::RouteTable setupRoutes(AppState& s) {
    auto h = sharedHandlers(s);
    // The PC's browser uses this server; the phone only enrols through it.
    auto origins = loopbackOrigins("http", kSetupPort);
    http::RouteTable t{
        {"/", Match::CatchAll,
         [&s, origins](Request& q, Response& r) {
             certs::SetupInfo info;
             info.lanIP = s.lanIP;
             // Only the PC's own screen shows the key, never a page another
             // site opened.
             if (http::fromThisPC(q) && !http::crossSite(q, origins)) info.pairKey = s.pairing.key();
             info.newCA = s.newCA;
             certs::setupPage(info, q, r);
         },
         kOpen},
        {"/Lanternquill-CA.mobileconfig", Match::Exact,
         [&s](Request& q, Response& r) { certs::mobileConfigHandler(s.caDer, q, r); }, kOpen},
        // The setup page's QR images, drawn here so the page needs no other host.
        // The page's own two from memory to anyone, any other for the PC.
        {std::string(certs::kQRCodePath), Match::Exact,
         [&s, codes = std::make_shared<certs::SetupQRCodes>()](Request& q, Response& r) {
             codes->handle(certs::SetupInfo{s.lanIP, kSetupPort, kAppPort}, q, r);
         },
         kOpen},
        {"/viewer", Match::Exact, [](Request& q, Response& r) { viewer::viewerPage(q, r); }, kPCOnly},
        {"/viewer.css", Match::Exact, [](Request& q, Response& r) { viewer::viewerFileHandler("viewer.css", q, r); },
         kPCOnly},
        {"/viewer.js", Match::Exact, [](Request& q, Response& r) { viewer::viewerFileHandler("viewer.js", q, r); },
         kPCOnly},
        // The capture page's marker drawing rules, which the editor uses too:
        // it judges a marker exactly as the relayed picture draws it.
        {"/marker-draw.js", Match::Exact, capturePageModule, kPCOnly},
        {"/geometry.js", Match::Exact, capturePageModule, kPCOnly},
        {"/frame.jpg", Match::Exact, [&s](Request& q, Response& r) { relay::frameGetHandler(s.frames, s.polls, q, r); },
         kPCOnly},
        {"/stream.mjpg", Match::Exact, [&s](Request& q, Response& r) { relay::frameStreamHandler(s.frames, q, r); },
         kPCOnly},
        {"/frame/status", Match::Exact, h.frameStatus, kPCOnly},
        {"/marker/state", Match::Exact, h.markerState, kPCOnly},
        {"/marker/image", Match::Exact, h.markerImage, kPCOnly},
        {"/marker/config", Match::Exact, h.markerConfig, kPCOnly},
        {"/marker/reset", Match::Exact, h.markerReset, kPCOnly},
        {"/signal/offer", Match::Exact, h.signalOffer, kPCOnly},
        {"/signal/answer", Match::Exact, h.signalAnswer, kPCOnly},
        {"/signal/reset", Match::Exact, h.signalReset, kPCOnly},
        {"/pairing/forget", Match::Exact,
         [&s](Request& q, Response& r) { certs::forgetPairingHandler(s.pairing, q, r); }, kPCOnly},
    };
    t.origins = std::move(origins);
    t.headers = kNoFraming;
    t.refusals = certs::accessRefusals();
    return t;
}

http::RouteTable appRoutes(AppState& s) {
    auto h = sharedHandlers(s);
    // The phone's server: the capture page's files are open to the LAN, what
    // it sends and reads takes the pairing cookie, the marker is changed from
    // the PC only.
    http::RouteTable t{
        {"/", Match::CatchAll,
         [&s](Request& q, Response& r) {
             if (!q.queryValue("pair").empty()) {
                 certs::pairHandler(s.pairing, q, r);
                 return;
             }
             r.setHeader("Content-Security-Policy", kCapturePolicy);
             http::serveEmbeddedFolder(q, r, capturePageFiles());
         },
         kOpen},
        {"/vendor/", Match::Prefix, [&s](Request& q, Response& r) { vision::vendorHandler(s.vision, q, r); }, kOpen},
        {"/frame", Match::Exact,
         [&s](Request& q, Response& r) {
             relay::framePostHandler(s.frames, q, r);
             // The LAN device whose frame was taken last (paired, since the
             // route takes the cookie) is the phone the servers keep places for.
             if (r.status() == 200 && !http::isLoopbackPeer(q.remoteAddr)) s.phone->set(q.remoteAddr);
         },
         kPaired},
        {"/frame/status", Match::Exact, h.frameStatus, kPaired},
        {"/marker/state", Match::Exact, h.markerState, kPaired},
        {"/marker/image", Match::Exact, h.markerImage, kPairedReads},
        {"/marker/config", Match::Exact, h.markerConfig, kPCOnly},
        {"/marker/reset", Match::Exact, h.markerReset, kPCOnly},
        {"/signal/offer", Match::Exact, h.signalOffer, kPaired},
        {"/signal/answer", Match::Exact, h.signalAnswer, kPaired},
        {"/signal/reset", Match::Exact, h.signalReset, kPaired},
        {"/health", Match::Exact, healthHandler, kOpen},
    };
    t.paired = [&s](const Request& q) { return s.pairing.admits(q); };
    t.headers = kNoFraming;
    t.refusals = certs::accessRefusals();
    t.origins = loopbackOrigins("https", kAppPort);
    t.origins.push_back("https://" + s.lanIP + ":" + std::to_string(kAppPort));
    return t;
}

}  // namespace lq::host
