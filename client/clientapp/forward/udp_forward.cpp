/*
 * Carries UDP over the same tunnel dialler as the TCP forward, giving udpfwd each tunnel as a
 * framer and running the forwarder on a detached thread.
 */
#include "client/clientapp/forward/udp_forward.h"

#include <thread>

#include "common/gofmt.h"
#include "common/log.h"

namespace nv::clientapp {

std::optional<ForwardAddrs> ParseUDPForward(std::string_view s) { return ParseForward(s); }

udpfwd::DialFunc udpDial(TunnelDialer dialTunnel) {
  return
      [dialTunnel = std::move(dialTunnel)](const std::string& target) -> Result<udpfwd::FramerPtr> {
        auto conn = dialTunnel(target);
        if (!conn) return conn.error();
        return udpfwd::FramerOf(*conn);
      };
}

Error StartUDPForward(StartupState& st) {
  const std::string& value = st.opts->udpForward;
  auto addrs = ParseUDPForward(value);
  if (!addrs) {
    return Errorf("udp-forward: expected format local:remoteHost:remotePort, got {}",
                  GoQuote(value));
  }
  std::thread([addrs = *addrs, dial = udpDial(makeDialTunnel(st))] {
    udpfwd::Forwarder f(addrs.localAddr, addrs.target, dial, udpfwd::kDefaultSlots);
    // Runs on the detached thread, so its failure can only be logged; the caller of
    // StartUDPForward hears of a malformed value alone.
    if (Error e = f.Run()) log::Printf("udp-forward: {}", e);
  }).detach();
  return {};
}

}  // namespace nv::clientapp
