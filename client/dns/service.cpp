// The tunnel's own network service in the dynamic store: the service entry ranked last, its
// IPv4 entity and its DNS entity, under a key that carries the process id so that the next
// client can tell the entries of a dead one.
#include <cerrno>
#include <csignal>
#include <set>

#include "client/dns/system.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "platform/netaddr.h"

namespace nv::dns {

// Registers a tunnel's addresses and resolver in the dynamic store with one scutil script, and
// takes them out again. SetTunnelService checks its input and builds the script before it takes
// mu_, then runs it under the lock and removes the keys if anything goes wrong. Keys are built
// from the prefix, the pid, a dash and the owner; parseTunnelServiceKey takes that layout apart
// again, so the two must change together. Clean-up lists the store, parses each key and decides by
// its pid whether the entry goes.
bool isUtunName(const std::string& s) {
  if (s.size() <= 4 || s.compare(0, 4, "utun") != 0) return false;
  for (size_t i = 4; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string System::tunnelServiceKey(const std::string& owner) const {
  return std::string(kServiceKeyPrefix) + std::to_string(d_.pid) + "-" + owner;
}

Result<std::string> System::tunnelServiceScript(const std::string& owner, const std::string& cidr,
                                                const std::string& gateway,
                                                const std::string& dnsAddr) {
  // The owner goes unquoted into the script and into the key, so it must be a single word of utun
  // and digits.
  if (!isUtunName(owner)) return Errorf("invalid tunnel interface {}", GoQuote(owner));
  auto p = platform::ParsePrefix(cidr);
  if (!p || !p->addr.Is4()) return Errorf("invalid tunnel IPv4 CIDR {}", GoQuote(cidr));
  auto gw = platform::ParseIP(gateway);
  if (!gw || !gw->Is4()) return Errorf("invalid tunnel IPv4 gateway {}", GoQuote(gateway));
  std::string host = dnsAddr;
  if (auto hp = net::SplitHostPort(dnsAddr); hp.ok()) {
    if (hp->second != "53") return Error::New("scoped DNS requires port 53");
    host = hp->first;
  }
  auto dns = platform::ParseIP(host);
  if (!dns || !dns->Is4() || (dns->V4() >> 24) == 127 || dns->V4() == 0) {
    return Errorf("invalid direct tunnel IPv4 DNS {}", GoQuote(dnsAddr));
  }
  std::string base = tunnelServiceKey(owner);
  // Each d.init starts an empty dictionary and each set stores it; without the later ones
  // PrimaryRank would carry over into the IPv4 and DNS entries.
  return "d.init\n"
         "d.add PrimaryRank Last\n"
         "set " +
         base +
         "\n"
         "d.init\n"
         "d.add InterfaceName " +
         owner +
         "\n"
         "d.add Addresses * " +
         p->addr.String() +
         "\n"
         "d.add SubnetMasks * " +
         platform::DottedMask(p->bits) +
         "\n"
         "d.add Router " +
         gw->String() +
         "\n"
         "set " +
         base +
         "/IPv4\n"
         "d.init\n"
         "d.add ServerAddresses * " +
         dns->String() +
         "\n"
         "set " +
         base + "/DNS\n";
}

Error System::runTunnelServiceScript(const std::string& script) {
  auto r = setDNSOverride(script);
  if (r.err) {
    return Error::WithCause(fmt::format("scutil tunnel service: {}: {}", r.err.Message(), r.output),
                            r.err);
  }
  // Text in the output counts as failure even when the run reported no error; blank output is
  // success.
  size_t b = r.output.find_first_not_of(" \t\r\n");
  if (b != std::string::npos) {
    std::string t = r.output.substr(b, r.output.find_last_not_of(" \t\r\n") - b + 1);
    return Errorf("scutil tunnel service: {}", t);
  }
  return {};
}

void System::removeTunnelServiceKeysLocked(const std::string& base) {
  scutilRemove(base + "/DNS");
  scutilRemove(base + "/IPv4");
  scutilRemove(base);
}

Error System::SetTunnelService(const std::string& owner, const std::string& cidr,
                               const std::string& gateway, const std::string& dnsAddr) {
  auto script = tunnelServiceScript(owner, cidr, gateway, dnsAddr);
  if (!script.ok()) return script.error();
  std::lock_guard<std::mutex> lock(mu_);
  if (Error e = runTunnelServiceScript(*script)) {
    // The script sets three keys in turn, so a failure can leave some of them behind.
    removeTunnelServiceKeysLocked(tunnelServiceKey(owner));
    return e;
  }
  log::Printf("tun: registered IPv4/DNS service for {}", owner);
  return {};
}

void System::RemoveTunnelService(const std::string& owner) {
  if (!isUtunName(owner)) return;
  std::lock_guard<std::mutex> lock(mu_);
  removeTunnelServiceKeysLocked(tunnelServiceKey(owner));
}

ServiceKey parseTunnelServiceKey(const std::string& key) {
  ServiceKey no;
  std::string prefix = kServiceKeyPrefix;
  if (key.rfind(prefix, 0) != 0) return no;
  std::string rest = key.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string head = rest.substr(0, slash);
  std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (!tail.empty() && tail != "IPv4" && tail != "DNS") return no;
  size_t dash = head.find('-');
  if (dash == std::string::npos) return no;
  std::string pid = head.substr(0, dash), owner = head.substr(dash + 1);
  // Nine digits give at most 999999999, which fits an int, so std::stoi cannot throw. The digit
  // test also refuses signs and blanks that stoi would accept.
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) {
    return no;
  }
  int n = std::stoi(pid);
  // Pid 0 must not get through: to kill it means the caller's process group, not one process.
  if (n <= 0 || !isUtunName(owner)) return no;
  return ServiceKey{prefix + head, n, true};
}

// With stale set, it removes entries of other processes that are gone; otherwise only this
// process's own. If the listing fails, nothing is removed.
void System::cleanupTunnelServicesLocked(bool stale) {
  auto r = setDNSOverride(std::string("list ") + kServiceKeyPrefix + ".*\n");
  if (r.err) return;
  std::set<std::string> done;
  for (const auto& key : parseSCUtilListKeys(r.output, kServiceKeyPrefix)) {
    ServiceKey k = parseTunnelServiceKey(key);
    // A service can be listed up to three times (base, /IPv4, /DNS) with the same base, so only
    // the first is handled and its pid is probed once.
    if (!k.ours || !done.insert(k.base).second) continue;
    if (stale) {
      if (k.pid == d_.pid) continue;
      // Only a process that is certainly gone loses its entries; one we may not signal could
      // be another user's live client.
      if (d_.kill(k.pid, 0) != ESRCH) continue;
    } else if (k.pid != d_.pid) {
      continue;
    }
    removeTunnelServiceKeysLocked(k.base);
  }
}

}  // namespace nv::dns
