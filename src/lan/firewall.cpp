#include "lan/firewall.h"

namespace lq::lan {

Error ensureFirewallRules(platform::ProcessRunner&, const std::string&) { return Error(); }

}  // namespace lq::lan
