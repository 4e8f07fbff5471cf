#pragma once
// A two-document mailbox for connection offers and answers.
#include <mutex>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lq::relay {

inline constexpr std::size_t kSignalLimit = 1024 * 1024;

// One offer and one answer, each exactly as posted; empty means none.
class SignalMailbox {
public:
    enum class Doc { Offer, Answer };

    SignalMailbox() = default;

    // Stores a document; a new offer also clears the answer, in the same hold
    // of the lock, so an answer that is read always belongs to the latest offer.
    void put(Doc doc, std::string bytes);
    std::string get(Doc doc) const;
    void reset();

private:
    mutable std::mutex mu_;
    std::string offer_;
    std::string answer_;
};

void signalOfferHandler(SignalMailbox& box, http::Request& req, http::Response& res);
void signalAnswerHandler(SignalMailbox& box, http::Request& req, http::Response& res);
void signalResetHandler(SignalMailbox& box, http::Request& req, http::Response& res);

}  // namespace lq::relay
