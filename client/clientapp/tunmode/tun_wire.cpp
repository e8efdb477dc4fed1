// TUN mode as the start-up calls it: the run's parameters from the start-up state and the
// production dependencies (the transport's dial, the tun package's host services).
#include "client/clientapp/tunmode/tun_wire.h"

#include <unistd.h>

#include <cstdio>

#include "client/clientapp/mesh/peers.h"

#include "client/clientapp/tunmode/netwatch_hostnet.h"
#include "client/clientapp/tunmode/tun_hostnet.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/clientapp/tunmode/usage_hostnet.h"
#include "client/clientapp/startup/wiring.h"
#include "client/dns/hostnet_dns.h"
#include "platform/runner.h"

namespace nv::clientapp {

Error RunTUNMode(StartupState& st, std::shared_ptr<TunnelStatus> status,
                 std::shared_ptr<rt::Chan<std::string>> migrateCh,
                 std::function<void(bool)> setCacheFirst) {
  const Options& o = *st.opts;
  auto tr = TransportOf(st);
  if (!tr) return Unavailable("the tunnel transport");
  // Every change to the host goes through the helper: without it the run would only wait for a
  // network it can never see.
  if (auto* exec = dynamic_cast<platform::ExecRunner*>(&platform::DefaultRunner())) {
    if (Error e = exec->CheckHelper()) return Error::Wrap("tun", e);
  }
  if (!status) {
    status = std::make_shared<TunnelStatus>();
    if (st.activeServer) status->SetServer(st.activeServer->Load());
    status->SetState("connecting");
  }
  TUNParams p;
  p.key = st.key;
  p.serverVal = st.activeServer;
  p.tunName = o.tunDev;
  p.store = st.token;
  p.networkID = o.networkID;
  p.ob = st.obfuscator;
  p.devKey = st.deviceKey;
  p.killSwitchEnabled = o.killSwitch;
  p.servers = st.servers;
  p.st = status;
  p.migrateCh = std::move(migrateCh);
  p.replayProtect = o.replayProtect;
  p.counters = st.counters;
  p.bypassDomains = BypassHostNet().ParseDomains(o.bypassDomains);
  p.tracker = st.tracker;
  p.blockTrackers = o.blockTrackers;
  p.rotate = o.rotateConns;
  if (auto m = PeerManagerOf(st)) p.peers = std::make_shared<peerRouterAdapter>(m);

  TUNDeps d;
  // DNS takeover, split DNS, the tunnel's network service, crash recovery and the forwarder.
  d.host.tun = &dns::TunWithDNS(TunHostNet());
  d.host.dns = &dns::HostNetDns();
  d.host.netwatch = &NetwatchHostNet();
  d.host.bypass = &BypassHostNet();
  d.dial = [tr](const std::string& addr) { return tr->Dial(addr); };
  d.setCacheFirst = std::move(setCacheFirst);
  // A signal ends the run without returning to the start-up: what it would undo when the mode
  // body returns (managed routes) is undone here, after the host is restored.
  d.exit = [&st](int code) {
    RunModeExit(st.onModeExit);
    std::fflush(nullptr);
    ::_exit(code);
  };
  return RunTUN(p, std::move(d));
}

}  // namespace nv::clientapp
