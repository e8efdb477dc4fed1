// The kill switch's rules for the mesh peers' direct paths: a member's sealed traffic to and
// from this device's one peer socket, and nothing else of the hosts it lists.
#include <charconv>

#include "client/tun/host.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "platform/netaddr.h"

namespace nv::tun {

std::string peerPassRules(int localPort, const std::vector<std::string>& endpoints) {
  if (localPort <= 0 || localPort > 65535) return "";
  // A member's first hello has to reach the socket before its endpoint is known; what goes out
  // is bound to the endpoints the members proved, by address and port.
  std::string rules = fmt::format("pass in quick proto udp from any to any port {}\n", localPort);
  for (const auto& ep : endpoints) {
    auto hp = net::SplitHostPort(ep);
    if (!hp) continue;
    auto ip = platform::ParseIP(hp->first);
    int port = 0;
    const std::string& p = hp->second;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (!ip || !ip->zone.empty() || ec != std::errc() || end != p.data() + p.size() || port <= 0 ||
        port > 65535) {
      continue;
    }
    std::string addr = ip->Is4Like() ? ip->Unmap().String() : ip->String();
    rules += fmt::format("pass out quick proto udp from any port {} to {} port {}\n", localPort,
                         addr, port);
  }
  return rules;
}

void Host::SetPeerPass(int localPort, const std::vector<std::string>& endpoints) {
  std::lock_guard<std::mutex> l(ks_->mu);
  if (ks_->peerPort == localPort && ks_->peerEndpoints == endpoints) return;
  ks_->peerPort = localPort;
  ks_->peerEndpoints = localPort > 0 ? endpoints : std::vector<std::string>{};
  if (!ks_->loaded) return;
  if (Error e = enableKillSwitchLocked(ks_->dev, ks_->server)) {
    log::Printf("tun: kill switch reload for mesh peers: {}", e.Message());
  }
}

}  // namespace nv::tun
