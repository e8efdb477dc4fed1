/*
 * Turns command line flags into a running TUN server. RegisterTUNFlags binds each flag to a field
 * of TUNFlags, so the flag set must be parsed before StartTUN reads them. StartTUN copies the
 * fields into the server's configuration, starts it, opens the optional listeners and hands the
 * server to the session configuration.
 */
#include "testing/nv-testserver/tun_flags.h"

#include <sstream>

#include "testing/nv-testserver/tun_session.h"

namespace nv::testserver {

void RegisterTUNFlags(config::FlagSet& fs, TUNFlags& f) {
  fs.BoolVar(&f.on, "tun", false, "answer the TUN mode announce (see the TUN flags)");
  fs.StringVar(&f.assign, "tun-assign", "10.90.0.2/24 gw=10.90.0.1",
               "assignment frame sent to TUN clients, or \"ERR: reason\"");
  fs.StringVar(&f.dev, "tun-dev", "", "TUN device of the server (empty: packets are dropped)");
  fs.StringVar(&f.cidr, "tun-cidr", "10.90.0.1/24", "address of the server's TUN device");
  fs.StringVar(&f.control, "tun-control", "", "Unix socket path for control commands");
  fs.StringVar(&f.http, "tun-http", "", "host:port for /healthz, /v1/servers and /v1/metrics");
  fs.StringVar(&f.servers, "tun-servers", "", "comma-separated servers listed by /v1/servers");
  fs.StringVar(&f.pool, "tun-pool", "",
               "many clients at once: NET=CIDR,... (addresses per network, relayed between them)");
}

Error StartTUN(const TUNFlags& f, SessionConfig& cfg) {
  if (!f.on) return {};
  TUNServerConfig tc;
  tc.assignment = f.assign;
  tc.device = f.dev;
  tc.device_cidr = f.cidr;
  tc.pool = f.pool;
  std::stringstream ss(f.servers);
  // Empty items are skipped, so "a,,b" gives two servers and an empty flag gives none.
  for (std::string s; std::getline(ss, s, ',');) {
    if (!s.empty()) tc.servers.push_back(s);
  }
  tc.log = cfg.log;
  auto srv = TUNServer::Start(tc);
  if (!srv.ok()) return srv.error();
  // An Error that tests true is a failure, and it ends the start at once.
  if (!f.control.empty()) {
    if (Error e = (*srv)->ListenControl(f.control)) return e;
  }
  if (!f.http.empty()) {
    auto a = (*srv)->ListenHTTP(f.http);
    if (!a.ok()) return Error::Wrap("tun http " + f.http, a.error());
    if (cfg.log) cfg.log("tun: http on " + *a);
  }
  // Set last, so a failed start leaves cfg.tun as it was.
  cfg.tun = *srv;
  return {};
}

}  // namespace nv::testserver
