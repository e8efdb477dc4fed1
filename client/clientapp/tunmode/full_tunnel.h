// Whether the full tunnel's routes are in place, process-wide: the TUN session sets it as they
// come and go, and what would let traffic past them (managed routes) checks it.
#pragma once

#include <functional>
#include <string>

namespace nv::clientapp {

// The device the full-tunnel routes send traffic into; "" while there are none (before the
// first session, split routes, fail-open, after the restore). Watchers hear each change, on a
// task of their own.
void SetFullTunnelDev(const std::string& dev);
std::string FullTunnelDev();
void OnFullTunnelChange(std::function<void()> fn);

}  // namespace nv::clientapp
