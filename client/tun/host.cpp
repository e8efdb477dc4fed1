// The ways of running host commands, interface addressing, uplink discovery and the detection
// of another VPN.
#include "client/tun/host.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "client/auth/account.h"
#include "client/dnscache/cache.h"
#include "client/dnscache/resolve.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "platform/netaddr.h"
#include "platform/procstat.h"
#include "platform/routetable.h"

namespace nv::tun {
namespace {

using platform::CommandResult;
using platform::OutputMode;

// Used for log and error text only, where {"-n", "get"} becomes "-n get". Nothing is quoted, so
// the result must not be run as a command line.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// An atomically replaced text: readers see the old or the new value whole.
class AtomicText {
 public:
  std::string Load() const {
    // The local pointer keeps this string alive while it is copied, even if Store swaps in another
    // one meanwhile. It is null until the first Store, which reads as an empty text.
    auto p = std::atomic_load(&v_);
    return p ? *p : std::string();
  }
  void Store(std::string s) {
    std::atomic_store(&v_, std::make_shared<const std::string>(std::move(s)));
  }

 private:
  std::shared_ptr<const std::string> v_;
};

// The function-local static is built on first use, and the language makes that first use safe
// between threads.
AtomicText& alongside() {
  static AtomicText t;
  return t;
}
AtomicText& dnsPrimary() {
  static AtomicText t;
  return t;
}

// These are matched as prefixes, so "utun" covers utun0, utun12 and so on. A name missing here
// counts as a physical uplink in parsePhysicalDefault and is passed over by parseForeignVPNIface.
const char* const kVPNPrefixes[] = {"utun", "ipsec", "ppp", "feth", "tap", "gpd"};

}  // namespace

std::string AlongsideVPN() { return alongside().Load(); }
void setAlongsideVPN(const std::string& iface) { alongside().Store(iface); }
void SetDNSPrimaryDevice(const std::string& dev) { dnsPrimary().Store(dev); }
std::string DNSPrimaryDevice() { return dnsPrimary().Load(); }

bool isRouteHostText(const std::string& s) {
  // Addresses are accepted before the character check below, which would refuse the colons of an
  // IPv6 address.
  if (platform::ParseIP(s)) return s[0] != '-';
  if (s.empty() || s.size() > 253 || s[0] == '-' || s[0] == '.') return false;
  for (char c : s) {
    // The cast matters because isalnum is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool isVPNIface(const std::string& name) {
  for (const char* p : kVPNPrefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

// The members are initialised in the order the class declares them: pid_ has to come before
// pidStart_, which reads it. The runner and clock are held by reference, so whatever the caller
// passes must outlive the Host. With a pid given, the caller's pidStart is taken as it is, and an
// account is recorded only if one came with it.
Host::Host(HostDeps d)
    : runner_(d.runner ? *d.runner : platform::DefaultRunner()),
      clock_(d.clock ? *d.clock : rt::SystemClock()),
      lookup_(std::move(d.lookup)),
      pin_(std::move(d.pin)),
      remember_(std::move(d.remember)),
      cached_(std::move(d.cached)),
      stateFile_(std::move(d.routeStateFile)),
      killSwitchFile_(std::move(d.killSwitchStateFile)),
      pid_(d.pid ? d.pid : static_cast<int>(::getpid())),
      pidStart_(d.pid ? d.pidStart
                      : platform::ReadProcStat(pid_).value_or(platform::ProcStat{}).start),
      account_(d.account),
      stampAccount_(!d.pid || d.account.has_value()),
      routingTable_(std::move(d.routingTable)) {
  if (!lookup_) {
    lookup_ = [](const std::string& host, Duration timeout) {
      rt::ContextPtr ctx = rt::Background();
      // The empty function lets cancel() below be called whether or not a timeout was set; a zero
      // or negative timeout leaves the lookup without a deadline.
      rt::CancelFunc cancel = [] {};
      if (timeout > Duration::zero()) std::tie(ctx, cancel) = rt::WithTimeout(ctx, timeout);
      auto r = dnscache::systemLookup()(ctx, host);
      cancel();
      return r;
    };
  }
  if (!remember_)
    remember_ = [](const std::string& h, const std::string& a) { dnscache::Remember(h, a); };
  if (!cached_) cached_ = [](const std::string& h) { return dnscache::Lookup(h); };
  if (!pin_) {
    pin_ = [](const std::string& h, const std::string& a) {
      dnscache::DefaultResolver().Pin(h, a);
    };
  }
}

void Host::stampSession(json& st) const {
  st["pid"] = pid_;
  // Whose tunnel this is: another account's start leaves a running one alone. Asked at each
  // write, as start-up learns the account after the host is made.
  if (stampAccount_) st["account"] = account_.value_or(auth::AskingAccount());
  if (pidStart_ != 0) {
    st["pidStart"] = pidStart_;
  } else {
    // st may already carry another process's start time; leaving it beside the new pid would
    // describe a process that never existed.
    st.erase("pidStart");
  }
}

// Built on the first call and shared from then on; only the routing table source differs from the
// default dependencies.
Host& DefaultHost() {
  static Host h([] {
    HostDeps d;
    d.routingTable = platform::ReadRoutingTable;
    return d;
  }());
  return h;
}

CommandResult Host::exec(const std::string& name, const std::vector<std::string>& args,
                         OutputMode mode, const std::string* input) {
  platform::Command c;
  c.name = name;
  c.args = args;
  c.output = mode;
  if (input) c.stdin_data = *input;
  return runner_.Run(c);
}

CommandResult Host::run(const std::string& name, const std::vector<std::string>& args) {
  Time start = clock_.Now();
  auto r = exec(name, args, OutputMode::kCombined, nullptr);
  // The step is timed and logged whether the command succeeded or failed.
  logSlowSetup(name + " " + Join(args), start);
  return r;
}

CommandResult Host::runStdin(const std::string& input, const std::string& name,
                             const std::vector<std::string>& args) {
  return exec(name, args, OutputMode::kCombined, &input);
}

void Host::quiet(const std::string& name, const std::vector<std::string>& args) {
  exec(name, args, OutputMode::kCombined, nullptr);
}

CommandResult Host::read(const std::string& name, const std::vector<std::string>& args) {
  return exec(name, args, OutputMode::kStdout, nullptr);
}

CommandResult Host::combined(const std::string& name, const std::vector<std::string>& args) {
  return exec(name, args, OutputMode::kCombined, nullptr);
}

void Host::logSlowSetup(const std::string& op, Time start) {
  auto took = clock_.Now() - start;
  // The limit is checked before rounding, so 999.6 ms is not logged although it would round to
  // 1000 ms.
  if (took < std::chrono::seconds(1)) return;
  auto ms = std::chrono::round<std::chrono::milliseconds>(took);
  log::Printf("tun: setup {} took {}", op, FormatDuration(ms));
}

// IPv4 is set first and IPv6 is parsed only afterwards, so an IPv6 error returns with the IPv4
// address already in place and the interface up.
Error Host::ConfigureInterface(const std::string& name, const std::string& cidr,
                               const std::string& gw, const std::string& cidr6,
                               const std::string& gateway6) {
  auto p = platform::ParsePrefix(cidr);
  if (!p) return Error::Wrap("parse cidr", Errorf("invalid CIDR address: {}", cidr));
  std::string mask = p->addr.v6 ? p->Masked().addr.String() : platform::DottedMask(p->bits);
  auto r = run("ifconfig", {name, "inet", p->addr.String(), gw, "netmask", mask, "up"});
  if (r.err) return Error::WithCause(fmt::format("ifconfig: {}: {}", r.err, r.output), r.err);
  if (cidr6.empty()) return {};
  auto p6 = platform::ParsePrefix(cidr6);
  if (!p6) return Error::Wrap("parse cidr6", Errorf("invalid CIDR address: {}", cidr6));
  r = run("ifconfig", {name, "inet6", p6->addr.String(), "prefixlen", std::to_string(p6->bits)});
  if (r.err) return Error::WithCause(fmt::format("ifconfig inet6: {}: {}", r.err, r.output), r.err);
  return {};
}

// An IPv4 address is refused before any tool runs. The delete names the bare address, so
// "fd00::2/64" is passed as fd00::2.
Error Host::RemoveClientIPv6(const std::string& name, const std::string& cidr) {
  auto p = platform::ParsePrefix(cidr);
  if (!p || p->addr.Is4Like()) return Errorf("invalid IPv6 CIDR {}", GoQuote(cidr));
  auto r = combined("ifconfig", {name, "inet6", p->addr.String(), "delete"});
  if (r.err) {
    return Error::WithCause(fmt::format("remove tunnel IPv6: {}: {}", r.err, r.output), r.err);
  }
  return {};
}

// The table is scanned first because `route get` answers with the route in force, which may be
// another VPN's, while the scan can still find the physical default beside it. The fallback runs
// when netstat fails or no row qualifies, and it does not filter out VPN interfaces.
Result<Host::Uplink> Host::DefaultGateway() {
  auto r = read("netstat", {"-rn", "-f", "inet"});
  if (!r.err) {
    auto u = parsePhysicalDefault(r.output);
    if (!u.gateway.empty() && !u.iface.empty()) return u;
  }
  return defaultGatewayFamily({"default"});
}

Result<Host::Uplink> Host::DefaultGateway6() {
  auto r = read("netstat", {"-rn", "-f", "inet6"});
  if (!r.err) {
    auto u = parsePhysicalDefault(r.output);
    if (!u.gateway.empty() && !u.iface.empty()) return u;
  }
  return defaultGatewayFamily({"-inet6", "default"});
}

// Only the gateway is required for success, so iface may be empty in the result and callers that
// need it must check.
Result<Host::Uplink> Host::defaultGatewayFamily(const std::vector<std::string>& routeGetArgs) {
  std::vector<std::string> args = {"-n", "get"};
  args.insert(args.end(), routeGetArgs.begin(), routeGetArgs.end());
  auto r = read("route", args);
  if (r.err) return Error::WithCause(fmt::format("route [{}]: {}", Join(args), r.err), r.err);
  Uplink u;
  size_t pos = 0;
  const std::string& out = r.output;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    line = line.substr(b);
    auto trimmed = [](std::string s) {
      // On an all-blank text the first erase empties the string; the second then gets npos + 1,
      // which is 0, and has nothing left to remove.
      s.erase(0, s.find_first_not_of(" \t\r"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    if (line.rfind("gateway:", 0) == 0) u.gateway = trimmed(line.substr(8));
    if (line.rfind("interface:", 0) == 0) u.iface = trimmed(line.substr(10));
  }
  if (u.gateway.empty()) return Error::New("no default gateway found");
  return u;
}

std::string Host::foreignVPNIface(const std::string& ourTun) {
  auto r = read("netstat", {"-rn", "-f", "inet"});
  // A failed netstat gives the same empty answer as finding no other VPN.
  if (r.err) return {};
  return parseForeignVPNIface(r.output, ourTun);
}

std::vector<TableRow> parseRoutingTable(const std::string& out) {
  std::vector<TableRow> rows;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::vector<std::string> f;
    size_t i = pos;
    while (i < nl) {
      while (i < nl && isspace(static_cast<unsigned char>(out[i]))) i++;
      size_t s = i;
      while (i < nl && !isspace(static_cast<unsigned char>(out[i]))) i++;
      // Trailing blanks end the line with i equal to s, and this keeps them from adding an empty
      // field.
      if (i > s) f.push_back(out.substr(s, i - s));
    }
    pos = nl + 1;
    // Titles and blank lines drop out here. A column heading with four or more words stays as a
    // row, so callers must select by destination.
    if (f.size() < 4) continue;
    rows.push_back({f[0], f[1], f[2], f.back()});
  }
  return rows;
}

Host::Uplink parsePhysicalDefault(const std::string& out) {
  for (const auto& r : parseRoutingTable(out)) {
    if (r.dst != "default" || isVPNIface(r.iface)) continue;
    // A "link#" gateway names an interface rather than a next-hop address, so it cannot serve as
    // the gateway of a host route. The first row that passes wins.
    if (r.gateway.empty() || r.gateway.rfind("link#", 0) == 0) continue;
    return {r.gateway, r.iface};
  }
  return {};
}

std::string parseForeignVPNIface(const std::string& out, const std::string& ourTun) {
  for (const auto& r : parseRoutingTable(out)) {
    // 0/1 and 128.0/1 together cover all of IPv4 and beat the default route by being more
    // specific, so a full-tunnel VPN may show up as either form.
    if (r.dst != "0/1" && r.dst != "128.0/1" && r.dst != "default") continue;
    if (r.iface == ourTun) continue;
    if (isVPNIface(r.iface)) return r.iface;
  }
  return {};
}

std::vector<std::string> parseSCUtilNCActiveIDs(const std::string& out) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    // A connection still being set up counts as active too.
    if (line.find("(Connected)") == std::string::npos &&
        line.find("(Connecting)") == std::string::npos) {
      continue;
    }
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t s = i;
      while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) i++;
      std::string f = line.substr(s, i - s);
      // This is the shape of a UUID, 32 digits and 4 dashes in groups of 8-4-4-4-12; the digits
      // themselves are not checked. The first match ends the line, so a line gives at most one id.
      if (f.size() == 36 && std::count(f.begin(), f.end(), '-') == 4) {
        ids.push_back(f);
        break;
      }
    }
  }
  return ids;
}

std::string parseSCUtilNCRemoteAddress(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    line.erase(0, line.find_first_not_of(" \t\r"));
    if (line.rfind("RemoteAddress", 0) != 0) continue;
    // Splitting at the first colon keeps an IPv6 value whole: "RemoteAddress : 2001:db8::1" gives
    // "2001:db8::1". The first such line decides, even when it has no colon.
    auto c = line.find(':');
    if (c == std::string::npos) return {};
    std::string v = line.substr(c + 1);
    v.erase(0, v.find_first_not_of(" \t\r"));
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  }
  return {};
}

bool isPublicUnicastIPv4(const std::string& s) {
  auto a = platform::ParseIP(s);
  if (!a || !a->zone.empty() || !a->Is4Like()) return false;
  uint32_t v = a->Unmap().V4();
  auto in = [&](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16)) return false;
  if (in(0x7f000000, 8) || in(0xa9fe0000, 16) || in(0xe0000000, 4)) return false;
  return v != 0;
}

bool routeExistsErr(const std::string& out, const Error& err) {
  // The tool's output and the error text are searched together, so the phrase is found in
  // whichever of them carries it.
  std::string s = out + (err ? err.Message() : "");
  return s.find("File exists") != std::string::npos || s.find("file exists") != std::string::npos;
}

}  // namespace nv::tun
