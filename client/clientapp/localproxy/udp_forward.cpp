/*
 * Turns the -udp-forward value into a running forwarder: the value is parsed, the local address is
 * bound on the caller's thread, and the forwarding loop then moves to a detached thread. Targets
 * are reached through the tunnel dialler, whose connection is wrapped as a framer. Parse and bind
 * errors go back to the caller, while an error from the loop can only be logged.
 */
#include "client/clientapp/localproxy/udp_forward.h"

#include <thread>

#include "client/clientapp/localproxy/listen.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/rt/thread_name.h"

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
  // Bound here, so that a busy port ends the start with its error as -forward's does.
  auto f = std::make_shared<udpfwd::Forwarder>(addrs->localAddr, addrs->target,
                                               udpDial(makeDialTunnel(st)), udpfwd::kDefaultSlots);
  if (Error e = f->Listen()) return e;
  WarnIfNetworkReachable("udp-forward", net::Addr{"udp", f->BoundAddr()});
  // The captured shared pointer keeps the forwarder alive after this function returns.
  std::thread([f] {
    rt::NameThisThread("nv-udp-forward");
    if (Error e = f->Run()) log::Printf("udp-forward: {}", e);
  }).detach();
  return {};
}

}  // namespace nv::clientapp
