// Signalling documents: a posted body is stored exactly when it is one
// well-formed JSON value, and what is stored is what is read back.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json/json_read.h"
#include "http/message.h"
#include "relay/signal_mailbox.h"
#include "test_request.h"

using namespace lq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool offer = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto handler = offer ? relay::signalOfferHandler : relay::signalAnswerHandler;

    relay::SignalMailbox box;
    http::TestRequest post("POST", offer ? "/signal/offer" : "/signal/answer", {}, body);
    http::Response posted;
    handler(box, post, posted);
    const bool accepted = !body.empty() && json::isWellFormed(body);
    FUZZ_CHECK(posted.status() == (accepted ? 200 : 400));

    http::TestRequest get("GET", offer ? "/signal/offer" : "/signal/answer");
    http::Response got;
    handler(box, get, got);
    if (accepted) {
        FUZZ_CHECK(got.status() == 200 && got.body() == body);
    } else {
        FUZZ_CHECK(got.status() == 204 && got.body().empty());
    }
    return 0;
}
