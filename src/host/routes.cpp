#include "host/routes.h"

#include "certs/qr_code.h"
#include "http/embedded.h"
#include "http/file_responder.h"
#include "viewer/viewer.h"

namespace lq::host {

using http::Match;
using http::Request;
using http::Response;

void healthHandler(Request&, Response& res) {
    // No Content-Type on purpose: the server derives text/plain from "OK".
    res.write("OK");
}

namespace {

// The routes both servers share: frame status, marker and signalling.
void addShared(http::RouteTable& t, AppState& s) {
    t.push_back({"/frame/status", Match::Exact, [&s](Request& q, Response& r) { relay::frameStatusHandler(s.frames, q, r); }});
    t.push_back({"/marker/state", Match::Exact, [&s](Request& q, Response& r) { marker::markerStateHandler(s.marker, q, r); }});
    t.push_back({"/marker/image", Match::Exact, [&s](Request& q, Response& r) { marker::markerImageHandler(s.marker, q, r); }});
    t.push_back({"/marker/config", Match::Exact, [&s](Request& q, Response& r) { marker::markerConfigHandler(s.marker, q, r); }});
    t.push_back({"/marker/reset", Match::Exact, [&s](Request& q, Response& r) { marker::markerResetHandler(s.marker, q, r); }});
    t.push_back({"/signal/offer", Match::Exact, [&s](Request& q, Response& r) { relay::signalOfferHandler(s.signals, q, r); }});
    t.push_back({"/signal/answer", Match::Exact, [&s](Request& q, Response& r) { relay::signalAnswerHandler(s.signals, q, r); }});
    t.push_back({"/signal/reset", Match::Exact, [&s](Request& q, Response& r) { relay::signalResetHandler(s.signals, q, r); }});
}

}  // namespace

http::RouteTable setupRoutes(AppState& s) {
    http::RouteTable t;
    t.push_back({"/", Match::CatchAll, [&s](Request& q, Response& r) {
                     certs::setupPage(certs::SetupInfo{s.lanIP, kSetupPort, kAppPort}, q, r);
                 }});
    t.push_back({"/Lanternquill-CA.mobileconfig", Match::Exact,
                 [&s](Request& q, Response& r) { certs::mobileConfigHandler(s.caDer, q, r); }});
    t.push_back({std::string(certs::kQRCodePath), Match::Exact, certs::qrCodeHandler});
    t.push_back({"/viewer", Match::Exact, [](Request& q, Response& r) { viewer::viewerPage(q, r); }});
    t.push_back({"/frame.jpg", Match::Exact, [&s](Request& q, Response& r) { relay::frameGetHandler(s.frames, q, r); }});
    addShared(t, s);
    return t;
}

http::RouteTable appRoutes(AppState& s) {
    http::RouteTable t;
    t.push_back({"/", Match::CatchAll, [](Request& q, Response& r) {
                     http::serveEmbeddedFolder(q, r, lq_static_files, lq_static_files_count);
                 }});
    t.push_back({"/vendor/", Match::Prefix, [&s](Request& q, Response& r) { vision::vendorHandler(s.vision, q, r); }});
    t.push_back({"/frame", Match::Exact, [&s](Request& q, Response& r) { relay::framePostHandler(s.frames, q, r); }});
    addShared(t, s);
    t.push_back({"/health", Match::Exact, healthHandler});
    return t;
}

}  // namespace lq::host
