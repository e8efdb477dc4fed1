// What the bypass features need of the running tunnel, as seams the application's start-up
// fills in from the tunnel manager (tests fill them with fakes):
// - statsPort: the running client's loopback API port, none while no client announced one;
// - connected: the tunnel manager's state is connected.
// The reconnect after a bypass change goes through AccessHooks::reconnectIfRunning.
// Main thread only.
#pragma once

#include <functional>
#include <optional>

namespace BypassHooks {

void setStatsPort(std::function<std::optional<int>()> f);
std::optional<int> statsPort();

void setConnected(std::function<bool()> f);
bool tunnelConnected();

}  // namespace BypassHooks
