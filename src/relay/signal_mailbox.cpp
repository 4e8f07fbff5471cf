/*
 * Holds one WebRTC offer and one answer in memory so that two sides can exchange them over HTTP. A
 * POST checks its body before storing it, a GET hands out a copy and leaves the document in place,
 * and a reset empties both. The mutex guards just the strings, so a slow request or reply never
 * blocks the other side.
 */
#include "relay/signal_mailbox.h"

#include "base/console.h"
#include "json/json_read.h"
#include "http/handler_replies.h"

namespace lq::relay {

void SignalMailbox::put(Doc doc, std::string bytes) {
    std::lock_guard lock(mu_);
    if (doc == Doc::Offer) {
        offer_ = std::move(bytes);
        // After an offer, its answer and a second offer, a GET of the answer gives 204 until
        // another answer is posted.
        answer_.clear();
    } else {
        answer_ = std::move(bytes);
    }
}

std::string SignalMailbox::get(Doc doc) const {
    std::lock_guard lock(mu_);
    // The copy is made before the lock is released, so a later put cannot change what the caller
    // sends.
    return doc == Doc::Offer ? offer_ : answer_;
}

void SignalMailbox::reset() {
    std::lock_guard lock(mu_);
    offer_.clear();
    answer_.clear();
}

namespace {

void documentHandler(SignalMailbox& box, SignalMailbox::Doc doc, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"GET", "POST"})) return;
    const bool offer = doc == SignalMailbox::Doc::Offer;
    if (req.method == "GET") {
        std::string copy = box.get(doc);
        if (copy.empty()) {
            res.setStatus(204);
            return;
        }
        res.setStatus(200);
        res.setHeader("Content-Type", "application/json; charset=utf-8");
        res.setHeader("Cache-Control", "no-store");
        res.mutableBody() = std::move(copy);
        return;
    }
    // Judged on at most the first 1 MiB; the document is stored as posted.
    auto body = req.readBody(kSignalLimit);
    // An empty body must stop here: once stored it would read back as no document, and as an offer
    // it would also clear the answer.
    if (!body.ok || body.data.empty() || !json::isWellFormed(body.data)) {
        http::writeTextError(res, 400, offer ? "invalid offer" : "invalid answer");
        return;
    }
    box.put(doc, std::move(body.data));
    console::line({offer ? "[WebRTC] Offer received from iPhone" : "[WebRTC] Answer received from PC viewer"});
    http::writeJSON(res, json::Object{{"ok", true}});
}

}  // namespace

void signalOfferHandler(SignalMailbox& box, http::Request& req, http::Response& res) {
    documentHandler(box, SignalMailbox::Doc::Offer, req, res);
}

void signalAnswerHandler(SignalMailbox& box, http::Request& req, http::Response& res) {
    documentHandler(box, SignalMailbox::Doc::Answer, req, res);
}

void signalResetHandler(SignalMailbox& box, http::Request& req, http::Response& res) {
    if (!http::checkMethod(req, res, {"POST"})) return;
    box.reset();
    http::writeJSON(res, json::Object{{"ok", true}});
}

}  // namespace lq::relay
