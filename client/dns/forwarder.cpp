/*
 * Serves DNS on one local address over UDP and TCP, answering from local tables or relaying to the
 * current upstream. Start binds both sockets and launches serveUDP and serveTCP, which hand the
 * work to detached handler threads. Both paths ask LocalAnswer first and contact the upstream only
 * when it returns nothing. Readers and handlers share one State through shared_ptr, so it can
 * outlive the Forwarder while a handler still runs. Settings may change while serving: some are
 * swapped as whole snapshots, the rest are copied under the mutex. Close joins the two readers but
 * does not wait for handlers.
 */
#include "client/dns/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"
#include "platform/netaddr.h"

namespace nv::dns {

// A port counts as present when SplitHostPort succeeds. A bare IPv6 address fails it, and
// JoinHostPort then adds the brackets: fd00::53 becomes [fd00::53]:53.
std::string withDNSPort(const std::string& addr) {
  if (net::SplitHostPort(addr).ok()) return addr;
  return net::JoinHostPort(addr, "53");
}

struct Forwarder::State {
  std::string listenAddr;
  // Replaced whole with atomic_store and read with atomic_load, as are overlay and blocklist;
  // plain access would race with the handlers. Null means kDefaultUpstream.
  std::shared_ptr<const std::string> upstream;
  std::mutex mu;  // guards overrideName/overrideIP, blockedFor
  std::string overrideName;
  std::vector<uint8_t> overrideIP;
  std::shared_ptr<const std::map<std::string, std::string>> overlay;
  std::shared_ptr<const Blocklist> blocklist;
  std::set<std::string> blockedFor;

  int udp = -1;
  // Close writes to wake[1] and serveUDP polls wake[0], because setting closed alone would not end
  // a poll that has no timeout.
  int wake[2] = {-1, -1};
  std::unique_ptr<net::TcpListener> tcp;
  std::string udpAddr, tcpAddr;
  std::atomic<bool> closed{false};
  std::atomic<int> inflight{0};

  // The descriptors are closed here and not in Close, so a handler that is still running cannot
  // send on a number the system has since given to another file.
  ~State() {
    if (udp >= 0) ::close(udp);
    for (int w : wake) {
      if (w >= 0) ::close(w);
    }
  }

  std::string Upstream() const {
    auto u = std::atomic_load(&upstream);
    return u ? *u : std::string(kDefaultUpstream);
  }

  // Steps 1-3 of the answering order; none when the query goes upstream.
  std::optional<Message> LocalAnswer(std::span<const uint8_t> q, const std::string& clientHost) {
    // Loaded once, so the test for null and the lookup use the same list even if SetBlocklist runs
    // in between.
    auto bl = std::atomic_load(&blocklist);
    std::string oname;
    std::vector<uint8_t> oip;
    bool blockedClient;
    {
      // The override is copied out so that the lock is not held while the answer is built.
      std::lock_guard<std::mutex> l(mu);
      blockedClient = blockedFor.count(clientHost) > 0;
      oname = overrideName;
      oip = overrideIP;
    }
    auto name = queryName(q);
    // Blocking needs a listed client, an installed blocklist and a readable name. If one is
    // lacking, the query moves on to the next step.
    if (blockedClient && bl && name.ok() && bl->Blocked(*name)) return nxDomainAnswer(q);
    if (!oname.empty()) {
      if (auto a = staticAAnswer(q, oname, oip)) return a;
    }
    auto ov = std::atomic_load(&overlay);
    if (ov && !ov->empty() && name.ok()) {
      // SetOverlay normalised the keys, so the asked name must be normalised too. An entry whose
      // address does not parse, or for which staticAAnswer gives nothing, leaves the query to the
      // upstream.
      auto it = ov->find(normalizeName(*name));
      if (it != ov->end()) {
        if (auto ip = platform::ParseIP(it->second)) {
          std::span<const uint8_t> b(ip->b.data(), ip->v6 ? 16 : 4);
          if (auto a = staticAAnswer(q, it->first, b)) return a;
        }
      }
    }
    return std::nullopt;
  }
};

namespace {

bool SockaddrOf(const std::string& hostport, sockaddr_storage* ss, socklen_t* len) {
  auto hp = net::SplitHostPort(hostport);
  if (!hp.ok()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  if (::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res) != 0 || !res) return false;
  std::memcpy(ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

// Gives the bare address without a port, the form in which BlockFor entries are compared. A family
// other than IPv4 or IPv6 yields an empty string.
std::string HostOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// One query over UDP: a fresh socket to the upstream, one datagram out, one back.
void handleUDP(std::shared_ptr<Forwarder::State> s, Message q, sockaddr_storage from,
               socklen_t fromLen) {
  // Gives back the slot serveUDP took in inflight, on every return path, including local answers
  // and failed dials.
  struct Done {
    Forwarder::State* s;
    ~Done() { s->inflight--; }
  } done{s.get()};
  // Replies leave through the listening socket, so the client sees them come from the address it
  // asked.
  auto reply = [&](std::span<const uint8_t> m) {
    ::sendto(s->udp, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  };
  if (auto a = s->LocalAnswer(q, HostOf(from))) return reply(*a);

  std::string up = s->Upstream();
  sockaddr_storage to;
  socklen_t toLen;
  int fd = -1;
  if (!SockaddrOf(up, &to, &toLen)) {
    log::Printf("dns: upstream dial: dial udp {}: cannot resolve address", up);
    return;
  }
  fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket makes the kernel deliver only datagrams from that peer, so a reply
  // from another address is not relayed.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
    log::Printf("dns: upstream dial: dial udp {}: {}", up, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<uint8_t> buf(maxUDPMessageSize);
  ssize_t n = -1;
  if (::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
    pollfd p{fd, POLLIN, 0};
    int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(udpTimeout).count());
    // Waits at most udpTimeout, 5000 ms. On a timeout or a failed send n stays -1 and the client
    // gets no reply.
    if (::poll(&p, 1, ms) == 1) n = ::recv(fd, buf.data(), buf.size(), 0);
  }
  ::close(fd);
  if (n > 0) reply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
}

void serveUDP(std::shared_ptr<Forwarder::State> s) {
  rt::NameThisThread("nv-dns-udp");
  std::vector<uint8_t> buf(maxUDPMessageSize);
  for (;;) {
    pollfd p[2] = {{s->udp, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (s->closed || p[1].revents) return;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // A datagram that poll announced can still be discarded, for example for a bad checksum.
    // Without MSG_DONTWAIT the call would then block and miss the wake pipe.
    ssize_t n = ::recvfrom(s->udp, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    // fetch_add returns the count before the addition: with 511 in flight this datagram becomes
    // the 512th and is served, with 512 it is dropped and its slot returned.
    if (s->inflight.fetch_add(1) >= kMaxUDPInFlight) {
      s->inflight--;
      continue;
    }
    Message q(buf.begin(), buf.begin() + n);
    try {
      std::thread(handleUDP, s, std::move(q), from, fromLen).detach();
    } catch (const std::system_error&) {
      // The thread never started, so no Done object exists to give the slot back.
      s->inflight--;
    }
  }
}

Error readTCPMessage(net::StreamConn& c, Message& out) {
  uint8_t len[2];
  auto r = net::ReadFull(c, len);
  if (r.err) return r.err;
  // The length prefix is big-endian: bytes 0x01 0x2C give 256 + 44 = 300. Two bytes limit the
  // buffer to 65535.
  out.assign(size_t(len[0]) << 8 | len[1], 0);
  return net::ReadFull(c, out).err;
}

// The prefix and the message go out in one Write. A size above 0xffff does not fit the two-byte
// prefix and is refused before anything is sent.
Error writeTCPMessage(net::StreamConn& c, std::span<const uint8_t> m) {
  if (m.size() > 0xffff) return Error::New("dns: message too large");
  Message frame;
  frame.reserve(m.size() + 2);
  frame.push_back(uint8_t(m.size() >> 8));
  frame.push_back(uint8_t(m.size()));
  frame.insert(frame.end(), m.begin(), m.end());
  auto r = c.Write(frame);
  if (r.err) return r.err;
  if (r.n != frame.size()) return Error::New("short write");
  return {};
}

Result<Message> tcpAnswer(Forwarder::State& s, std::span<const uint8_t> q,
                          const std::string& clientHost, Time deadline) {
  if (auto a = s.LocalAnswer(q, clientHost)) return *a;
  auto left = deadline - Clock_t::now();
  // The deadline was set before the client's query was read, so that wait counts too: a query that
  // took 3 s to arrive leaves 7 s for dialling and the exchange.
  if (left <= Duration::zero()) return ErrTimeout;
  auto up = net::DialTCPTimeout(s.Upstream(), std::chrono::duration_cast<Duration>(left));
  if (!up.ok()) return up.error();
  auto conn = *up;
  conn->SetDeadline(deadline);
  Message a;
  Error e = writeTCPMessage(*conn, q);
  if (!e) e = readTCPMessage(*conn, a);
  conn->Close();
  if (e) return e;
  return a;
}

void handleTCP(std::shared_ptr<Forwarder::State> s, std::shared_ptr<net::FdConn> c) {
  std::string client;
  if (auto hp = net::SplitHostPort(c->RemoteAddr().address); hp.ok()) client = hp->first;
  for (;;) {
    // Renewed for each query, so a connection may live longer than tcpTimeout as long as every
    // round finishes within it.
    Time deadline = Clock_t::now() + std::chrono::duration_cast<Clock_t::duration>(tcpTimeout);
    c->SetDeadline(deadline);
    Message q;
    if (readTCPMessage(*c, q)) break;
    auto a = tcpAnswer(*s, q, client, deadline);
    if (!a.ok() || writeTCPMessage(*c, *a)) break;
  }
  c->Close();
}

void serveTCP(std::shared_ptr<Forwarder::State> s) {
  rt::NameThisThread("nv-dns-tcp");
  for (;;) {
    auto c = s->tcp->Accept();
    // Close shuts the listener to make Accept fail, which is how this thread ends.
    if (!c.ok()) {
      s->tcp->Close();
      return;
    }
    try {
      std::thread(handleTCP, s, *c).detach();
    } catch (const std::system_error&) {
      (*c)->Close();
    }
  }
}

}  // namespace

Forwarder::Forwarder(std::string listenAddr, std::string upstream) : s_(std::make_shared<State>()) {
  s_->listenAddr = std::move(listenAddr);
  if (!upstream.empty()) SetUpstream(upstream);
}

Forwarder::~Forwarder() { Close(); }

void Forwarder::SetUpstream(const std::string& addr) {
  std::atomic_store(&s_->upstream, std::make_shared<const std::string>(withDNSPort(addr)));
}

std::string Forwarder::Upstream() const { return s_->Upstream(); }

void Forwarder::SetOverride(const std::string& name, const std::string& ipv4) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->overrideName = name;
  // Cleared first, so an address that does not parse as IPv4 leaves no bytes from the previous
  // override behind.
  s_->overrideIP.clear();
  if (auto ip = platform::ParseIP(ipv4); ip && ip->Is4Like()) {
    auto u = ip->Unmap();
    s_->overrideIP.assign(u.b.begin(), u.b.begin() + 4);
  }
}

void Forwarder::SetOverlay(std::map<std::string, std::string> names) {
  std::map<std::string, std::string> norm;
  // Keys that differ only until normalised collapse into one entry, and the one later in map order
  // wins.
  for (auto& [k, v] : names) norm[normalizeName(k)] = v;
  std::atomic_store(&s_->overlay,
                    std::make_shared<const std::map<std::string, std::string>>(std::move(norm)));
}

void Forwarder::SetBlocklist(std::shared_ptr<const Blocklist> b) {
  std::atomic_store(&s_->blocklist, std::move(b));
}

void Forwarder::BlockFor(const std::string& clientHost, bool on) {
  std::lock_guard<std::mutex> l(s_->mu);
  if (on) {
    s_->blockedFor.insert(clientHost);
  } else {
    s_->blockedFor.erase(clientHost);
  }
}

std::string Forwarder::UDPAddr() const { return s_->udpAddr; }
std::string Forwarder::TCPAddr() const { return s_->tcpAddr; }

Error Forwarder::Start() {
  const std::string& la = s_->listenAddr;
  sockaddr_storage want{};
  socklen_t wantLen = 0;
  if (!SockaddrOf(la, &want, &wantLen)) {
    return Errorf("dns udp listen {}: {}", la, "invalid listen address");
  }
  // Zero reads the same in either byte order, so no ntohs is needed here.
  const bool anyPort = (want.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(want).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(want).sin6_port) == 0;
  int fd = -1;
  std::string host, port;
  Result<std::unique_ptr<net::TcpListener>> l = Error::New("unreached");
  // With port 0 the TCP listener takes the port UDP got, so one address serves both. Another
  // program may hold that TCP port already: then try again with a fresh UDP port.
  for (int attempt = 0; attempt < (anyPort ? 16 : 1); ++attempt) {
    sockaddr_storage ss = want;
    socklen_t len = wantLen;
    fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::Wrap("dns udp listen " + la, Error::FromErrno("socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      Error e = Error::Wrap("dns udp listen " + la, Error::FromErrno("bind", errno));
      ::close(fd);
      return e;
    }
    // getsockname takes the buffer size in len and overwrites it, so it is reset to the full
    // storage first. The call then reveals the port the system picked.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = std::to_string(ntohs(ss.ss_family == AF_INET
                                    ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(ss).sin6_port));
    host = HostOf(ss);
    l = net::TcpListener::Listen(net::JoinHostPort(host, port));
    if (l.ok()) break;
    ::close(fd);
    // The UDP socket is released before the next attempt, so when the loop ends without a listener
    // there is nothing left to close.
    fd = -1;
  }
  if (!l.ok()) return Error::Wrap("dns tcp listen " + la, l.error());
  if (::pipe2(s_->wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return Error::Wrap("dns udp listen " + la, Error::FromErrno("pipe", errno));
  }
  // State is filled only after every step that can return an error, and before the threads start,
  // since they read these fields without a lock.
  s_->udp = fd;
  s_->tcp = std::move(*l);
  s_->udpAddr = s_->tcpAddr = net::JoinHostPort(host, port);
  log::Printf("dns: forwarder listening on {} → {}", la, Upstream());
  udp_ = std::thread(serveUDP, s_);
  tcp_ = std::thread(serveTCP, s_);
  return {};
}

void Forwarder::Close() {
  // The exchange lets the destructor call Close again harmlessly. Before a successful Start the
  // checks below find no pipe, listener or thread. closed is set ahead of the wake byte, so the
  // reader sees it on waking.
  if (s_->closed.exchange(true)) return;
  if (s_->wake[1] >= 0) (void)!::write(s_->wake[1], "x", 1);
  if (s_->tcp) s_->tcp->Close();
  if (udp_.joinable()) udp_.join();
  if (tcp_.joinable()) tcp_.join();
}

}  // namespace nv::dns
