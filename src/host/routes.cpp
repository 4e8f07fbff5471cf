#include "host/routes.h"

#include "certs/qr_code.h"
#include "http/embedded.h"
#include "http/file_responder.h"
#include "viewer/viewer.h"

namespace lq::host {

using http::kOpen;
using http::kOpenReads;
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
        [&s](Request& q, Response& r) { relay::frameStatusHandler(s.frames, q, r); },
        [&s](Request& q, Response& r) { marker::markerStateHandler(s.marker, q, r); },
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
    http::serveEmbeddedFolder(q, r, lq_static_files, lq_static_files_count);
}

// The origins a server's own pages have when the PC opens them through a
// loopback name.
std::vector<std::string> loopbackOrigins(const std::string& scheme, int port) {
    const std::string p = ":" + std::to_string(port);
    return {scheme + "://127.0.0.1" + p, scheme + "://localhost" + p, scheme + "://[::1]" + p};
}

}  // namespace

// Who may reach what. kPCOnly: loopback peers naming this PC in Host (the PC's
// browser and tools); kOpen: any device on the LAN; kOpenReads: the LAN may
// read (GET, HEAD), only the PC may change. Every route not marked stays
// PC-only. On both servers a state-changing request that carries an Origin
// must come from the server's own pages.

http::RouteTable setupRoutes(AppState& s) {
    auto h = sharedHandlers(s);
    // The PC's browser uses this server; the phone only enrols through it.
    http::RouteTable t{
        {"/", Match::CatchAll,
         [&s](Request& q, Response& r) { certs::setupPage(certs::SetupInfo{s.lanIP, kSetupPort, kAppPort}, q, r); },
         kOpen},
        {"/Lanternquill-CA.mobileconfig", Match::Exact,
         [&s](Request& q, Response& r) { certs::mobileConfigHandler(s.caDer, q, r); }, kOpen},
        // The setup page's QR images, drawn here so the page needs no other host.
        {std::string(certs::kQRCodePath), Match::Exact, certs::qrCodeHandler, kOpen},
        {"/viewer", Match::Exact, [](Request& q, Response& r) { viewer::viewerPage(q, r); }, kPCOnly},
        {"/viewer.css", Match::Exact, [](Request& q, Response& r) { viewer::viewerFileHandler("viewer.css", q, r); },
         kPCOnly},
        {"/viewer.js", Match::Exact, [](Request& q, Response& r) { viewer::viewerFileHandler("viewer.js", q, r); },
         kPCOnly},
        // The capture page's marker drawing rules, which the editor uses too:
        // it judges a marker exactly as the relayed picture draws it.
        {"/marker-draw.js", Match::Exact, capturePageModule, kPCOnly},
        {"/geometry.js", Match::Exact, capturePageModule, kPCOnly},
        {"/frame.jpg", Match::Exact, [&s](Request& q, Response& r) { relay::frameGetHandler(s.frames, q, r); },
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
    };
    t.origins = loopbackOrigins("http", kSetupPort);
    return t;
}

http::RouteTable appRoutes(AppState& s) {
    auto h = sharedHandlers(s);
    // The phone's server: everything its capture page uses is open to the
    // LAN; the marker is changed from the PC only.
    http::RouteTable t{
        {"/", Match::CatchAll,
         [](Request& q, Response& r) { http::serveEmbeddedFolder(q, r, lq_static_files, lq_static_files_count); },
         kOpen},
        {"/vendor/", Match::Prefix, [&s](Request& q, Response& r) { vision::vendorHandler(s.vision, q, r); }, kOpen},
        {"/frame", Match::Exact, [&s](Request& q, Response& r) { relay::framePostHandler(s.frames, q, r); }, kOpen},
        {"/frame/status", Match::Exact, h.frameStatus, kOpen},
        {"/marker/state", Match::Exact, h.markerState, kOpen},
        {"/marker/image", Match::Exact, h.markerImage, kOpenReads},
        {"/marker/config", Match::Exact, h.markerConfig, kPCOnly},
        {"/marker/reset", Match::Exact, h.markerReset, kPCOnly},
        {"/signal/offer", Match::Exact, h.signalOffer, kOpen},
        {"/signal/answer", Match::Exact, h.signalAnswer, kOpen},
        {"/signal/reset", Match::Exact, h.signalReset, kOpen},
        {"/health", Match::Exact, healthHandler, kOpen},
    };
    t.origins = loopbackOrigins("https", kAppPort);
    t.origins.push_back("https://" + s.lanIP + ":" + std::to_string(kAppPort));
    return t;
}

}  // namespace lq::host
