/*
 * Keeps direct host routes for the addresses of the listed domains, and takes them back when they
 * are no longer allowed. Addresses arrive on two paths, the refresh task that resolves each domain
 * and Learn, and both go through addLocked, which asks the guard before adding a route. Nothing is
 * routed until Protect has told the manager what the tunnel depends on. The route set is changed
 * under mu_, while stopMu_ only covers the task's waiting and stopping.
 */
#include "client/bypass/bypass.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/netaddr.h"

namespace nv::bypass {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so a char with the high bit set must be cast
  // first.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Go's net.SplitHostPort, host part only; false when the text is not host:port.
bool splitHost(const std::string& s, std::string* host) {
  // For "[::1]:443" the bracket closes at index 4 and a colon must follow at 5, giving "::1". A
  // further colon after that one is refused.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    if (s.find(':', end + 2) != std::string::npos) return false;
    *host = s.substr(1, end - 1);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = s.substr(0, colon);
  // A bare IPv6 address such as "::1" has no port to split off. The colon left in the host part
  // makes it fail here, and Host then keeps the text whole.
  if (h.find(':') != std::string::npos || h.find_first_of("[]") != std::string::npos) return false;
  *host = h;
  return true;
}

bool isIPv4Like(const std::string& ip) {
  auto a = platform::ParseIP(ip);
  return a && a->Is4Like();
}

}  // namespace

std::string Host(std::string_view entry) {
  std::string s = lower(TrimSpace(entry));
  if (size_t p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (size_t p = s.find_first_of("/?#"); p != std::string::npos) s.resize(p);
  if (size_t p = s.rfind('@'); p != std::string::npos) s = s.substr(p + 1);
  if (std::string h; splitHost(s, &h)) s = h;
  if (s.rfind("*.", 0) == 0) s = s.substr(2);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::vector<std::string> ParseDomains(std::string_view csv) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = csv.find(',', start);
    std::string h = Host(csv.substr(start, comma == std::string_view::npos ? csv.npos
                                                                           : comma - start));
    // Repeats are found after normalising, so "a.com, ,A.com." gives just "a.com".
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Only name is lowercased here; the entries must already be in the form ParseDomains gives them.
bool Matches(std::string_view nameIn, const std::vector<std::string>& domains) {
  std::string name = lower(nameIn);
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (std::string d : domains) {
    if (d.rfind("www.", 0) == 0) d = d.substr(4);
    if (d.empty() || d.find('.') == std::string::npos) continue;
    if (name == d) return true;
    // The character before the suffix must be a dot. For "example.com", "cdn.example.com" matches,
    // while "badexample.com" has a "d" there and does not.
    if (name.size() > d.size() && name.compare(name.size() - d.size(), d.size(), d) == 0 &&
        name[name.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Manager::Manager(std::vector<std::string> domains, std::string gw, std::string iface, Ops ops)
    : domains_(std::move(domains)),
      ops_(std::move(ops)),
      origGW_(std::move(gw)),
      origIface_(std::move(iface)) {}

std::unique_ptr<Manager> Manager::Start(std::vector<std::string> domains, std::string origGW,
                                        std::string origIface, Ops ops) {
  if (domains.empty()) return nullptr;
  std::string joined;
  for (const auto& d : domains) joined += (joined.empty() ? "" : ", ") + d;
  log::Printf("bypass: watching {} domain(s) for direct routing: {}", domains.size(), joined);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Manager> m(
      new Manager(std::move(domains), std::move(origGW), std::move(origIface), std::move(ops)));
  // The thread starts only once the object is fully built, since loop uses its locks and callbacks
  // at once.
  m->task_ = std::thread([p = m.get()] { p->loop(); });
  return m;
}

Manager::~Manager() { Stop(); }

// May be called again: after the first join the thread is no longer joinable. The caller must not
// hold mu_, because the task needs it for its teardown before the join can return.
void Manager::Stop() {
  {
    std::lock_guard<std::mutex> l(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Manager::loop() {
  {
    std::unique_lock<std::mutex> l(stopMu_);
    stopCv_.wait(l, [this] { return stopping_ || told_; });
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> l(stopMu_);
      if (stopping_) break;
    }
    refresh();
    std::unique_lock<std::mutex> l(stopMu_);
    // Only stopping_ ends this wait early. A later Protect also notifies, but it does not bring
    // the next refresh forward.
    if (stopCv_.wait_for(l, ops_.interval, [this] { return stopping_; })) break;
  }
  // Teardown runs on the task itself, so once Stop's join returns the removal calls have been
  // made.
  std::lock_guard<std::mutex> l(mu_);
  teardownLocked();
}

void Manager::refresh() {
  std::set<std::string> found;
  for (const auto& d : domains_) {
    {
      // Checked before each lookup, so a stop waits for at most the one lookup in progress.
      std::lock_guard<std::mutex> l(stopMu_);
      if (stopping_) return;
    }
    auto r = ops_.resolve(d);
    if (!r.ok()) {
      log::Printf("bypass: resolve {}: {}", d, r.error().Message());
      // A failed lookup only skips this domain; routes made from its earlier answers stay.
      continue;
    }
    for (const auto& ip : *r) {
      if (isIPv4Like(ip)) found.insert(ip);
    }
  }
  // Taken only after the lookups, so a slow resolver does not hold up Learn, Protect or
  // SetGateway.
  std::lock_guard<std::mutex> l(mu_);
  Guard g = guardLocked();
  // The tunnel may have come to depend on an address routed before (a server it switched to).
  bool changed = recheckLocked(g);
  for (const auto& ip : found) {
    if (addLocked(ip, g, "")) {
      log::Printf("bypass: {} routed direct (bypassing tunnel)", ip);
      changed = true;
    }
  }
  // trimLocked must stand first: behind a true changed, the || would skip it and the set could
  // outgrow its limit. The listener is told once for the whole round.
  if (trimLocked() || changed) changedLocked();
}

// Built afresh for each use, because the tunnel's routes and the local networks are asked for
// through callbacks and may have changed.
Guard Manager::guardLocked() {
  Guard g;
  g.tunnel = Prefixes(kept_);
  if (ops_.tunnelRoutes) {
    auto own = Prefixes(ops_.tunnelRoutes());
    g.tunnel.insert(g.tunnel.end(), own.begin(), own.end());
  }
  if (ops_.localNets) g.local = Prefixes(ops_.localNets());
  return g;
}

bool Manager::addLocked(const std::string& ip, const Guard& g, const std::string& seenAs) {
  // An address seen again keeps its place in order_, so its age counts from when it was first
  // routed.
  if (active_.count(ip)) return false;
  if (std::string why = Refusal(ip, g); !why.empty()) {
    // A zone can name endless addresses: the memory of what was logged is bounded too.
    if (refused_.size() < maxRouted && refused_.insert(ip).second) {
      log::Printf("bypass: {} not routed direct ({}){}", EscapeForLog(ip), why,
                  seenAs.empty() ? "" : " — seen as " + EscapeForLog(seenAs));
    }
    return false;
  }
  // A route that fails is not recorded, so a later refresh or Learn tries it again.
  if (Error e = ops_.addRoute(ip, origGW_, origIface_)) {
    log::Printf("bypass: add route {}: {}", ip, e.Message());
    return false;
  }
  // active_ answers lookups and order_ keeps the age; both must hold the same addresses.
  active_.insert(ip);
  order_.push_back(ip);
  return true;
}

bool Manager::recheckLocked(const Guard& g) {
  std::set<std::string> ownRoutes;
  if (ops_.tunnelRoutes) {
    for (const auto& a : ops_.tunnelRoutes()) ownRoutes.insert(a);
  }
  bool dropped = false;
  for (auto it = order_.begin(); it != order_.end();) {
    std::string why = Refusal(*it, g);
    if (why.empty()) {
      ++it;
      continue;
    }
    // The tunnel's own host route to a server is the same route: it stays, only ours is gone.
    auto a = platform::ParseIP(*it);
    std::string plain = a && a->Is4Like() ? a->Unmap().String() : *it;
    if (!ownRoutes.count(*it) && !ownRoutes.count(plain)) {
      ops_.removeRoute(*it, origGW_, origIface_);
    }
    log::Printf("bypass: {} direct route removed ({})", *it, why);
    // Marked as refused already, so addLocked does not log the same address a second time.
    if (refused_.size() < maxRouted) refused_.insert(*it);
    active_.erase(*it);
    // Erasing from a deque invalidates its iterators, so this comes after the last use of *it and
    // the loop goes on from the returned one.
    it = order_.erase(it);
    dropped = true;
  }
  return dropped;
}

void Manager::Protect(const std::vector<std::string>& kept) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The new list replaces the former one, so callers must pass everything to be kept each time.
    kept_ = kept;
    if (recheckLocked(guardLocked())) changedLocked();
  }
  std::lock_guard<std::mutex> l(stopMu_);
  // Set only after kept_ is in place, so the first refresh already runs with a guard that knows
  // it. mu_ has been released by now, so the two locks are not nested.
  told_ = true;
  stopCv_.notify_all();
}

bool Manager::trimLocked() {
  // Noted before the loop shrinks the list. With 2003 routes the three oldest go and the result is
  // true.
  bool trimmed = order_.size() > maxRouted;
  while (order_.size() > maxRouted) {
    std::string ip = order_.front();
    order_.pop_front();
    ops_.removeRoute(ip, origGW_, origIface_);
    active_.erase(ip);
    log::Printf("bypass: {} route removed (oldest of more than {})", ip, maxRouted);
  }
  return trimmed;
}

void Manager::teardownLocked() {
  for (const auto& ip : active_) ops_.removeRoute(ip, origGW_, origIface_);
  // Remembered before clearing, so the listener hears of the empty list only if there were routes.
  bool had = !active_.empty();
  active_.clear();
  order_.clear();
  if (had) changedLocked();
}

void Manager::changedLocked() {
  if (ops_.routedChanged) ops_.routedChanged({order_.begin(), order_.end()});
}

void Manager::Learn(const std::string& name, const std::vector<std::string>& ips) {
  // Rejects unlisted names without taking mu_, which may be held while route commands run.
  if (!told_ || !Matches(name, domains_)) return;
  std::lock_guard<std::mutex> l(mu_);
  bool changed = false;
  std::optional<Guard> g;
  for (const auto& ip : ips) {
    if (!isIPv4Like(ip) || active_.count(ip)) continue;
    // Built at most once per call, and only when an address is new, which spares the callbacks for
    // names already routed.
    if (!g) g = guardLocked();
    if (addLocked(ip, *g, name)) {
      log::Printf("bypass: {} routed direct (bypassing tunnel) — seen as {}", ip,
                    EscapeForLog(name));
      changed = true;
    }
  }
  if (trimLocked() || changed) changedLocked();
}

void Manager::SetGateway(const std::string& gw, const std::string& iface) {
  std::lock_guard<std::mutex> l(mu_);
  if (gw == origGW_ && iface == origIface_) return;
  std::deque<std::string> kept;
  for (const auto& ip : order_) {
    ops_.removeRoute(ip, origGW_, origIface_);
    if (Error e = ops_.addRoute(ip, gw, iface)) {
      log::Printf("bypass: move route {} to {}: {}", ip, gw, e.Message());
      // Its old route is already gone, so the address is forgotten altogether and can be added
      // again later through the new gateway.
      active_.erase(ip);
      continue;
    }
    kept.push_back(ip);
  }
  // The listener gets addresses only, so a move that keeps them all is no change to report.
  bool dropped = kept.size() != order_.size();
  order_ = std::move(kept);
  log::Printf("bypass: {} route(s) moved from {}@{} to {}@{}", order_.size(), origGW_, origIface_,
              gw, iface);
  // Stored after the loop, since removing the old routes needs the old gateway and interface.
  origGW_ = gw;
  origIface_ = iface;
  if (dropped) changedLocked();
}

std::vector<std::string> Manager::Routed() {
  std::lock_guard<std::mutex> l(mu_);
  return {order_.begin(), order_.end()};
}

}  // namespace nv::bypass
