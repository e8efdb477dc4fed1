// System DNS takeover and restore, the cache flush and the dynamic-store primitives.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/dns/system.h"
#include "client/tun/statefile.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "platform/netaddr.h"
#include "platform/procstat.h"

namespace nv::dns {
namespace {

using platform::CommandResult;
using platform::OutputMode;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

std::string JoinWith(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : sep) + a;
  return s;
}

// Passes on the runner and clock already chosen, by address, so both must outlive the result.
tun::HostDeps HostDepsFor(platform::CommandRunner& r, rt::Clock& c, const SystemDeps& d) {
  tun::HostDeps h;
  h.runner = &r;
  h.clock = &c;
  h.routeStateFile = d.routeStateFile;
  h.killSwitchStateFile = d.killSwitchStateFile;
  h.pid = d.pid;
  return h;
}

}  // namespace

Result<std::string> bareDNSAddress(const std::string& dnsIP) {
  std::string host = dnsIP;
  if (auto hp = net::SplitHostPort(dnsIP); hp.ok()) host = hp->first;
  auto ip = platform::ParseIP(host);
  if (!ip || !ip->zone.empty()) return Errorf("invalid DNS address {}", GoQuote(dnsIP));
  return ip->String();
}

// host_ needs runner_ and clock_, which need d_. Members are initialised in the order the class
// declares them, so that order must stay the same as here.
System::System(SystemDeps deps)
    : d_(std::move(deps)),
      runner_(d_.runner ? *d_.runner : platform::DefaultRunner()),
      clock_(d_.clock ? *d_.clock : rt::SystemClock()),
      host_(HostDepsFor(runner_, clock_, d_)) {
  if (!d_.pid) d_.pid = static_cast<int>(::getpid());
  // Returns the errno value itself, with 0 for success, so a replacement hook must do the same.
  if (!d_.kill) d_.kill = [](int pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; };
  if (!d_.processStart) {
    d_.processStart = [](int pid) -> std::optional<uint64_t> {
      auto st = platform::ReadProcStat(pid);
      // A zombie has already exited and only holds its pid, so it counts as not running.
      if (!st || st->zombie) return std::nullopt;
      return st->start;
    };
  }
  // Captures this object, which must therefore not be moved or copied while the hook is in use.
  if (!d_.sleep) d_.sleep = [this](Duration d) { clock_.Sleep(d); };
  // Nothing waits for the detached thread, so whatever the function captures has to stay alive
  // until it ends.
  if (!d_.background)
    d_.background = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

System& DefaultSystem() {
  static System s;
  return s;
}

std::string System::alongside() const {
  return d_.alongsideVPN ? d_.alongsideVPN() : tun::AlongsideVPN();
}
std::string System::primaryDevice() const {
  return d_.dnsPrimaryDevice ? d_.dnsPrimaryDevice() : tun::DNSPrimaryDevice();
}

CommandResult System::exec(const std::string& name, const std::vector<std::string>& args,
                           OutputMode mode, const std::string* input, Duration timeout) {
  platform::Command c;
  c.name = name;
  c.args = args;
  c.output = mode;
  c.timeout = timeout;
  // A null input leaves stdin unset, which is different from passing an empty string.
  if (input) c.stdin_data = *input;
  return runner_.Run(c);
}

// Asks for standard output alone, so that diagnostics do not mix with text that is going to be
// parsed.
CommandResult System::read(const std::string& name, const std::vector<std::string>& args,
                           const std::string* input) {
  return exec(name, args, OutputMode::kStdout, input);
}

// The result is dropped: a caller cannot tell a failed command from one that worked.
void System::quiet(const std::string& name, const std::vector<std::string>& args,
                   const std::string* input) {
  exec(name, args, OutputMode::kCombined, input);
}

// Each service takes two lines, and pending carries the name from the first to the second. "(1)
// Wi-Fi" stores an empty device for Wi-Fi; "(Hardware Port: Wi-Fi, Device: en0)" then fills in
// en0.
std::map<std::string, std::string> parseNetworkServiceOrder(const std::string& out) {
  std::map<std::string, std::string> svcs;
  std::string pending;
  std::istringstream in(out);
  for (std::string raw; std::getline(in, raw);) {
    std::string line = Trim(raw);
    // Checked before the name line, since both kinds start with a parenthesis.
    if (line.rfind("(Hardware Port:", 0) == 0) {
      if (!pending.empty()) {
        if (size_t p = line.find("Device:"); p != std::string::npos) {
          // Skips the 7 characters of "Device:". For "Device: )" the rest is " )", which ends up
          // as an empty device.
          std::string dev = line.substr(p + 7);
          if (!dev.empty() && dev.back() == ')') dev.pop_back();
          svcs[pending] = Trim(dev);
        }
      }
      // Cleared even when no device was found, so a name cannot pick up the device of a later
      // service.
      pending.clear();
      continue;
    }
    size_t close = line.find(") ");
    // The opening parenthesis keeps out the heading, whose "(*) denotes" also contains the closing
    // mark and space.
    if (line.size() >= 4 && line[0] == '(' && close != std::string::npos) {
      pending = Trim(line.substr(close + 2));
      // An asterisk marks a disabled service. Its name is dropped, so the port line that follows
      // is ignored as well.
      if (!pending.empty() && pending[0] != '*') {
        svcs[pending] = "";
      } else {
        pending.clear();
      }
    }
  }
  return svcs;
}

Result<std::map<std::string, std::string>> System::networkServices() {
  Time start = clock_.Now();
  auto r = read("networksetup", {"-listnetworkserviceorder"});
  host_.logSlowSetup("networksetup -listnetworkserviceorder", start);
  if (r.err) return r.err;
  return parseNetworkServiceOrder(r.output);
}

CommandResult System::serviceDNS(const std::string& svc) {
  Time start = clock_.Now();
  auto r = read("networksetup", {"-getdnsservers", svc});
  host_.logSlowSetup("networksetup -getdnsservers " + svc, start);
  return r;
}

CommandResult System::setDNSOverride(const std::string& script) {
  Time start = clock_.Now();
  auto r = exec("scutil", {}, OutputMode::kCombined, &script);
  host_.logSlowSetup("scutil DNS override", start);
  return r;
}

void System::scutilRemove(const std::string& key) {
  std::string in = "remove " + key + "\n";
  quiet("scutil", {}, &in);
}

Error System::runDNSCacheCommand(const std::string& name, const std::vector<std::string>& args) {
  // The one-second timeout applies to each command, so two stuck ones hold up a flush for about
  // two seconds.
  return exec(name, args, OutputMode::kCombined, nullptr, std::chrono::seconds(1)).err;
}

void System::flushDNSCache() {
  const std::pair<std::string, std::vector<std::string>> cmds[] = {
      {"dscacheutil", {"-flushcache"}}, {"killall", {"-HUP", "mDNSResponder"}}};
  for (const auto& [name, args] : cmds) {
    // A failure is logged and the loop goes on, so the second command runs whatever became of the
    // first.
    if (Error e = runDNSCacheCommand(name, args)) {
      log::Printf("tun: DNS cache command {} {}: {} (continuing)", name, JoinWith(args, " "),
                  e.Message());
    }
  }
}

// Saves the present servers of each target service, points it at dnsIP, then adds the scutil
// override and flushes the cache. One failing service does not stop the others. The returned error
// is that of the last service that failed, so an error can come with a takeover that is partly in
// place.
Error System::setSystemDNS(const std::string& dnsIP, bool takeover) {
  Time start = clock_.Now();
  // The destructor logs the total time on every way out, early returns included.
  struct Timer {
    System* s;
    Time start;
    ~Timer() { s->host_.logSlowSetup("set DNS", start); }
  } timer{this, start};

  // Skipping counts as success: nothing is saved or changed. The takeover flag overrides the
  // check.
  if (std::string other = alongside(); !other.empty() && !takeover) {
    log::Printf(
        "tun: skipping catch-all DNS — {} is a corporate VPN (ZeroTier default override also "
        "leaves Cisco DNS; YouTube still uses 0/1)",
        other);
    return {};
  }
  // Checked before any command runs, so a bad address changes nothing.
  auto addr = bareDNSAddress(dnsIP);
  if (!addr.ok()) return addr.error();
  auto svcs = networkServices();
  if (!svcs.ok()) return Error::Wrap("listnetworkserviceorder", svcs.error());
  std::vector<std::string> targets;
  std::string primary = primaryDevice();
  // With Wi-Fi on en0 and USB LAN on en7, primary "en0" selects Wi-Fi alone and an empty primary
  // selects both. A primary that matches neither leaves the list empty, and the fallback below
  // then takes both.
  for (const auto& [name, dev] : *svcs) {
    if (!dev.empty() && (primary.empty() || dev == primary)) targets.push_back(name);
  }
  if (targets.empty()) {
    for (const auto& [name, dev] : *svcs) {
      if (!dev.empty()) targets.push_back(name);
    }
  }
  if (targets.empty()) return Error::New("no active network service found");

  // Taken only after the slow service listing. From here it is held to the end, so a restore
  // cannot run between saving a service and changing it.
  std::lock_guard<std::mutex> lock(mu_);
  Error last;
  std::vector<std::string> configured;
  for (const auto& svc : targets) {
    // Only the first takeover records a service. On a repeated call the query would return our own
    // address, and saving that would lose the user's servers.
    if (!savedDNS_.count(svc)) {
      auto q = serviceDNS(svc);
      if (q.err) {
        // No value means the query failed, and restore will leave the service alone. An empty
        // string would mean that it had no servers of its own.
        savedDNS_[svc] = std::nullopt;
      } else {
        savedDNS_[svc] = Trim(q.output);
      }
      // On disk before the service changes: a run killed between the two still leaves what
      // the next start needs to put the service back.
      saveDNSStateLocked();
    }
    Time t = clock_.Now();
    auto r = exec("networksetup", {"-setdnsservers", svc, *addr}, OutputMode::kCombined, nullptr);
    host_.logSlowSetup("networksetup -setdnsservers " + svc + " " + *addr, t);
    if (r.err) {
      last = Error::WithCause(
          fmt::format("setdnsservers {}: {}: {}", svc, r.err.Message(), r.output), r.err);
      // The service keeps its saved entry, so a later restore writes its old servers back even
      // though this change failed.
      continue;
    }
    configured.push_back(svc);
  }
  if (!configured.empty()) {
    log::Printf("tun: DNS set to {} on: {}", *addr, JoinWith(configured, ", "));
  }
  // Writes the file again even when no service was new, which gives an earlier failed write
  // another chance.
  saveDNSStateLocked();
  // In scutil the asterisk makes a value an array. The set line stores the dictionary under the
  // same key that restoreSystemDNSLocked removes.
  std::string script = "d.init\nd.add ServerAddresses * " + *addr +
                       "\nd.add SupplementalMatchDomains * \"\"\nset " + kCatchAllDNSKey + "\n";
  auto r = setDNSOverride(script);
  // A failed override is only logged and does not reach the returned error; the settings made for
  // each service stay.
  if (r.err) {
    log::Printf("tun: scutil DNS override: {}: {}", r.err.Message(), r.output);
  } else {
    log::Printf("tun: scutil DNS override → {}", *addr);
  }
  flushDNSCache();
  return last;
}

void System::saveDNSStateLocked() {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [svc, saved] : savedDNS_) {
    j[svc] = saved ? nlohmann::json(*saved) : nlohmann::json(nullptr);
  }
  std::string text;
  try {
    text = j.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a service name that is not UTF-8 cannot be stored
  }
  (void)tun::ReplaceFile(d_.dnsStateFile, text, 0644);
}

std::optional<std::vector<std::string>> savedServers(const std::string& saved) {
  std::string t = Trim(saved);
  if (t.empty() || t.find("aren't any DNS Servers") != std::string::npos) {
    return std::vector<std::string>{"empty"};
  }
  auto w = Words(t);
  for (const auto& x : w) {
    // One word that is not an address rejects the whole text, so an error message is never written
    // back as a server list.
    if (!platform::ParseIP(x)) return std::nullopt;
  }
  return w;
}

void System::restoreService(const std::string& svc, const std::optional<std::string>& saved) {
  auto servers = saved ? savedServers(*saved) : std::nullopt;
  if (!servers) {
    // The servers before the takeover are unknown: whatever we would write would replace the
    // user's own setting with a guess.
    log::Printf("tun: DNS of {} was not known before the change — left as it is", svc);
    return;
  }
  std::vector<std::string> args = {"-setdnsservers", svc};
  args.insert(args.end(), servers->begin(), servers->end());
  quiet("networksetup", args);
}

// The caller holds mu_. The state file goes only after the services have been handled: a run
// killed in the loop still leaves it for the next start. Clearing the map lets the next takeover
// record the servers afresh.
void System::restoreSystemDNSLocked() {
  for (const auto& [svc, saved] : savedDNS_) restoreService(svc, saved);
  savedDNS_.clear();
  tun::RemoveStateFile(d_.dnsStateFile);
  scutilRemove(kCatchAllDNSKey);
}

// The full restore, for every owner. The flush comes last, once the resolvers have changed, and is
// waited for.
void System::RestoreDNS() {
  std::lock_guard<std::mutex> lock(mu_);
  cleanupTunnelServicesLocked(false);
  restoreSystemDNSLocked();
  removeAllSplitDNSLocked();
  flushDNSCache();
}

// Removes the split DNS of one owner but the whole system takeover. The flush may run inline while
// mu_ is held, so flushDNSCache must not take that lock.
void System::RestoreDNSFor(const std::string& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  restoreSystemDNSLocked();
  removeSplitDNSLocked(owner);
  d_.background([this] { flushDNSCache(); });
}

std::map<std::string, std::optional<std::string>> System::SavedDNS() {
  std::lock_guard<std::mutex> lock(mu_);
  return savedDNS_;
}

std::map<std::string, splitEntry> System::SplitDNS() {
  std::lock_guard<std::mutex> lock(mu_);
  return splitDNS_;
}

}  // namespace nv::dns
