// What the options ask for is checked once, before the start changes anything: a mode the
// client does not have, or an address that cannot work, ends the start with one line that
// names the option and the entry, instead of a client that quietly does something else or
// fails at first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/clientapp/startup/options.h"
#include "common/error.h"

namespace nv::clientapp {

// The mode and every address option of o (with the configuration file's server list, which
// stands in for -servers when that is empty). Errors: "unknown -mode X: use socks or tun",
// "-<option> <entry>: <what is wrong>".
Error CheckStartOptions(const Options& o, const std::vector<std::string>& configServers);

// One "host:port" to dial (port 1-65535); what is wrong with it, or "" when nothing is.
std::string DialAddrProblem(std::string_view addr);
// One address to listen on ("host:port", host may be empty, port lowestPort-65535; 0 lets the
// system pick one).
std::string ListenAddrProblem(std::string_view addr, int lowestPort = 0);

}  // namespace nv::clientapp
