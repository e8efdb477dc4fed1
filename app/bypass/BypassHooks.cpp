#include "app/bypass/BypassHooks.h"

namespace {
std::function<std::optional<int>()>& portFn() {
  static std::function<std::optional<int>()> f;
  return f;
}
std::function<bool()>& connectedFn() {
  static std::function<bool()> f;
  return f;
}
}  // namespace

namespace BypassHooks {

void setStatsPort(std::function<std::optional<int>()> f) { portFn() = std::move(f); }
std::optional<int> statsPort() { return portFn() ? portFn()() : std::nullopt; }

void setConnected(std::function<bool()> f) { connectedFn() = std::move(f); }
bool tunnelConnected() { return connectedFn() && connectedFn()(); }

}  // namespace BypassHooks
