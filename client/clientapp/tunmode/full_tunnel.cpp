#include "client/clientapp/tunmode/full_tunnel.h"

#include <mutex>
#include <thread>
#include <vector>

namespace nv::clientapp {
namespace {

std::mutex mu;
std::string fullDev;
std::vector<std::function<void()>> watchers;

}  // namespace

void SetFullTunnelDev(const std::string& dev) {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard<std::mutex> l(mu);
    if (fullDev == dev) return;
    fullDev = dev;
    tell = watchers;
  }
  // The setter holds the session's host lock; a watcher may run route commands.
  for (auto& fn : tell) std::thread(fn).detach();
}

std::string FullTunnelDev() {
  std::lock_guard<std::mutex> l(mu);
  return fullDev;
}

void OnFullTunnelChange(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu);
  watchers.push_back(std::move(fn));
}

}  // namespace nv::clientapp
