/*
 * Drives the mailbox that holds one offer and one answer through its three HTTP handlers, without
 * a network. A table of steps runs in order against a single mailbox, and after each step both
 * documents are read back with GET, so a step that disturbs the other document is noticed. The
 * steps show that an accepted offer clears the answer, while a refused one leaves both documents
 * alone. A second test checks where reading stops for a body longer than the limit.
 */
#include "relay/signal_mailbox.h"

#include <gtest/gtest.h>

#include <vector>

#include "console_capture.h"
#include "test_request.h"

namespace lq::relay {
namespace {

using http::TestRequest;

// One request with everything it should cause. The two documents describe the mailbox after the
// step, so they also state what the next step starts from.
struct Step {
    const char* what;
    const char* path;
    std::string method;
    std::string body;
    int status;
    std::string reply;
    std::string line;   // console line printed, "" for none
    std::string offer;  // documents afterwards, "" for none
    std::string answer;
};

// Picks the handler by path but passes the method on unchecked, so the handlers themselves have to
// refuse wrong methods. Any path other than the two documents goes to the reset handler.
http::Response call(SignalMailbox& box, const std::string& path, const std::string& method, const std::string& body) {
    TestRequest req(method, path, {{"Content-Type", "application/json"}}, body);
    http::Response res;
    if (path == "/signal/offer") signalOfferHandler(box, req, res);
    else if (path == "/signal/answer") signalAnswerHandler(box, req, res);
    else signalResetHandler(box, req, res);
    return res;
}

// An empty doc stands for "nothing stored". That is unambiguous because an empty body is refused
// on POST, so it can never be a stored document.
void expectDocument(SignalMailbox& box, const std::string& path, const std::string& doc) {
    auto res = call(box, path, "GET", "");
    if (doc.empty()) {
        EXPECT_EQ(res.status(), 204) << path;
        EXPECT_EQ(res.body(), "") << path;
        EXPECT_TRUE(res.headers().empty()) << path;
        return;
    }
    EXPECT_EQ(res.status(), 200) << path;
    EXPECT_EQ(res.body(), doc) << path;  // exactly as posted, no newline added
    EXPECT_EQ(*res.findHeader("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(*res.findHeader("Cache-Control"), "no-store");
}

TEST(SignalMailbox, Scenario) {
    test::ConsoleCapture out;
    const std::string ok = "{\"ok\":true}\n";
    const std::string offerLine = "[WebRTC] Offer received from iPhone\n";
    const std::string answerLine = "[WebRTC] Answer received from PC viewer\n";
    const std::string spaced = "  {\"sdp\":\"v=0\\r\\n\",\"type\":\"offer\"} \n";
    // The order matters: inserting or moving a step changes the documents expected by those after
    // it. For example, the offer with spaces must empty the answer that "[1,2]" left several steps
    // earlier. The raw byte 0xFF and the lone surrogate escape are accepted and must come back
    // unchanged.
    const Step steps[] = {
        {"answer without an offer", "/signal/answer", "POST", "{\"a\":1}", 200, ok, answerLine, "", "{\"a\":1}"},
        {"null is a document", "/signal/offer", "POST", "null", 200, ok, offerLine, "null", ""},
        {"answer", "/signal/answer", "POST", "[1,2]", 200, ok, answerLine, "null", "[1,2]"},
        {"lone brace refused, answer kept", "/signal/offer", "POST", "{", 400, "invalid offer\n", "", "null", "[1,2]"},
        {"empty refused", "/signal/offer", "POST", "", 400, "invalid offer\n", "", "null", "[1,2]"},
        {"white space only", "/signal/answer", "POST", "  \n", 400, "invalid answer\n", "", "null", "[1,2]"},
        {"trailing garbage", "/signal/answer", "POST", "{\"a\":1}x", 400, "invalid answer\n", "", "null", "[1,2]"},
        {"BOM", "/signal/offer", "POST", "\xEF\xBB\xBF{}", 400, "invalid offer\n", "", "null", "[1,2]"},
        {"HEAD", "/signal/offer", "HEAD", "", 405, "", "", "null", "[1,2]"},
        {"PUT", "/signal/answer", "PUT", "{}", 405, "", "", "null", "[1,2]"},
        {"lower-case get", "/signal/offer", "get", "", 405, "", "", "null", "[1,2]"},
        {"new offer with spaces clears the answer", "/signal/offer", "POST", spaced, 200, ok, offerLine, spaced, ""},
        {"odd but well-formed", "/signal/answer", "POST", "\"\xff\\ud800\"", 200, ok, answerLine, spaced,
         "\"\xff\\ud800\""},
        {"GET reset", "/signal/reset", "GET", "", 405, "", "", spaced, "\"\xff\\ud800\""},
        {"reset", "/signal/reset", "POST", "ignored", 200, ok, "", "", ""},
    };
    SignalMailbox box;
    expectDocument(box, "/signal/offer", "");
    expectDocument(box, "/signal/answer", "");
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Empties the capture, so the check after the call sees only lines printed by this step
        // and not by the GETs that ended the previous one.
        out.take();
        auto res = call(box, s.path, s.method, s.body);
        EXPECT_EQ(res.status(), s.status);
        EXPECT_EQ(res.body(), s.reply);
        // A refused method gets a bare reply, so not even a content type may be set.
        if (s.status == 405) {
            EXPECT_TRUE(res.headers().empty());
        }
        // Exactly one line or none: an extra line fails the step too.
        EXPECT_EQ(out.take(), s.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.line});
        expectDocument(box, "/signal/offer", s.offer);
        expectDocument(box, "/signal/answer", s.answer);
    }
}

TEST(SignalMailbox, LongDocumentIsJudgedOnTheFirstMebibyte) {
    test::ConsoleCapture quiet;
    SignalMailbox box;
    // A string value that closes exactly at the limit: the bytes beyond are never read.
    std::string doc = "\"" + std::string(kSignalLimit - 2, 'a') + "\"";
    // The opening quote, kSignalLimit - 2 letters and the closing quote make exactly kSignalLimit
    // bytes. The garbage starts at the first byte past the limit, so it does not spoil the
    // document.
    auto res = call(box, "/signal/offer", "POST", doc + "garbage beyond the limit");
    EXPECT_EQ(res.status(), 200);
    // The stored text is the part up to the limit; the rest of the body must not be kept.
    EXPECT_EQ(box.get(SignalMailbox::Doc::Offer), doc);
    // Cut by the limit inside the value: refused.
    res = call(box, "/signal/answer", "POST", "\"" + std::string(kSignalLimit, 'a') + "\"");
    // Here the closing quote would be byte kSignalLimit + 2, so the part that is read is a string
    // that never ends.
    EXPECT_EQ(res.status(), 400);
    EXPECT_EQ(res.body(), "invalid answer\n");
}

}  // namespace
}  // namespace lq::relay
