// The direct path's own name lookup. While a TUN session holds the host's DNS, the system
// resolver is the tunnel's: during an outage it answers nothing, and a site that opens fine
// past the tunnel would look unreachable both ways. So the direct path first asks the resolvers
// the host had before the session took DNS over, from sockets bound to the uplink like the
// direct dialer's, and only when they give no address the system resolver (which is what a
// bypass route would be built from).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "client/reach/reach.h"
#include "common/gofmt.h"
#include "common/net/socket.h"

namespace nv::reach {
namespace {

constexpr size_t kMaxResolvers = 3;  // as many as the system resolver reads
constexpr auto kTryWait = std::chrono::milliseconds(1500);
constexpr int kTries = 2;
constexpr size_t kMaxAnswer = 4096;

uint16_t Get16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>(m[off] << 8 | m[off + 1]);
}

// Offset just past the name at off (labels, or labels ending in a compression pointer).
std::optional<size_t> SkipName(std::span<const uint8_t> m, size_t off) {
  for (int labels = 0; labels < 128; labels++) {
    if (off >= m.size()) return std::nullopt;
    uint8_t len = m[off];
    if (len == 0) return off + 1;
    if ((len & 0xC0) == 0xC0) return off + 2 <= m.size() ? std::optional(off + 2) : std::nullopt;
    if (len & 0xC0) return std::nullopt;
    off += 1 + len;
  }
  return std::nullopt;
}

std::string LowerNoDot(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A server as a socket address: an IP literal (IPv6 with an optional %zone) and port 53, or
// "ip:port".
struct Server {
  std::string text;  // as errors name it, "ip:port"
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
};

std::optional<Server> ParseServer(const std::string& s) {
  std::string host = s, port = "53";
  if (!net::IsIPLiteral(s)) {
    auto hp = net::SplitHostPort(s);
    if (!hp.ok()) return std::nullopt;
    host = hp->first;
    port = hp->second;
  }
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return std::nullopt;
    p = p * 10 + (c - '0');
  }
  if (port.empty() || p == 0 || p > 65535) return std::nullopt;
  Server out;
  out.text = net::JoinHostPort(host, port);
  std::string bare = host.substr(0, host.find('%'));
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
      inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    out.len = sizeof(sockaddr_in);
    out.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(p));
  if (bare.size() < host.size()) v6->sin6_scope_id = if_nametoindex(host.substr(bare.size() + 1).c_str());
  out.len = sizeof(sockaddr_in6);
  out.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  return out;
}

struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One question to every server at once, asked again after a while; the first usable answer
// wins. A name error or an empty answer from one server ends the asking (the servers are one
// network's, and they agree); refusals and failures end it once every server has given one.
nv::Result<std::vector<std::string>> AskServers(const rt::ContextPtr& ctx,
                                                const std::vector<Server>& servers,
                                                const std::string& iface, const std::string& host) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  const uint16_t id = static_cast<uint16_t>(rng());
  auto query = BuildAQuery(id, host);
  if (!query.ok()) return Errorf("lookup {}: {}", host, query.error().Message());
  std::vector<Socket> socks(servers.size());
  std::vector<pollfd> fds;
  std::vector<const Server*> asked;  // the server of each of fds
  Error setupErr, last;
  for (size_t i = 0; i < servers.size(); i++) {
    const Server& s = servers[i];
    socks[i].fd = ::socket(s.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socks[i].fd < 0) {
      setupErr = Errorf("lookup {} on {}: {}", host, s.text, Error::FromErrno("socket", errno));
      continue;
    }
    // The uplink, as the direct dialer's sockets: with the tunnel's routes in place a resolver
    // beyond the local network would otherwise be asked through the tunnel. A resolver on the
    // host itself is not reached through any interface but loopback.
    Error e;
    if (!s.loopback && !iface.empty() &&
        setsockopt(socks[i].fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                   static_cast<socklen_t>(iface.size())) != 0) {
      e = Error::FromErrno("setsockopt", errno);
    } else if (::connect(socks[i].fd, reinterpret_cast<const sockaddr*>(&s.addr), s.len) != 0) {
      e = Error::FromErrno("connect", errno);
    }
    if (e) {
      setupErr = Errorf("lookup {} on {}: {}", host, s.text, e);
      ::close(socks[i].fd);
      socks[i].fd = -1;
      continue;
    }
    fds.push_back({socks[i].fd, POLLIN, 0});
    asked.push_back(&s);
  }
  if (fds.empty()) return setupErr;
  std::string names;
  for (const Server* s : asked) names += (names.empty() ? "" : ",") + s->text;

  std::vector<uint8_t> buf(kMaxAnswer);
  // Servers that answered without an address; once all have, asking again would not help.
  std::vector<bool> refused(fds.size());
  size_t failed = 0;
  for (int attempt = 0; attempt < kTries && failed < fds.size(); attempt++) {
    for (const auto& p : fds) (void)::send(p.fd, query->data(), query->size(), MSG_NOSIGNAL);
    auto until = std::chrono::steady_clock::now() + kTryWait;
    for (;;) {
      if (ctx->IsDone()) {
        return Error::New(fmt::format("lookup {} on {}: i/o timeout", host, names),
                          ErrKind::kTimeout);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || failed == fds.size()) break;
      // Short slices, so that a caller who gives up is noticed.
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (rc <= 0) continue;
      for (size_t i = 0; i < fds.size(); i++) {
        const pollfd& p = fds[i];
        if (!(p.revents & (POLLIN | POLLERR))) continue;
        ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == ECONNREFUSED) {  // nothing listens there
          last = Errorf("lookup {} on {}: {}", host, asked[i]->text,
                        Error::FromErrno("read", ECONNREFUSED));
          if (!refused[i]) refused[i] = true, failed++;
          continue;
        }
        if (n <= 0) continue;
        auto got = ParseAAnswer(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), id,
                                host);
        if (!got.ok()) continue;  // not an answer to this question: wait on
        if (got->rcode == 0 && !got->addrs.empty()) return got->addrs;
        if (!got->truncated && (got->rcode == 0 || got->rcode == 3)) {
          return Errorf("lookup {}: no such host", host);
        }
        last = Errorf("lookup {} on {}: {}", host, names,
                      got->truncated ? "answer truncated" : "server misbehaving");
        if (!refused[i]) refused[i] = true, failed++;
      }
    }
  }
  if (last) return last;
  return Error::New(fmt::format("lookup {} on {}: i/o timeout", host, names), ErrKind::kTimeout);
}

}  // namespace

nv::Result<std::vector<uint8_t>> BuildAQuery(uint16_t id, const std::string& host) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,
                            0, 1, 0, 0, 0, 0, 0, 0};  // recursion desired, one question
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return Error::New("invalid name");
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return Error::New("invalid name");
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  return q;
}

nv::Result<AAnswer> ParseAAnswer(std::span<const uint8_t> m, uint16_t id, const std::string& host) {
  if (m.size() < 12) return Error::New("short message");
  if (Get16(m, 0) != id) return Error::New("another query's answer");
  uint16_t flags = Get16(m, 2);
  if (!(flags & 0x8000)) return Error::New("not an answer");
  if (Get16(m, 4) != 1) return Error::New("not one question");
  // The question must be ours: an answer is matched by its id and its question together.
  size_t off = 12;
  std::string qname;
  for (;;) {
    if (off >= m.size()) return Error::New("short question");
    uint8_t len = m[off++];
    if (len == 0) break;
    if (len & 0xC0 || off + len > m.size()) return Error::New("bad question name");
    if (!qname.empty()) qname += '.';
    qname.append(reinterpret_cast<const char*>(&m[off]), len);
    off += len;
  }
  if (off + 4 > m.size()) return Error::New("short question");
  if (LowerNoDot(qname) != LowerNoDot(host) || Get16(m, off) != 1 || Get16(m, off + 2) != 1) {
    return Error::New("another question");
  }
  off += 4;
  AAnswer out;
  out.rcode = flags & 0x000F;
  out.truncated = (flags & 0x0200) != 0;
  for (uint16_t i = 0, n = Get16(m, 6); i < n; i++) {
    auto end = SkipName(m, off);
    if (!end || *end + 10 > m.size()) break;  // a cut-off answer keeps what came before
    off = *end;
    uint16_t type = Get16(m, off), cls = Get16(m, off + 2), rdlen = Get16(m, off + 8);
    off += 10;
    if (off + rdlen > m.size()) break;
    if (type == 1 && cls == 1 && rdlen == 4) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &m[off], text, sizeof text)) out.addrs.emplace_back(text);
    }
    off += rdlen;
  }
  return out;
}

std::vector<std::string> HostResolvers(const std::string& resolvConf) {
  std::vector<std::string> out;
  std::ifstream in(resolvConf);
  std::string line;
  while (out.size() < kMaxResolvers && std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (ParseServer(value) && net::IsIPLiteral(value)) out.push_back(value);
  }
  return out;
}

Lookup ResolversLookup(std::vector<std::string> servers, std::string iface, Lookup otherwise) {
  std::vector<Server> parsed;
  for (const auto& s : servers) {
    if (auto p = ParseServer(s)) parsed.push_back(*p);
  }
  if (parsed.empty() && otherwise) return otherwise;
  return [parsed = std::move(parsed), iface = std::move(iface), otherwise = std::move(otherwise)](
             const rt::ContextPtr& ctx,
             const std::string& host) -> nv::Result<std::vector<std::string>> {
    // An address literal (a redirect may name one) is the system resolver's to read.
    if (net::IsIPLiteral(host) && otherwise) return otherwise(ctx, host);
    auto got = AskServers(ctx, parsed, iface, host);
    if (got.ok() || ctx->IsDone() || !otherwise) return got;
    return otherwise(ctx, host);
  };
}

}  // namespace nv::reach
