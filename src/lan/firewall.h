#pragma once
// Inbound firewall rules for the two ports, limited to the local subnet.
#include <string>

#include "platform/error.h"
#include "platform/process.h"

namespace lq::lan {

// Makes sure both inbound rules exist, asking for administrator approval when
// they must be added. `lanIP` is the chosen LAN address.
Error ensureFirewallRules(platform::ProcessRunner& runner, const std::string& lanIP);

}  // namespace lq::lan
