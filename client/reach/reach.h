// Site reachability: for a short list of web sites, whether each front page answers through the
// tunnel, directly past it, both ways or neither, and whether a failure looks like a regional or
// anti-VPN block page or a bot challenge. Each host is fetched twice at once, through two
// dialers the caller gives, and the two answers are compared into a verdict. Certificates are
// not verified: the check compares how a site answers, it does not trust what it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/fd_conn.h"
#include "common/rt/context.h"

namespace nv::reach {

// "both", "vpn", "direct", "unknown" or "neither".
using Verdict = std::string;

struct Outcome {
  bool Reached = false;   // an HTTP answer arrived
  int Status = 0;         // final HTTP status; 0: none
  int64_t Bytes = 0;      // body bytes read, at most 65536
  std::string Final;      // host of the final URL after redirects, without port
  std::string Blocked;    // refusal phrase found, or "HTTP 403" / "HTTP 429" / "HTTP 451"
  std::string Challenge;  // challenge phrase found
  std::string Err;        // short error text of a failed fetch, or "bad host"
  int64_t Ms = 0;         // whole milliseconds from start to end of the fetch

  // Reached, status below 400, no block and no challenge.
  bool Good() const;
  // 2 when good; 1 when reached with a challenge and no block; else 0.
  int score() const;
};

struct Result {
  std::string Host;     // as checked: trimmed, lower case, one trailing dot removed
  std::string Verdict;  // a reach::Verdict
  Outcome Tunnel;
  Outcome Direct;
};

// Resolves a host to IP address literals, in preference order.
using Lookup =
    std::function<nv::Result<std::vector<std::string>>(const rt::ContextPtr&, const std::string&)>;
// Connects to "address" (IP:port, IPv6 in brackets) over "network" ("tcp", "tcp4", "tcp6").
// The fetch hands the socket to its HTTP client, so a dialer yields a descriptor-backed
// connection; the fetch closes it.
using Dial = std::function<nv::Result<std::shared_ptr<net::FdConn>>(
    const rt::ContextPtr&, const std::string& network, const std::string& address)>;

// A dialer whose sockets are bound to the named interface before connecting, so they leave by
// that interface whatever the routing table says; "uplink %q: %w" when there is no such
// interface.
nv::Result<Dial> PastTunnel(const std::string& iface);
// An ordinary dialer (12 s connect limit) whose connections follow the host's routes.
Dial RoutedDial();
// The system resolver asked for IPv4 addresses only.
nv::Result<std::vector<std::string>> LookupIPv4(const rt::ContextPtr& ctx, const std::string& host);

// The resolvers the host itself uses: the address of every "nameserver" line of resolv.conf
// (at most three, as the system resolver reads). Read before a TUN session takes DNS over,
// they are the uplink's own.
std::vector<std::string> HostResolvers(const std::string& resolvConf = "/etc/resolv.conf");
// The direct path's lookup: IPv4 addresses from the given resolvers (address literals, port 53,
// or "ip:port"), asked over UDP from sockets bound to iface (a resolver on loopback unbound),
// all at once and once more after 1.5 s; when they give no address, `otherwise`. With no
// usable resolver it is `otherwise` itself.
Lookup ResolversLookup(std::vector<std::string> servers, std::string iface, Lookup otherwise);

// One way to a site: how its name is looked up and how it is dialled.
struct Path {
  Lookup lookup;
  Dial dial;
};

// The Result for one host.
Result Check(const rt::ContextPtr& ctx, std::string_view host, const Path& tunnel,
             const Path& direct);
// One Result per host, in order, for at most the first 20 hosts; at most 4 checked at a time.
std::vector<Result> CheckAll(const rt::ContextPtr& ctx, const std::vector<std::string>& hosts,
                             const Path& tunnel, const Path& direct);
// The same with one lookup for both paths.
Result Check(const rt::ContextPtr& ctx, std::string_view host, const Lookup& lookup,
             const Dial& tunnel, const Dial& direct);
std::vector<Result> CheckAll(const rt::ContextPtr& ctx, const std::vector<std::string>& hosts,
                             const Lookup& lookup, const Dial& tunnel, const Dial& direct);

// ---- the pieces, exposed for tests ----

inline constexpr int kMaxHosts = 20;
inline constexpr int kParallel = 4;
inline constexpr int64_t kMaxBody = 65536;
inline constexpr int kMaxRequests = 5;

// Trim, lower-case, drop one trailing dot; empty when the host cannot be checked.
std::string NormalizeHost(std::string_view host);
Verdict VerdictOf(const Outcome& tunnel, const Outcome& direct);
// The block and the challenge seen in an answer (either or both empty).
struct Judgement {
  std::string blocked;
  std::string challenge;
};
Judgement Judge(int status, std::string_view body);
// Lower case (Unicode-aware for Latin and Cyrillic) with white-space runs collapsed.
std::string FoldText(std::string_view body);
// A DNS question for the A records of host; an error for a name no question can carry.
nv::Result<std::vector<uint8_t>> BuildAQuery(uint16_t id, const std::string& host);
// What an answer to BuildAQuery(id, host) says: its response code and the IPv4 addresses of its
// answer section, in order. An error when the message is not an answer to that question.
struct AAnswer {
  int rcode = 0;
  bool truncated = false;
  std::vector<std::string> addrs;
};
nv::Result<AAnswer> ParseAAnswer(std::span<const uint8_t> msg, uint16_t id,
                                 const std::string& host);
// The short form of a fetch error; deadlinePassed when the fetch's own time ran out.
std::string ShortError(std::string_view text, bool timeout);

}  // namespace nv::reach
