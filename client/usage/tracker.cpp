#include "client/usage/tracker.h"

#include <algorithm>
#include <chrono>

#include "client/usage/dns.h"
#include "client/usage/procs.h"

namespace nv::usage {
namespace {

std::string flowKey(uint8_t proto, const std::string& lip, uint16_t lport, const std::string& rip,
                    uint16_t rport) {
  return std::to_string(proto) + "|" + lip + "|" + std::to_string(lport) + "|" + rip + "|" +
         std::to_string(rport);
}

template <typename M, typename F>
void evictSmallest(M& m, F seen) {
  auto victim = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (seen(it->second) < seen(victim->second)) victim = it;
  }
  if (victim != m.end()) m.erase(victim);
}

}  // namespace

Tracker::Tracker(Options o) : opts_(std::move(o)) {}

int64_t Tracker::now() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Observe(Tracker* t, std::span<const uint8_t> pkt, bool outbound) {
  if (t && !pkt.empty()) t->observe(pkt, outbound);
}

void Tracker::OnName(NameFunc fn) {
  std::lock_guard<std::mutex> l(mu_);
  onName_ = std::move(fn);
}

void Tracker::SetDNSServers(std::vector<std::string> servers) {
  std::lock_guard<std::mutex> l(mu_);
  dnsServers_ = std::move(servers);
  queries_.clear();
}

void Tracker::observe(std::span<const uint8_t> pkt, bool outbound) {
  auto parsed = parsePacket(pkt);
  if (!parsed) return;
  const packet& p = *parsed;
  int64_t t = now();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (p.proto == 17 && (p.srcPort == 53 || p.dstPort == 53) && !p.payload.empty()) {
      learnDNSLocked(p, outbound, t);
      addFlowLocked(p, outbound, pkt.size(), t);
    } else {
      if (outbound && !p.payload.empty()) sniffHelloLocked(p, t);
      const std::string& remote = outbound ? p.dstIP : p.srcIP;
      std::string key = siteKeyLocked(remote);
      auto it = sites_.find(key);
      if (it == sites_.end()) {
        if (sites_.size() >= maxSites) evictSmallest(sites_, [](const siteAcc& s) { return s.seen; });
        it = sites_.emplace(key, siteAcc{}).first;
      }
      (outbound ? it->second.out : it->second.in) += pkt.size();
      it->second.seen = t;
      flowAcc& fa = addFlowLocked(p, outbound, pkt.size(), t);
      watchWebLocked(fa, p, outbound, t);
    }
  }
  flushNames();
}

std::string Tracker::siteKeyLocked(const std::string& ip) const {
  auto it = dns_.find(ip);
  return it != dns_.end() ? it->second : ip;
}

Tracker::flowAcc& Tracker::addFlowLocked(const packet& p, bool outbound, size_t len, int64_t now) {
  const std::string& lip = outbound ? p.srcIP : p.dstIP;
  const std::string& rip = outbound ? p.dstIP : p.srcIP;
  uint16_t lport = outbound ? p.srcPort : p.dstPort;
  uint16_t rport = outbound ? p.dstPort : p.srcPort;
  std::string key = flowKey(p.proto, lip, lport, rip, rport);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (flows_.size() >= maxFlows) {
      evictSmallest(flows_, [](const flowAcc& f) { return f.f.LastSeen; });
    }
    flowAcc fa;
    fa.f = Flow{p.proto, lip, lport, rip, rport, 0, 0, 0};
    it = flows_.emplace(std::move(key), std::move(fa)).first;
  }
  (outbound ? it->second.f.BytesOut : it->second.f.BytesIn) += len;
  it->second.f.LastSeen = now;
  return it->second;
}

void Tracker::watchWebLocked(flowAcc& fa, const packet& p, bool outbound, int64_t now) {
  if (p.proto != 6 || (fa.f.RemotePort != 443 && fa.f.RemotePort != 80) || fa.w.judged) return;
  if (outbound) {
    if ((p.flags & kSYN) && !(p.flags & kACK) && fa.w.synAt == 0) {
      fa.w.synAt = now;
      fa.w.tracked = true;
    }
    return;
  }
  if (!fa.w.tracked) return;
  if ((p.flags & kSYN) && (p.flags & kACK)) fa.w.answer = true;
  fa.w.dataIn += int64_t(p.payload.size());
  if ((p.flags & kRST) && fa.w.dataIn < resetBeforeBytes) {
    judgeLocked(fa, false);
  } else if (fa.w.dataIn >= workedBytes) {
    judgeLocked(fa, true);
  }
}

void Tracker::judgeLocked(flowAcc& fa, bool ok) {
  fa.w.judged = true;
  auto it = sites_.find(siteKeyLocked(fa.f.RemoteIP));
  if (it == sites_.end()) return;
  (ok ? it->second.oks : it->second.fails)++;
}

void Tracker::sweepWebLocked(int64_t now) {
  for (auto& [k, fa] : flows_) {
    if (fa.w.tracked && !fa.w.judged && !fa.w.answer && now - fa.w.synAt > unansweredMs) {
      judgeLocked(fa, false);
    }
  }
}

void Tracker::storeDNSLocked(const std::string& ip, const std::string& host) {
  if (dns_.size() >= maxDNS) dns_.erase(dns_.begin());
  dns_[ip] = host;
}

void Tracker::learnDNSLocked(const packet& p, bool outbound, int64_t now) {
  bool trusted = false;
  if (!dnsServers_.empty()) {
    const std::string& server = outbound ? p.dstIP : p.srcIP;
    bool toServer = outbound ? p.dstPort == 53 : p.srcPort == 53;
    trusted = toServer && std::find(dnsServers_.begin(), dnsServers_.end(), server) !=
                              dnsServers_.end();
  }
  if (trusted && outbound) {
    uint16_t id = 0;
    std::string name;
    if (dnsQuery(p.payload, &id, &name)) {
      std::string key = p.srcIP + "|" + std::to_string(p.srcPort) + "|" + p.dstIP + "|" +
                        std::to_string(id);
      if (queries_.size() >= maxQueries && !queries_.count(key)) {
        std::erase_if(queries_, [&](const auto& q) { return now - q.second.at > queryTTLms; });
        if (queries_.size() >= maxQueries) {
          evictSmallest(queries_, [](const query& q) { return q.at; });
        }
      }
      queries_[key] = query{name, now};
    }
  }
  auto ans = dnsAnswerIPv4(p.payload);
  if (trusted && !outbound && !ans.name.empty() && onName_) {
    uint16_t id = uint16_t(p.payload[0] << 8 | p.payload[1]);
    std::string key = p.dstIP + "|" + std::to_string(p.dstPort) + "|" + p.srcIP + "|" +
                      std::to_string(id);
    auto q = queries_.find(key);
    if (q != queries_.end() && q->second.name == ans.name && now - q->second.at <= queryTTLms) {
      queries_.erase(q);
      pending_.push_back({ans.name, std::move(ans.ips)});
    }
  }
  for (auto& [ip, owner] : dnsAddressOwners(p.payload)) storeDNSLocked(ip, owner);
}

void Tracker::nameLocked(const std::string& ip, const std::string& host) {
  storeDNSLocked(ip, host);
  // No name event: a hello is something a local program sends, not what the resolver answered.
  auto bare = sites_.find(ip);
  if (bare == sites_.end() || ip == host) return;
  siteAcc acc = bare->second;
  sites_.erase(bare);
  auto named = sites_.find(host);
  if (named == sites_.end()) {
    sites_.emplace(host, acc);
    return;
  }
  named->second.in += acc.in;
  named->second.out += acc.out;
  named->second.seen = std::max(named->second.seen, acc.seen);
}

void Tracker::flushNames() {
  NameFunc fn;
  std::vector<NameEvent> events;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (pending_.empty()) return;
    fn = onName_;
    events.swap(pending_);
  }
  if (!fn) return;
  for (const auto& e : events) fn(e.Name, e.IPs);
}

Snapshot Tracker::TakeSnapshot() {
  Snapshot s;
  {
    std::lock_guard<std::mutex> l(mu_);
    sweepWebLocked(now());
    for (const auto& [k, a] : sites_) s.Sites.push_back({k, a.in, a.out, a.seen, a.fails, a.oks});
    for (const auto& [k, fa] : flows_) s.Flows.push_back(fa.f);
  }
  std::sort(s.Sites.begin(), s.Sites.end(), [](const Site& a, const Site& b) {
    uint64_t ta = a.BytesIn + a.BytesOut, tb = b.BytesIn + b.BytesOut;
    return ta != tb ? ta > tb : a.Host < b.Host;
  });
  std::sort(s.Flows.begin(), s.Flows.end(), [](const Flow& a, const Flow& b) {
    uint64_t ta = a.BytesIn + a.BytesOut, tb = b.BytesIn + b.BytesOut;
    return ta != tb ? ta > tb : a.RemoteIP < b.RemoteIP;
  });
  s.Procs = opts_.procs ? opts_.procs(s.Flows) : lookupProcs(s.Flows);
  return s;
}

std::string Tracker::JSON() { return SnapshotJSON(TakeSnapshot()); }

}  // namespace nv::usage
