// -udp-forward: the UDP forwarder (client/udpfwd) as a service beside the main mode, over the
// same tunnel dialler as the TCP forward.
#pragma once

#include <optional>
#include <string_view>

#include "client/clientapp/localproxy/forward.h"
#include "client/clientapp/startup/services.h"
#include "client/udpfwd/forwarder.h"

namespace nv::clientapp {

// The same grammar as -forward (ParseForward).
std::optional<ForwardAddrs> ParseUDPForward(std::string_view s);

// The forwarder's dial function: dialTunnel with the target unchanged, its errors unchanged.
udpfwd::DialFunc udpDial(TunnelDialer dialTunnel);

// Parses -udp-forward, binds its local address and starts the forwarder as a task of its own
// (64 sessions); its end is logged as "udp-forward: %v". A malformed value or a failed bind is
// returned; a bind beyond loopback is logged as reachable from the network.
Error StartUDPForward(StartupState& st);

}  // namespace nv::clientapp
