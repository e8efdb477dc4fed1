/*
 * Charges tunnel packets to flows and remote sites, names sites from DNS answers and client
 * hellos, and judges web connections as working or failed. observe first tries to reuse the
 * entries of the previous packet in the same direction; failing that, it parses in full, learns
 * names, finds or creates the entries and updates the verdict. The shortcut holds raw pointers
 * into the maps, so code that erases a flow or site, or names an address, must raise gen_. Methods
 * ending in Locked expect mu_ to be held. Name events gather in pending_ and are delivered by
 * flushNames after the lock is released.
 */
#include "client/usage/tracker.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/usage/dns.h"
#include "client/usage/procs.h"
#include "platform/netaddr.h"

namespace nv::usage {
namespace {

// Local side first, whichever way the packet went, so both directions of a connection build the
// same key.
std::string flowKey(uint8_t proto, const std::string& lip, uint16_t lport, const std::string& rip,
                    uint16_t rport) {
  return std::to_string(proto) + "|" + lip + "|" + std::to_string(lport) + "|" + rip + "|" +
         std::to_string(rport);
}

// A linear scan for the entry with the smallest seen value; on a tie the first one met goes, and
// an empty map is left alone. After evicting from sites_ or flows_ the caller must raise gen_,
// because recent_ may point at the victim.
template <typename M, typename F>
void evictSmallest(M& m, F seen) {
  auto victim = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (seen(it->second) < seen(victim->second)) victim = it;
  }
  if (victim != m.end()) m.erase(victim);
}

// What the accounting needs of a packet with nothing between the IP and transport headers,
// read without building any text. The tuple tells flows apart as the text keys do.
struct quick {
  // Sized for IPv6: 2 bytes of version and protocol, two 16-byte addresses and 4 bytes of ports
  // make 38. IPv4 uses 2 + 8 + 4 = 14, and len records which.
  std::array<uint8_t, 38> tuple{};
  size_t len = 0;
  uint8_t proto = 0;
  uint16_t srcPort = 0, dstPort = 0;
  std::span<const uint8_t> payload;
};

// False for anything parsePacket would read differently or not at all (fragments, IPv6
// extension headers, cut transport headers): those take the full path.
bool quickParse(std::span<const uint8_t> b, quick& q) {
  size_t l4 = 0, alen = 0, aoff = 0;
  if (b.size() >= 20 && (b[0] >> 4) == 4) {
    l4 = size_t(b[0] & 0x0f) * 4;
    // The mask drops the flag bits, so a first fragment, at offset 0 and with its ports present,
    // is still read here; later fragments have no transport header and are turned away.
    if (l4 < 20 || l4 > b.size() || ((b[6] & 0x1f) << 8 | b[7]) != 0) return false;
    q.proto = b[9];
    alen = 4;
    aoff = 12;
  } else if (b.size() >= 40 && (b[0] >> 4) == 6) {
    l4 = 40;
    q.proto = b[6];
    alen = 16;
    aoff = 8;
  } else {
    return false;
  }
  auto seg = b.subspan(l4);
  if (q.proto == 6) {
    if (seg.size() < 20) return false;
    size_t off = size_t(seg[12] >> 4) * 4;
    // A data offset below 20 or past the end leaves the payload empty, but the packet still counts
    // with its ports.
    if (off >= 20 && off <= seg.size()) q.payload = seg.subspan(off);
  } else if (q.proto == 17) {
    if (seg.size() < 8) return false;
    q.payload = seg.subspan(8);
  } else if (alen == 16 && q.proto != 58) {
    return false;  // an IPv6 extension header, or something parsePacket walks
  }
  if (q.proto == 6 || q.proto == 17) {  // other protocols count without ports
    q.srcPort = uint16_t(seg[0] << 8 | seg[1]);
    q.dstPort = uint16_t(seg[2] << 8 | seg[3]);
  }
  q.tuple[0] = b[0] >> 4;
  q.tuple[1] = q.proto;
  std::memcpy(q.tuple.data() + 2, b.data() + aoff, 2 * alen);
  const size_t at = 2 + 2 * alen;
  q.tuple[at] = uint8_t(q.srcPort >> 8);
  q.tuple[at + 1] = uint8_t(q.srcPort);
  q.tuple[at + 2] = uint8_t(q.dstPort >> 8);
  q.tuple[at + 3] = uint8_t(q.dstPort);
  q.len = at + 4;
  return true;
}

// A TLS record of type 22 (handshake) with major version 3, whose first byte after the 5-byte
// record header is 1, a client hello. This must agree with the test in sniffHelloLocked, or the
// fast path could count a packet that starts a hello without showing it to the sniffer.
bool opensTLS(std::span<const uint8_t> payload) {
  return payload.size() > 5 && payload[0] == 22 && payload[1] == 3 && payload[5] == 1;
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
  // An answer must match a query noted under the current list, so those noted under the former one
  // are forgotten.
  queries_.clear();
}

namespace {

// Multicast and broadcast go to no site: they are the host's own chatter with its link (router
// solicitations to ff02::2, mDNS), not a place anyone visited.
bool GroupAddress(const std::string& ip) {
  auto a = platform::ParseIP(ip);
  if (!a) return false;
  if (a->v6 && !a->Is4Like()) return a->b[0] == 0xff;
  uint32_t v4 = a->Unmap().V4();
  return (v4 >> 28) == 0xe || v4 == 0xffffffffu;
}

}  // namespace

void Tracker::observe(std::span<const uint8_t> pkt, bool outbound) {
  quick q;
  const bool plain = quickParse(pkt, q);
  int64_t t = 0;
  if (plain) {
    t = now();
    std::lock_guard<std::mutex> l(mu_);
    recent& r = recent_[outbound];
    const uint16_t rport = outbound ? q.dstPort : q.srcPort;
    // Only where the full path would do nothing but count: no DNS, no hello to look at, no
    // web verdict pending.
    bool counts = r.gen == gen_ && r.len == q.len &&
                  std::memcmp(r.tuple.data(), q.tuple.data(), q.len) == 0;
    // The pointers in r may dangle after an eviction, so they are followed only once gen has
    // matched. A fresh slot has gen 0 while gen_ starts at 1, so it matches nothing.
    if (counts && q.proto == 17) {
      counts = q.srcPort != 53 && q.dstPort != 53 && !(outbound && q.dstPort == 443);
    } else if (counts && q.proto == 6) {
      // Inbound TCP is not searched for hellos, so just the verdict matters there. Outbound
      // payload takes the full path while any hello is pending, since it may be that hello's next
      // segment.
      counts = (!outbound || q.payload.empty() || (!opensTLS(q.payload) && hellos_.empty())) &&
               ((rport != 443 && rport != 80) || r.flow->w.judged);
    }
    if (counts) {
      (outbound ? r.site->out : r.site->in) += pkt.size();
      r.site->seen = t;
      (outbound ? r.flow->f.BytesOut : r.flow->f.BytesIn) += pkt.size();
      r.flow->f.LastSeen = t;
      return;
    }
  }
  auto parsed = parsePacket(pkt);
  if (!parsed) return;
  const packet& p = *parsed;
  if (!plain) t = now();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (p.proto == 17 && (p.srcPort == 53 || p.dstPort == 53) && !p.payload.empty()) {
      learnDNSLocked(p, outbound, t);
      addFlowLocked(p, outbound, pkt.size(), t);
    } else if (!GroupAddress(outbound ? p.dstIP : p.srcIP)) {
      // Runs before the site key is looked up, so the packet that completes a hello is already
      // charged to the name it carries.
      if (outbound && !p.payload.empty()) sniffHelloLocked(p, t);
      const std::string& remote = outbound ? p.dstIP : p.srcIP;
      std::string key = siteKeyLocked(remote);
      auto it = sites_.find(key);
      if (it == sites_.end()) {
        if (sites_.size() >= maxSites) {
          evictSmallest(sites_, [](const siteAcc& s) { return s.seen; });
          ++gen_;
        }
        it = sites_.emplace(key, siteAcc{}).first;
      }
      (outbound ? it->second.out : it->second.in) += pkt.size();
      it->second.seen = t;
      flowAcc& fa = addFlowLocked(p, outbound, pkt.size(), t);
      watchWebLocked(fa, p, outbound, t);
      // Stored last, after both possible evictions have raised gen_, so the slot carries the
      // current value. Pointers to unordered_map elements survive a rehash; erasing the element is
      // what ends them.
      if (plain) recent_[outbound] = recent{q.tuple, q.len, gen_, &it->second, &fa};
    }
  }
  // Must stay outside the block above: flushNames takes mu_ itself, and the mutex is not
  // recursive.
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
      ++gen_;
    }
    flowAcc fa;
    fa.f = Flow{p.proto, lip, lport, rip, rport, 0, 0, 0};
    it = flows_.emplace(std::move(key), std::move(fa)).first;
  }
  (outbound ? it->second.f.BytesOut : it->second.f.BytesIn) += len;
  it->second.f.LastSeen = now;
  return it->second;
}

// Follows a port 80 or 443 connection from its first SYN to a single verdict. A reset before
// resetBeforeBytes of inbound payload is a failure, workedBytes or more is a success, and a reset
// in between decides nothing. Flows whose SYN was not seen stay untracked.
void Tracker::watchWebLocked(flowAcc& fa, const packet& p, bool outbound, int64_t now) {
  if (p.proto != 6 || (fa.f.RemotePort != 443 && fa.f.RemotePort != 80) || fa.w.judged) return;
  if (outbound) {
    // Keeping the first synAt means that repeated SYNs do not push back the deadline in
    // sweepWebLocked.
    if ((p.flags & kSYN) && !(p.flags & kACK) && fa.w.synAt == 0) {
      fa.w.synAt = now;
      fa.w.tracked = true;
    }
    return;
  }
  if (!fa.w.tracked) return;
  if ((p.flags & kSYN) && (p.flags & kACK)) fa.w.answer = true;
  // Added before the tests, so payload carried by the reset itself counts towards the threshold.
  fa.w.dataIn += int64_t(p.payload.size());
  if ((p.flags & kRST) && fa.w.dataIn < resetBeforeBytes) {
    judgeLocked(fa, false);
  } else if (fa.w.dataIn >= workedBytes) {
    judgeLocked(fa, true);
  }
}

// Marks the flow judged even when its site has been evicted; the verdict is then dropped and not
// tried again.
void Tracker::judgeLocked(flowAcc& fa, bool ok) {
  fa.w.judged = true;
  auto it = sites_.find(siteKeyLocked(fa.f.RemoteIP));
  if (it == sites_.end()) return;
  (ok ? it->second.oks : it->second.fails)++;
}

void Tracker::sweepWebLocked(int64_t now) {
  for (auto& [k, fa] : flows_) {
    // Strictly greater: with unansweredMs at 5000, a SYN 5000 ms old still waits and one 5001 ms
    // old fails.
    if (fa.w.tracked && !fa.w.judged && !fa.w.answer && now - fa.w.synAt > unansweredMs) {
      judgeLocked(fa, false);
    }
  }
}

void Tracker::storeDNSLocked(const std::string& ip, const std::string& host) {
  if (dns_.size() >= maxDNS) dns_.erase(dns_.begin());
  dns_[ip] = host;
  ++gen_;  // the address's packets may now count for another site
}

// Does two separate jobs. Queries to and answers from a listed resolver are paired to raise name
// events, while address owners are stored for site naming from any DNS payload, listed server or
// not.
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
      // Replacing a query under a known key takes no new slot, so nothing is evicted for it.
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
      // Each query is spent by its first matching answer, so a repeated answer raises no second
      // event.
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
  // With no traffic under the bare address there is nothing to move, and if ip and host are equal
  // the entry already has the right key.
  if (bare == sites_.end() || ip == host) return;
  // Copied because the erase destroys the original. Bytes charged before the hello arrived thus
  // move to the named site.
  siteAcc acc = bare->second;
  sites_.erase(bare);
  ++gen_;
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
    // Callback and events are taken under the lock and used after it, so the callback may call
    // back into the Tracker without deadlock. The swap empties pending_, so each event is handed
    // out once.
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
    // Unanswered connections get their verdict here, before the sites are copied, so the snapshot
    // already shows it.
    sweepWebLocked(now());
    for (const auto& [k, a] : sites_) s.Sites.push_back({k, a.in, a.out, a.seen, a.fails, a.oks});
    for (const auto& [k, fa] : flows_) s.Flows.push_back(fa.f);
  }
  std::sort(s.Sites.begin(), s.Sites.end(), [](const Site& a, const Site& b) {
    uint64_t ta = a.BytesIn + a.BytesOut, tb = b.BytesIn + b.BytesOut;
    // Ties fall back to the host name, since the map's own order is unspecified and would make the
    // output vary.
    return ta != tb ? ta > tb : a.Host < b.Host;
  });
  std::sort(s.Flows.begin(), s.Flows.end(), [](const Flow& a, const Flow& b) {
    uint64_t ta = a.BytesIn + a.BytesOut, tb = b.BytesIn + b.BytesOut;
    return ta != tb ? ta > tb : a.RemoteIP < b.RemoteIP;
  });
  // Runs after the sort and outside the lock, so the process lookup sees the flows largest first
  // and does not hold up packets.
  s.Procs = opts_.procs ? opts_.procs(s.Flows) : lookupProcs(s.Flows);
  return s;
}

std::string Tracker::JSON() { return SnapshotJSON(TakeSnapshot()); }

}  // namespace nv::usage
