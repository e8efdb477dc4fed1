// The mesh peer manager: one UDP socket for every direct path, registration with the network's
// coordination server, the member list, one link per member, and the answers the TUN relay asks
// for (is there a live direct path to this overlay address). Managed routes and the exit-node
// peer that the same server publishes are handed on through two channels.
//
// Tasks: the manager loop (Start: ticks, registration, polls), the receive task, the routes task,
// and at most one rekey task per link. mu guards the maps and the fields after it; it is never
// held while a link's own lock is taken.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/peer/discover.h"
#include "client/peer/link.h"
#include "client/peer/peerkey.h"
#include "client/routes/routes.h"
#include "common/net/udp_socket.h"
#include "common/rt/chan.h"
#include "common/rt/clock.h"
#include "common/rt/context.h"
#include "common/rt/sync.h"

namespace nv::peer {

using namespace std::chrono_literals;

inline constexpr Duration pollInterval = 30s;
inline constexpr Duration registerKeepal = 45s;
// A routes long poll that ends at once waits this long before the next, so a coordinator that
// does not hold the poll cannot make the client spin.
inline constexpr Duration routesMinCycle = 1s;
// Hello probes from all links together, per second (a token bucket that holds one second's
// worth). Unanswered probes to addresses that never resolve sit in the kernel against the
// socket's send buffer for seconds; at this rate they stay far below it.
inline constexpr size_t probeBudgetPerSec = 64;
// A hello from a member we have no record of yet (it polled before us) makes us poll at once
// rather than at the next pollInterval, at most this often: its fast probes last only
// probeFastFor, so waiting for the poll lost them and the direct path came a minute late.
inline constexpr Duration unknownHelloPollMin = 5s;

extern const std::vector<std::string> DefaultSTUNServers;

struct PeerRecord {
  std::string ID, NetworkID;
  std::vector<std::string> Candidates;
  std::string AssignedIP, PeerPubKey, PublicAddr;
  bool ExitNode = false;
};

struct PeerStatSnapshot {
  std::string PeerIP, Via, Endpoint;
  uint64_t BytesIn = 0, BytesOut = 0;
  int64_t LastSeenUnixNano = 0;  // 0: never
  bool Alive = false;
};

// What tests and the start-up may change; zero values mean the defaults.
struct Settings {
  std::optional<std::vector<std::string>> stunServers;  // none: DefaultSTUNServers
  Duration rekeyAfter{};                                // 300 s
  rt::Clock* clock = nullptr;                           // the system clock
  std::string bindAddr = "[::]:0";
};

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> NewManager(const std::string& coordURL,
                                                     const std::string& token,
                                                     const std::string& networkID,
                                                     std::optional<PeerKey> peerKey,
                                                     Settings settings = {});
  ~Manager();

  void SetTokenSource(std::function<std::string()> fn);
  void SetExitNode(bool on);
  void SetOverlay(const std::string& cidr);
  void SetAssignedIP(const std::string& ip);
  void Start(const std::string& assignedIP);
  void Close();

  std::pair<std::shared_ptr<link>, bool> Route(const std::string& ip);
  std::shared_ptr<rt::Chan<std::vector<uint8_t>>> IncomingCh() { return incomingCh_; }
  std::shared_ptr<rt::Chan<std::string>> ExitNodeCh() { return exitNodeCh_; }
  std::shared_ptr<rt::Chan<std::vector<routes::ManagedRoute>>> ManagedRoutesCh() {
    return routesCh_;
  }
  std::vector<PeerStatSnapshot> StatsSnapshot();
  // Called with the endpoints ("ip:port") the links talk to outside the tunnel from the local
  // port: each live link's endpoint, which its member proved with a sealed hello; never a
  // candidate that has not answered. Sorted, once at once and then whenever the set changes;
  // null stops the calls. When this returns, no call of an earlier fn is still running.
  void OnDirect(std::function<void(const std::vector<std::string>&)> fn);

  const PeerKey& key() const { return myKey_; }
  int localPort() const { return conn_->LocalPort(); }
  // Datagrams not sent because the socket's send buffer was full.
  uint64_t sendDrops() const { return sendDrops_.load(); }

  // Internals shared with link and the tests.
  std::string registerBody();
  void apply(const std::vector<PeerRecord>& peers, const std::string& self);
  void dispatch(std::span<const uint8_t> d, const net::UDPAddr& from);
  bool fromPeerToUs(std::span<const uint8_t> packet, const std::string& peerIP);
  std::vector<net::UDPAddr> filterCandidates(const PeerRecord& rec);
  std::shared_ptr<link> linkByID(const std::string& id);
  void tickAll(Time now);
  // Hands the direct-address set to OnDirect's fn when it differs from the last one handed.
  void reportDirect();
  void discover();
  // The receive task alone (Start runs it after discovery).
  void startReceive();
  void registerOnce();
  void poll();
  // One routes cycle; returns how long to wait before the next.
  Duration routesCycle();
  void routesLoop();
  std::vector<std::string> localEPs();

  net::UDPSocket& sock() { return *conn_; }
  // Every datagram of the links goes out here: it never waits for room in the send buffer (the
  // TUN relay and the manager loop send on this socket), a full buffer drops it and counts it.
  Error trySend(std::span<const uint8_t> d, const net::UDPAddr& to);
  // Up to `want` hellos of the probe budget; the number granted. Safe from any task.
  size_t takeProbes(size_t want);
  const Key32& myPub() const { return myKey_.Public; }
  const Tag& myTag() const { return myTag_; }
  const rt::Event& done() const { return done_; }
  rt::Clock& clock() { return *clock_; }
  Duration rekeyAfter() const { return rekeyAfter_; }
  rt::WaitGroup& rekeyTasks() { return rekeyTasks_; }

 private:
  Manager() = default;
  std::string currentToken();
  void readLoop();
  void dropLocked(const std::shared_ptr<link>& l);
  std::optional<IPNet> overlay();
  std::string assignedIP();

  std::string coordURL_, networkID_;
  bool exitNode_ = false;
  std::shared_mutex tokenMu_;
  std::string token_;
  std::function<std::string()> tokenFn_;
  std::vector<std::string> stunServers_;
  std::shared_ptr<net::UDPSocket> conn_;
  PeerKey myKey_;
  Tag myTag_{};
  rt::Clock* clock_ = nullptr;
  Duration rekeyAfter_{};

  std::shared_mutex mu_;
  std::string assignedIP_;
  std::optional<IPNet> overlay_;
  std::vector<std::string> localEPs_;
  std::map<std::string, std::shared_ptr<link>> links_, byIP_;
  std::map<Key32, std::shared_ptr<link>> byPub_;
  std::map<Tag, std::shared_ptr<link>> byTag_;

  std::shared_ptr<rt::Chan<std::vector<uint8_t>>> incomingCh_;
  std::shared_ptr<rt::Chan<std::string>> exitNodeCh_;
  std::string lastExitIP_;
  std::shared_ptr<rt::Chan<std::vector<routes::ManagedRoute>>> routesCh_;
  int64_t lastRouteVer_ = 0;
  // Held while fn runs, so reports arrive in order and OnDirect(nullptr) waits them out.
  std::mutex directMu_;
  std::function<void(const std::vector<std::string>&)> directFn_;
  std::vector<std::string> lastDirect_;
  rt::Event done_;
  rt::ContextPtr ctx_;
  rt::CancelFunc cancel_;
  std::once_flag closeOnce_;
  rt::WaitGroup rekeyTasks_;
  std::vector<std::thread> tasks_;
  std::mutex tasksMu_;
  std::atomic<uint64_t> sendDrops_{0};
  uint64_t dropsLogged_ = 0;  // manager loop only
  Time dropsLoggedAt_{};
  std::string probeFirst_;  // manager loop only: the link that probes first at the next tick
  rt::Chan<int> pollSoon_{1};  // a hello from a sender we do not know arrived
  Time lastPoll_{};            // manager loop only
  // The probe budget; a leaf lock.
  std::mutex probeMu_;
  double probeTokens_ = probeBudgetPerSec;
  Time probeFilled_{};
};

}  // namespace nv::peer
