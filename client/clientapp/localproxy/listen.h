// The local entry points the user asks for (-socks, -http-proxy, -forward) are bound during the
// start-up, so that one that cannot listen ends it with one plain error instead of a client that
// runs without it. None of them asks for a password: one bound beyond loopback says so.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/socket.h"

namespace nv::clientapp {

// Listens on addr for the entry point named what ("socks", "http-proxy", "forward"). Errors:
// "<what>: <addr> names no host ..." for a bare port, else "<what>: " + the listen error. On
// success a listener reachable from other machines is logged once (WarnIfNetworkReachable).
Result<std::shared_ptr<net::TcpListener>> ListenEntryPoint(std::string_view what,
                                                           const std::string& addr);

// Logs "<what>: <addr> is reachable from the network without authentication ..." when the bound
// address is not a loopback one (an empty host, 0.0.0.0 or [::] included).
void WarnIfNetworkReachable(std::string_view what, const net::Addr& bound);

// A bare port ("1080"): the text that says what to write instead, else "".
std::string MissingHostHint(std::string_view what, std::string_view addr);

}  // namespace nv::clientapp
