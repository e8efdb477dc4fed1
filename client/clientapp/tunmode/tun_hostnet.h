// The host-network services of TUN mode over the tun package (utun device, relay, interface,
// routes, kill switch). DNS takeover, split DNS and the tunnel's network service are not part
// of this build yet: those calls fail with a clear error (the session logs it and goes on) and
// the restorations do nothing, as there is nothing of theirs to restore.
#pragma once

#include "client/hostnet/hostnet.h"

namespace nv::clientapp {

// Over the running client's host configuration (real tools, the real route-state file).
hostnet::Tun& TunHostNet();

}  // namespace nv::clientapp
