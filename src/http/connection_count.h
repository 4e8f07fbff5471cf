#pragma once
// The connections a server holds, counted by client address, and the caps
// on them: per LAN address, for the LAN in all, for the PC itself, and
// places of its own for the preferred peer (the phone). The preferred
// peer's are counted apart from the rest of the LAN's, so that a crowd that
// fills the LAN's places leaves the phone its own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/connection.h"

namespace lq::http {

class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
public:
    explicit ConnectionCount(ConnectionLimits limits) : limits_(std::move(limits)) {}

    // A place for one more connection from `peer`, held while the returned
    // value lives; null when a limit is reached.
    std::shared_ptr<void> admit(const std::string& peer);

private:
    enum Kind { Local, Preferred, Lan };

    // One console line a minute at most while connections are refused,
    // naming the addresses they came from.
    void refused(const std::string& address, bool preferred);

    static constexpr std::size_t kNamed = 8;
    const ConnectionLimits limits_;
    std::mutex mu_;
    std::unordered_map<std::string, int> byAddress_;  // LAN clients, the preferred one too
    int lan_ = 0;                                     // the LAN's but the preferred peer's
    int local_ = 0;
    std::mutex logMu_;
    std::set<std::string> refusedFrom_;
    long refusedUnnamed_ = 0, refusedCount_ = 0;
    bool loggedOnce_ = false;
    std::chrono::steady_clock::time_point loggedAt_{};
};

}  // namespace lq::http
