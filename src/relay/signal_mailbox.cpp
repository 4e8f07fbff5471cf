#include "relay/signal_mailbox.h"

#include "http/reply.h"

namespace lq::relay {

void signalOfferHandler(SignalMailbox&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void signalAnswerHandler(SignalMailbox&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }
void signalResetHandler(SignalMailbox&, http::Request&, http::Response& res) { http::writeTextError(res, 501, "not implemented"); }

}  // namespace lq::relay
