// A client run that gets as far as taking over the DNS, registering its network service and
// split DNS, says "ready" and waits to be killed: what a crashed nv-client leaves behind.
// Arguments: dns-state split-state route-state resolver-dir macemu-program.
#include <unistd.h>

#include <cstdio>

#include "client/dns/system.h"
#include "platform/runner.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s dns-state split-state route-state resolver-dir macemu\n",
                 argv[0]);
    return 64;
  }
  nv::platform::ExecOptions opts;
  opts.macemu_path = argv[5];
  nv::platform::ExecRunner runner(opts);
  nv::dns::SystemDeps d;
  d.runner = &runner;
  d.dnsStateFile = argv[1];
  d.splitStateFile = argv[2];
  d.routeStateFile = argv[3];
  d.resolverDir = argv[4];
  d.alongsideVPN = [] { return std::string(); };
  d.dnsPrimaryDevice = [] { return std::string("upl0"); };
  nv::dns::System sys(d);
  if (auto e = sys.SetDNS("127.0.0.1")) std::fprintf(stderr, "SetDNS: %s\n", e.Message().c_str());
  if (auto e = sys.SetSplitDNS("utun51", "10.7.0.53", {"corp.example"})) {
    std::fprintf(stderr, "SetSplitDNS: %s\n", e.Message().c_str());
  }
  if (auto e = sys.SetTunnelService("utun50", "10.90.0.2/24", "10.90.0.1", "10.90.0.53")) {
    std::fprintf(stderr, "SetTunnelService: %s\n", e.Message().c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
