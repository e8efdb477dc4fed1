// Forwarder: a DNS forwarder on a local address (127.0.0.1:53 in TUN mode) for UDP and TCP that
// passes every query to the upstream server the tunnel named. The upstream can be replaced
// while it runs; the next query goes to the new one.
//
// Tasks: one reader per protocol, then one task per UDP datagram and per TCP connection.
// Answering order per query: blocklist (name error) -> fixed name -> overlay table -> upstream.
// Failures are never answered (no SERVFAIL): UDP clients retry, TCP clients see a close.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/dns/message.h"
#include "common/error.h"
#include "common/rt/time.h"

namespace nv::dns {

constexpr Duration udpTimeout = std::chrono::seconds(5);
constexpr Duration tcpTimeout = std::chrono::seconds(10);
constexpr size_t maxUDPMessageSize = 65535;
// Used when New gets no upstream.
inline constexpr const char* kDefaultUpstream = "1.1.1.1:53";
// Datagrams being answered at once; beyond this a datagram is dropped and the client retries,
// so a flood of queries cannot start threads without bound.
constexpr int kMaxUDPInFlight = 512;

class Forwarder {
 public:
  // Nothing is bound until Start.
  Forwarder(std::string listenAddr, std::string upstream);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Binds UDP, then TCP, on the listen address and starts serving. Errors: "dns udp listen
  // %s: %w", "dns tcp listen %s: %w" (nothing stays bound after a failure).
  Error Start();
  // Takes effect on the next query. An address without a port means port 53.
  void SetUpstream(const std::string& addr);
  std::string Upstream() const;

  // Local answers (nothing in the client fills these).
  void SetOverride(const std::string& name, const std::string& ipv4);
  void SetOverlay(std::map<std::string, std::string> names);
  void SetBlocklist(std::shared_ptr<const Blocklist> b);
  void BlockFor(const std::string& clientHost, bool on);

  // The bound addresses after Start ("127.0.0.1:53"), for tests that listen on port 0.
  std::string UDPAddr() const;
  std::string TCPAddr() const;

  // Stops serving and waits for the readers (the client itself never stops it).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::thread udp_, tcp_;
};

// "host:port" with ":53" added when addr has no port.
std::string withDNSPort(const std::string& addr);

}  // namespace nv::dns
