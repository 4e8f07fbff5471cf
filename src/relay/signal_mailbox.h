#pragma once
// A two-document mailbox for connection offers and answers.
#include "http/message.h"

namespace lq::relay {

class SignalMailbox {
public:
    SignalMailbox() = default;
};

void signalOfferHandler(SignalMailbox& box, http::Request& req, http::Response& res);
void signalAnswerHandler(SignalMailbox& box, http::Request& req, http::Response& res);
void signalResetHandler(SignalMailbox& box, http::Request& req, http::Response& res);

}  // namespace lq::relay
