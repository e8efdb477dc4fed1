// The pf kill switch: only loopback, the tunnel interface and the tunnel server pass.
#include "client/tun/host.h"
#include "common/gofmt.h"
#include "platform/netaddr.h"

namespace nv::tun {

Result<std::string> Host::resolveFirst(const std::string& host) {
  if (auto a = platform::ParseIP(host)) return a->Is4Like() ? a->Unmap().String() : a->String();
  auto r = lookup_(host, Duration::zero());
  if (!r.ok()) return Error::Wrap("lookup failed", r.error());
  if (r->empty()) return Error::New("lookup failed: <nil>");
  return (*r)[0];
}

Error Host::EnableKillSwitch(const std::string& tunDev, const std::string& serverHost) {
  if (auto vpn = AlongsideVPN(); !vpn.empty()) {
    return Errorf("kill switch skipped: {} keepalives use Wi-Fi, pf would drop them", vpn);
  }
  auto addr = resolveFirst(serverHost);
  if (!addr.ok()) {
    return Error::Wrap(fmt::format("kill switch: resolve {}", GoQuote(serverHost)), addr.error());
  }
  std::string rules = fmt::format(
      "set skip on lo\npass quick on {}\npass quick to {}\nblock drop all\n", tunDev, *addr);
  auto r = runStdin(rules, "pfctl", {"-ef", "-"});
  if (r.err) {
    return Error::WithCause(fmt::format("kill switch: pfctl load: {}: {}", r.err, r.output), r.err);
  }
  return {};
}

void Host::DisableKillSwitch() {
  auto r = run("pfctl", {"-f", "/etc/pf.conf"});
  if (!r.err) return;
  run("pfctl", {"-F", "all"});
  run("pfctl", {"-d"});
}

}  // namespace nv::tun
