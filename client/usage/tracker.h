// Traffic accounting of TUN mode: every packet the relay moves is shown to the Tracker, which
// keeps a bounded picture per site (host name where known, else the remote address), per flow
// and, at snapshot time, per local process. Site names come from DNS answers and from the server
// names of TLS and QUIC client hellos seen in the tunnel.
//
// Name events (the domain bypass's feed) come only from DNS answers that the tunnel's own
// resolver sent in reply to a query this host sent it: an outbound packet can be forged by any
// local program, and each event may route addresses outside the tunnel. Hellos and answers seen
// elsewhere still name sites for accounting.
//
// Threading: one lock over everything; the name callback and the process listing run outside it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/usage/hello.h"
#include "client/usage/packet.h"

namespace nv::usage {

inline constexpr size_t maxSites = 400, maxDNS = 2000, maxFlows = 256, maxHellos = 64;
inline constexpr size_t maxQueries = 256;  // outstanding host DNS queries remembered
inline constexpr int64_t helloTTLms = 10000, queryTTLms = 10000;
inline constexpr int64_t resetBeforeBytes = 2048, workedBytes = 4096, unansweredMs = 5000;

struct Flow {
  uint8_t Proto = 0;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string RemoteIP;
  uint16_t RemotePort = 0;
  uint64_t BytesIn = 0, BytesOut = 0;
  int64_t LastSeen = 0;
};

struct Site {
  std::string Host;
  uint64_t BytesIn = 0, BytesOut = 0;
  int64_t LastSeen = 0;
  uint64_t Fails = 0, Oks = 0;
};

struct Proc {
  std::string Name;
  uint64_t BytesIn = 0, BytesOut = 0;
  int64_t LastSeen = 0;
};

struct NameEvent {
  std::string Name;
  std::vector<std::string> IPs;
};

struct Snapshot {
  std::vector<Site> Sites;
  std::vector<Flow> Flows;
  std::vector<Proc> Procs;
};

using NameFunc = std::function<void(const std::string&, const std::vector<std::string>&)>;

class Tracker {
 public:
  struct Options {
    std::function<int64_t()> nowMs;  // empty: the wall clock in Unix ms
    // The process list of a snapshot; empty: lookupProcs (lsof, cached 2 s).
    std::function<std::vector<Proc>(const std::vector<Flow>&)> procs;
  };
  Tracker() : Tracker(Options{}) {}
  explicit Tracker(Options o);

  void observe(std::span<const uint8_t> pkt, bool outbound);
  void OnName(NameFunc fn);
  // The tunnel's resolvers (address text, no port): only their answers to this host's queries
  // raise name events. Empty: none do.
  void SetDNSServers(std::vector<std::string> servers);
  Snapshot TakeSnapshot();
  std::string JSON();

 private:
  struct web {
    int64_t synAt = 0;
    bool answer = false;
    int64_t dataIn = 0;
    bool judged = false, tracked = false;
  };
  struct flowAcc {
    Flow f;
    web w;
  };
  struct siteAcc {
    uint64_t in = 0, out = 0;
    int64_t seen = 0;
    uint64_t fails = 0, oks = 0;
  };
  struct hello {
    int64_t started = 0;
    uint32_t nextSeq = 0;
    std::vector<uint8_t> stream;
    std::optional<initialKeys> keys;
    std::map<uint64_t, std::vector<uint8_t>> crypto;
    size_t size = 0;
  };
  struct query {
    std::string name;
    int64_t at = 0;
  };

  int64_t now() const;
  void learnDNSLocked(const packet& p, bool outbound, int64_t now);
  flowAcc& addFlowLocked(const packet& p, bool outbound, size_t len, int64_t now);
  void watchWebLocked(flowAcc& fa, const packet& p, bool outbound, int64_t now);
  void judgeLocked(flowAcc& fa, bool ok);
  void sweepWebLocked(int64_t now);
  void storeDNSLocked(const std::string& ip, const std::string& host);
  void sniffHelloLocked(const packet& p, int64_t now);
  void sniffTCPLocked(const packet& p, const std::string& key, int64_t now);
  void sniffQUICLocked(const packet& p, const std::string& key, int64_t now);
  hello& newHelloLocked(const std::string& key, int64_t now);
  void nameLocked(const std::string& ip, const std::string& host);
  std::string siteKeyLocked(const std::string& ip) const;
  void flushNames();

  // The flow and site the last packet each way was charged to, found again from the packet's
  // bytes: in a transfer packet after packet belongs to one flow, and building the text keys
  // cost more than the rest of the accounting. Whatever could make a key find another entry
  // (an entry erased, an address named) moves gen_, which retires both.
  struct recent {
    std::array<uint8_t, 38> tuple{};  // version, protocol, addresses, ports
    size_t len = 0;
    uint64_t gen = 0;
    siteAcc* site = nullptr;
    flowAcc* flow = nullptr;
  };
  recent recent_[2];  // [outbound]
  uint64_t gen_ = 1;

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, siteAcc> sites_;
  std::unordered_map<std::string, std::string> dns_;
  std::unordered_map<std::string, flowAcc> flows_;
  std::unordered_map<std::string, hello> hellos_;
  std::unordered_map<std::string, query> queries_;
  std::vector<std::string> dnsServers_;
  NameFunc onName_;
  std::vector<NameEvent> pending_;
};

// Does nothing for a null tracker or an empty packet. outbound: read from the interface.
void Observe(Tracker* t, std::span<const uint8_t> pkt, bool outbound);

// The /usage document of a snapshot (compact, keys in order, [] for empty lists).
std::string SnapshotJSON(const Snapshot& s);

}  // namespace nv::usage
