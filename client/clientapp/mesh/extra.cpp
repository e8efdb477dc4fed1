// Terminal cases of an extra overlay: the device cannot be made, a fatal sign-in refusal or a
// revoked device, routes that cannot be installed, a cipher that cannot be made, and a server
// that no longer offers the network. Everything else is retried with back-off.
#include "client/clientapp/mesh/extra.h"

#include <set>
#include <thread>

#include "client/auth/exchange.h"
#include "client/clientapp/startup/run.h"
#include "client/clientapp/startup/wiring.h"
#include "client/clientapp/tunmode/tun_hostnet.h"
#include "client/clientapp/tunmode/tun_run.h"
#include "client/crypto/cipher.h"
#include "client/dns/hostnet_dns.h"
#include "client/tunnel/conn.h"
#include "common/encoding.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"
#include "common/strings.h"

namespace nv::clientapp {
namespace {

// Full-tunnel routes a server may offer; an extra network never takes them.
const std::set<std::string> kFullTunnel = {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1",
                                           "::/0",      "::/1",      "8000::/1"};

// Splits on commas and spaces and drops empty pieces, so "corp, lan" gives "corp" and "lan". The
// comma appended to the input flushes the last name.
std::vector<std::string> splitDomains(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + ",") {
    if (c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

// Adds i to the number at the end of the base name: "utun7" with 3 gives "utun10". A name without
// digits counts from 0, and a name of digits alone gets the stem "tun", so "42" with 1 gives
// "tun43".
std::string extraDevName(const std::string& baseIn, int i) {
  std::string base = baseIn.empty() ? "tun0" : baseIn;
  size_t end = base.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(base[end - 1]))) --end;
  std::string stem = base.substr(0, end);
  int64_t n = 0;
  // The bound stops reading digits once n reaches 2^40, so a very long number cannot overflow the
  // 64-bit value.
  for (size_t k = end; k < base.size() && n < (int64_t(1) << 40); ++k) n = n * 10 + (base[k] - '0');
  if (stem.empty()) stem = "tun";
  return stem + std::to_string(n + i);
}

// The overlay's own prefixes come first, then the offered split routes in their order.
// RunExtraOverlay compares these strings with the ones it has installed.
std::vector<std::string> extraOverlayRoutes(const hostnet::Assignment& a) {
  std::vector<std::string> out;
  if (!a.CIDR.empty()) out.push_back(a.CIDR);
  if (!a.CIDR6.empty()) out.push_back(a.CIDR6);
  for (const auto& r : SplitCSV(a.SplitRoutes)) {
    if (!r.empty() && !kFullTunnel.count(r)) out.push_back(r);
  }
  return out;
}

Result<hostnet::Assignment> establishExtraOverlay(net::StreamConn& raw, tunnel::Conn& conn,
                                                  const ExtraParams& p, const ExtraDeps& d) {
  // Every failure path closes the tunnel connection here, which is why the caller retries or
  // returns without closing it.
  auto fail = [&](const Error& e) -> Result<hostnet::Assignment> {
    conn.closeWith(Error());
    return e;
  };
  // A socket deadline is a time of day, whatever clock paces the retries.
  if (Error e = raw.SetDeadline(Clock_t::now() + extraHandshakeTimeout)) {
    return fail(Error::Wrap("set handshake deadline", e));
  }
  // With an injected signIn, store and devKey are not dereferenced and may be null; without one
  // both must be set.
  Error auth =
      d.signIn ? d.signIn(conn, p.networkID) : DoClientAuth(conn, *p.store, *p.devKey, p.networkID);
  if (auth) return fail(Error::Wrap("auth", auth));
  std::string announce = tunAnnounceFrame(false);
  if (Error e = conn.WriteFrame(AsBytes(announce))) return fail(Error::Wrap("mode announce", e));
  auto a = d.tun->Handshake(conn);
  if (!a) return fail(a.error());
  // The deadline sits on the socket, so left in place it would also cut off the relay 45 s after
  // the handshake began.
  if (Error e = raw.SetDeadline(kNoDeadline)) {
    return fail(Error::Wrap("clear handshake deadline", e));
  }
  return *a;
}

// One device serves all connections; each pass of the loop dials, signs in, configures the device
// and relays until the tunnel ends. In the loop, "continue" means retry after the back-off and
// "return" ends the overlay. An empty error is returned only when the server names another
// network.
Error RunExtraOverlay(const ExtraParams& p, const ExtraDeps& d) {
  rt::Clock& clock = d.clock ? *d.clock : rt::SystemClock();
  const std::string& id = p.networkID;
  auto dev = d.tun->Create(p.tunName);
  if (!dev) return Errorf("extra tun create {}: {}", p.tunName, dev.error().Message());
  // The name is read before the device is moved into the relay device; the later configure, route
  // and DNS calls need it.
  std::string devName = (*dev)->Name();
  std::unique_ptr<hostnet::RelayDevice> relayDev = d.tun->NewRelayDevice(std::move(*dev));
  struct CloseOnReturn {
    hostnet::RelayDevice& d;
    ~CloseOnReturn() { (void)d.Close(); }
  } closer{*relayDev};
  // Routes stay on the device while it is open, so a reconnect only adds what is new: the
  // platform's route command refuses a route that is already there.
  std::set<std::string> installed;
  Duration backoff = extraBackoffBase;
  for (int attempt = 0;; ++attempt) {
    // The first attempt does not wait. Repeated failures then wait 2, 4, 8, 16, 32 and 60 s, and
    // stay at 60.
    if (attempt > 0) {
      log::Printf("extra {}: reconnect in {}…", id, FormatDuration(backoff));
      (void)rt::SleepCtx(rt::Background(), backoff, clock);
      backoff = std::min(2 * backoff, extraBackoffMax);
    }
    auto raw = d.dial(p.server);
    if (!raw) {
      log::Printf("extra {}: dial: {}", id, raw.error().Message());
      continue;
    }
    // Each connection takes ownership of its own cipher. The key is the same on every attempt, so
    // a failure here ends the overlay instead of being retried.
    auto cipher = crypto::Cipher::NewChaCha20(p.key);
    if (!cipher) {
      (*raw)->Close();
      return cipher.error();
    }
    auto conn = tunnel::Conn::NewConn(*raw, std::move(*cipher));
    conn->WithObfs(p.ob);
    if (p.replayProtect) conn->WithSequencing();
    auto a = establishExtraOverlay(**raw, *conn, p, d);
    if (!a) {
      log::Printf("extra {}: handshake: {}", id, a.error().Message());
      if (auth::IsFatalAuthError(a.error()) || auth::IsDeviceRevoked(a.error())) return a.error();
      continue;
    }
    // Checked before the device is touched. An assignment without NetworkKnown is accepted as it
    // is.
    if (a->NetworkKnown && a->Network != id) {
      conn->closeWith(Error());
      log::Printf(
          "extra {}: the server no longer has this network for this account — not "
          "keeping it up",
          id);
      return {};
    }
    // Repeated on every connection, since a new assignment may carry other addresses.
    if (Error e = d.tun->ConfigureInterface(devName, a->CIDR, a->Gateway, a->CIDR6, a->Gateway6)) {
      conn->closeWith(Error());
      log::Printf("extra {}: configure: {}", id, e.Message());
      continue;
    }
    // Only the difference is added: with A and B installed, an assignment of B and C adds C. A
    // stays, as nothing here removes routes.
    std::vector<std::string> fresh;
    for (const auto& r : extraOverlayRoutes(*a)) {
      if (!installed.count(r)) fresh.push_back(r);
    }
    if (!fresh.empty()) {
      if (Error e = d.tun->AddSplitRoutes(devName, fresh)) {
        conn->closeWith(Error());
        return Error::Wrap(fmt::format("extra {}: routes", id), e);
      }
      installed.insert(fresh.begin(), fresh.end());
    }
    if (!a->OverlayDNSAddr.empty()) {
      std::string dns = a->OverlayDNSAddr;
      if (auto hp = net::SplitHostPort(dns)) dns = hp->first;
      auto domains = splitDomains(a->OverlayDNSDomains);
      if (domains.empty()) domains = {"nv"};
      // A failure here is only logged, and the overlay carries on without split DNS.
      if (Error e = d.tun->SetSplitDNS(devName, dns, domains)) {
        log::Printf("extra {}: split DNS: {}", id, e.Message());
      }
    }
    log::Printf("extra {}: connected — {} (overlay only)", id, a->CIDR);
    (void)d.tun->Relay(*relayDev, *conn, nullptr, nullptr);
    conn->closeWith(Error());
    (*raw)->Close();
    log::Printf("extra {}: tunnel lost, reconnecting…", id);
    // Reaching the relay counts as success, so the next wait starts again from the base; a failed
    // configure does not get this reset.
    backoff = extraBackoffBase;
  }
}

}  // namespace nv::clientapp

namespace nv::clientapp {

Error startExtraOverlays(StartupState& st) {
  const Options& o = *st.opts;
  auto tr = TransportOf(st);
  if (!tr) return Unavailable("the tunnel transport");
  ExtraDeps d;
  d.tun = &dns::TunWithDNS(TunHostNet());
  d.dial = [tr](const std::string& addr) { return tr->Dial(addr); };
  // The device number follows the position in the list, skipped entries included. With "tun0" as
  // the base, the first entry gets "tun1" and the third "tun3" even if the second is skipped. The
  // added 1 keeps the first extra off the base name.
  for (size_t i = 0; i < st.extras.size(); ++i) {
    const auto& [id, kind] = st.extras[i];
    if (kind == "l2" || kind == "tap") {
      log::Printf("extra-network {}: {}", id, checkTAPSupported().Message());
      continue;
    }
    ExtraParams p;
    p.key = st.key;
    p.server = st.activeServer ? st.activeServer->Load() : o.server;
    p.tunName = extraDevName(o.tunDev, static_cast<int>(i) + 1);
    p.networkID = id;
    p.store = st.token;
    p.devKey = st.deviceKey;
    p.ob = st.obfuscator;
    p.replayProtect = o.replayProtect;
    // The task is detached and may outlast this call, so it holds copies of p and d. d.tun is
    // still a plain pointer, and the object behind it must outlive the task.
    std::thread([p, d] {
      rt::NameThisThread("nv-extra-net");
      if (Error e = RunExtraOverlay(p, d))
        log::Printf("extra-network {}: {}", p.networkID, e.Message());
    }).detach();
  }
  return {};
}

}  // namespace nv::clientapp
