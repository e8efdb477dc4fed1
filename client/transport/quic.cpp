#include "client/transport/quic.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client/transport/quic_udp.h"
#include "common/net/socket.h"

namespace nv::transport {

namespace quic {

constexpr std::chrono::milliseconds kFirstFlightWait{20};
constexpr int kRecvRounds = 4;

// A client connection: its own UDP socket and loop thread. The socket is closed when the
// connection's life ends, whatever ended it.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ~ClientConn() {
    Close();
    Join();
    if (wake_ >= 0) ::close(wake_);
  }

  static Result<std::shared_ptr<ClientConn>> Dial(const std::string& address,
                                                 const std::optional<tlsconf::Settings>& tls,
                                                 const net::ProtectFn& protect,
                                                 std::shared_ptr<TicketCache> cache,
                                                 std::shared_ptr<TokenStore> tokens,
                                                 Duration handshakeTimeout) {
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
    if (gai != 0) return Errorf("lookup {}: {}", hp->first, gai_strerror(gai));
    sockaddr_storage remote{};
    socklen_t rlen = static_cast<socklen_t>(res->ai_addrlen);
    std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
    int family = res->ai_family;
    ::freeaddrinfo(res);

    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::FromErrno("socket", errno);
    if (protect && !protect(fd)) {
      ::close(fd);
      return Errorf("protect udp fd {} failed", static_cast<unsigned>(fd));
    }
    TuneSocket(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) {
      Error e = Error::FromErrno("connect", errno);
      ::close(fd);
      return e;
    }
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);

    auto c = std::shared_ptr<ClientConn>(new ClientConn());
    c->fd_ = fd;
    c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->local_ = local;
    c->llen_ = llen;
    c->remote_ = remote;
    c->rlen_ = rlen;
    c->origin_ = address;
    c->tokens_ = tokens;
    std::weak_ptr<ClientConn> wc = c;
    ConnHooks hooks;
    hooks.wake = [wc] {
      if (auto cc = wc.lock()) cc->Wake();
    };
    hooks.on_handshake = [wc](ngtcp2_conn*) {
      if (auto cc = wc.lock()) cc->handshake_done_ = true;
    };
    hooks.on_token = [tokens, address](std::string t) {
      if (tokens) tokens->Put(address, std::move(t));
    };
    c->q_ = std::make_shared<QConn>(false, hooks);
    c->q_->local = net::SockAddrToAddr(reinterpret_cast<sockaddr*>(&local), "udp");
    c->q_->remote = net::SockAddrToAddr(reinterpret_cast<sockaddr*>(&remote), "udp");

    std::string verifyName = tls && !tls->server_name.empty() ? tls->server_name : hp->first;
    std::string early;
    auto ct = NewClientSession(tls, verifyName, cache, address, &early);
    if (!ct.ok()) {
      ::close(fd);
      return ct.error();
    }
    c->q_->tls_ctx = ct->ctx;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local_), c->llen_},
                     {reinterpret_cast<sockaddr*>(&c->remote_), c->rlen_},
                     nullptr};
    std::string token = tokens ? tokens->Pop(address) : std::string();
    if (Error e = c->q_->InitClient(path, ct->session, token, early, handshakeTimeout)) {
      ::close(fd);
      return e;
    }
    c->early_ = !early.empty();
    // The loop holds no reference: whoever drops the last one closes and joins it.
    c->thread_ = std::thread([p = c.get()] { p->Loop(); });
    if (Error e = c->q_->WaitReady(kNoDeadline)) {
      c->Close();
      Error v = VerificationError(*c->q_);
      return v ? v : e;
    }
    return c;
  }

  // Wakers that find a wake-up already owed skip the system call; the loop clears the flag
  // before each pass, so what they queued is seen by that pass or the next.
  void Wake() {
    if (woken_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Ends the connection (CONNECTION_CLOSE, code 0, empty reason); the loop closes the socket.
  void Close() {
    stop_ = true;
    Wake();
  }

  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  bool Alive() { return !ended_ && q_->Alive(); }
  const std::shared_ptr<QConn>& conn() { return q_; }

 private:
  ClientConn() = default;

  void Loop() {
    UdpSender tx(fd_);
    UdpReceiver rx(fd_);
    auto send = [&tx](const ngtcp2_path&, std::span<const uint8_t> b, size_t seg) {
      tx.Send(b, seg, nullptr, 0);
    };
    std::vector<Datagram> got;
    std::vector<std::span<const uint8_t>> pkts;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), llen_},
                     {reinterpret_cast<sockaddr*>(&remote_), rlen_},
                     nullptr};
    if (early_) {
      // A resuming dial returns at once; waiting a moment for the caller's first bytes lets
      // them travel as 0-RTT in the very first datagram, beside the ClientHello. Other
      // wake-ups (the stream being opened) do not end the wait.
      const ngtcp2_tstamp until = Now() + static_cast<ngtcp2_tstamp>(
                                              std::chrono::nanoseconds(kFirstFlightWait).count());
      while (!stop_ && !q_->HasStreamData() && Now() < until) {
        pollfd w{wake_, POLLIN, 0};
        PollUntil(&w, 1, until);
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        woken_ = false;
      }
    }
    q_->Flush(send);
    while (q_->Alive()) {
      if (stop_) {
        q_->Shutdown(send);
        break;
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      PollUntil(p, 2, q_->Expiry());
      if (p[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      woken_ = false;
      if (p[0].revents & (POLLIN | POLLERR)) {
        // A bounded number of batches, then the acknowledgements go out; poll returns at
        // once for the rest.
        for (int round = 0; round < kRecvRounds; round++) {
          if (rx.Recv(got) < 0) {
            // A port-unreachable answer before the handshake means nobody serves QUIC there:
            // fail now rather than at the handshake limit. Later ones are left to the timers.
            if (errno == ECONNREFUSED && !handshake_done_) {
              q_->Kill(Error::FromErrno("quic: read", errno));
            }
            break;
          }
          pkts.clear();
          for (auto& d : got) pkts.push_back(d.data);
          q_->OnDatagrams(path, pkts);
          if (!rx.Full()) break;
        }
      }
      if (Now() >= q_->Expiry()) q_->HandleExpiry(send);
      q_->Flush(send);
    }
    ended_ = true;
    ::close(fd_);
  }

  int fd_ = -1, wake_ = -1;
  sockaddr_storage local_{}, remote_{};
  socklen_t llen_ = 0, rlen_ = 0;
  std::string origin_;
  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<QConn> q_;
  std::atomic<bool> stop_{false}, ended_{false}, handshake_done_{false}, woken_{false};
  bool early_ = false;
  std::thread thread_;
};

}  // namespace quic

void QUIC::quicSession::close() {
  if (conn) {
    conn->Close();
    conn->Join();
  }
  conn.reset();
  for (auto& r : retired) {
    r->Close();
    r->Join();
  }
  retired.clear();
}

void QUIC::quicSession::retire() {
  if (conn) retired.push_back(std::move(conn));
  conn.reset();
  prune();
}

void QUIC::quicSession::prune() {
  std::erase_if(retired, [](const std::shared_ptr<quic::ClientConn>& r) {
    if (r->Alive() && r->conn()->StreamCount() > 0) return false;
    r->Close();
    r->Join();
    return true;
  });
}

QUIC::~QUIC() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [addr, e] : sessions_) {
    std::lock_guard<std::mutex> el(e->mu);
    e->close();
  }
}

Result<std::shared_ptr<quic::ClientConn>> QUIC::ensureConn(const std::string& address,
                                                          quicSession& entry) {
  entry.prune();
  if (entry.conn && entry.conn->Alive()) return entry.conn;
  if (entry.conn) {
    entry.conn->Close();
    entry.conn->Join();
    entry.conn.reset();
  }
  if (!entry.sessionCache) {
    entry.sessionCache = std::make_shared<quic::TicketCache>(32);
    entry.tokenStore = std::make_shared<quic::TokenStore>();
  }
  auto c = quic::ClientConn::Dial(
      address, TLSConfig, ProtectFn, entry.sessionCache, entry.tokenStore,
      HandshakeTimeout > Duration::zero() ? HandshakeTimeout : kQuicHandshakeTimeout);
  if (!c.ok()) return c.error();
  entry.conn = *c;
  return entry.conn;
}

Result<net::StreamConnPtr> QUIC::openStream(quic::ClientConn& c) {
  Duration limit =
      StreamOpenTimeout > Duration::zero() ? StreamOpenTimeout : kQuicStreamOpenTimeout;
  auto s = c.conn()->OpenStream(Clock_t::now() + limit);
  if (!s.ok()) return s.error();
  c.Wake();
  return net::StreamConnPtr(*s);
}

Result<net::StreamConnPtr> QUIC::Dial(const std::string& address) {
  std::shared_ptr<quicSession> entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = sessions_[address];
    if (!e) e = std::make_shared<quicSession>();
    entry = e;
  }
  std::shared_ptr<quic::ClientConn> c;
  {
    std::lock_guard<std::mutex> l(entry->mu);
    auto r = ensureConn(address, *entry);
    if (!r.ok()) return r.error();
    c = *r;
  }
  auto s = openStream(*c);
  if (s.ok()) return s;
  // A connection that ended, or one that is alive but gave no stream within the limit (the
  // server grants no more, or answers keep-alives and nothing else), is given up for a new one
  // once; a live one keeps carrying the streams it has until they end.
  const bool alive = c->Alive();
  if (alive && !s.error().IsKind(ErrKind::kTimeout)) return s;
  {
    std::lock_guard<std::mutex> l(entry->mu);
    if (entry->conn == c) {
      if (alive) {
        entry->retire();
      } else {
        entry->conn->Close();
        entry->conn->Join();
        entry->conn.reset();
      }
    }
    auto r = ensureConn(address, *entry);
    if (!r.ok()) return r.error();
    c = *r;
  }
  return openStream(*c);
}

Result<std::unique_ptr<Listener>> QUIC::Listen(const std::string&) {
  return Error::New("quic: listening is not offered by the client transport");
}

std::shared_ptr<quic::QConn> QUIC::ConnFor(const std::string& address) {
  std::shared_ptr<quicSession> entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sessions_.find(address);
    if (it == sessions_.end()) return nullptr;
    entry = it->second;
  }
  std::lock_guard<std::mutex> l(entry->mu);
  return entry->conn && entry->conn->Alive() ? entry->conn->conn() : nullptr;
}

}  // namespace nv::transport
