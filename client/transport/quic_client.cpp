/*
 * Runs each client QUIC connection on a thread of its own, which does the socket reads, the sends
 * and the timers. Start resolves the address, connects a UDP socket, sets up the TLS session and
 * the QConn, and then starts that thread; Dial is Start plus a wait for the handshake. Other
 * threads act on the loop by setting a flag or queueing stream data and then calling Wake, which
 * ends its poll through an eventfd. Close only asks the loop to end, and Join waits until it has.
 */
#include "client/transport/quic_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "client/transport/quic_udp.h"
#include "common/net/socket.h"
#include "common/rt/thread_name.h"

namespace nv::transport::quic {

namespace {
constexpr std::chrono::milliseconds kFirstFlightWait{20};
constexpr int kRecvRounds = 4;
}  // namespace

// The join comes before wake_ is closed, as the loop polls and reads that descriptor until it
// returns.
ClientConn::~ClientConn() {
  Close();
  Join();
  if (wake_ >= 0) ::close(wake_);
}

Result<std::shared_ptr<ClientConn>> ClientConn::Dial(const std::string& address,
                                                     const std::optional<tlsconf::Settings>& tls,
                                                     const net::ProtectFn& protect,
                                                     std::shared_ptr<TicketCache> cache,
                                                     std::shared_ptr<TokenStore> tokens,
                                                     Duration handshakeTimeout) {
  auto c = Start(address, tls, protect, std::move(cache), std::move(tokens), handshakeTimeout);
  if (!c.ok()) return c;
  (void)(*c)->q_->WaitReady(kNoDeadline);
  // On failure the reference held here goes with the return, and the destructor then joins the
  // loop.
  if (Error e = (*c)->Handshaken()) return e;
  return c;
}

Error ClientConn::Handshaken() {
  // Over already: a deadline long past only reads the outcome.
  Error e = q_->WaitReady(Time{Duration(1)});
  if (!e) return e;
  // Asks the loop to end without waiting for it, so a caller that must not block can use this; the
  // join is left to prune or the destructor.
  Close();
  Error v = VerificationError(*q_);
  // A certificate failure says more than the handshake error it caused, so it is preferred when
  // there is one.
  return v ? v : e;
}

Result<std::shared_ptr<ClientConn>> ClientConn::Start(const std::string& address,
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
  // May block on the resolver, which is why DialAsync comes here on a worker. Only the first
  // address returned is tried.
  int gai = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return Errorf("lookup {}: {}", hp->first, gai_strerror(gai));
  sockaddr_storage remote{};
  socklen_t rlen = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
  int family = res->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  // Asked before connect, because connect already picks the route and the local address.
  if (protect && !protect(fd)) {
    ::close(fd);
    return Errorf("protect udp fd {} failed", static_cast<unsigned>(fd));
  }
  TuneSocket(fd);
  // Sends nothing. It fixes the peer, gives getsockname a concrete local address, and lets a
  // port-unreachable answer come back as ECONNREFUSED.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), rlen) != 0) {
    Error e = Error::FromErrno("connect", errno);
    ::close(fd);
    return e;
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);

  auto c = std::shared_ptr<ClientConn>(new ClientConn());
  // The destructor does not close fd_; the loop does as it ends. Until the thread runs, each
  // failure below has to close it by hand.
  c->fd_ = fd;
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->local_ = local;
  c->llen_ = llen;
  c->remote_ = remote;
  c->rlen_ = rlen;
  // The hooks live in q_, which c owns: a strong reference in them would be a cycle, and the
  // connection would never be destroyed.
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

  // Without a configured server name the host part of the address is verified: "host:443" gives
  // "host".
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
  // Set before the thread starts, as the loop reads it first thing.
  c->early_ = !early.empty();
  // The loop holds no reference: whoever drops the last one closes and joins it.
  c->thread_ = std::thread([p = c.get()] {
    rt::NameThisThread("nv-quic");
    p->Loop();
  });
  return c;
}

// Calls made while a wake-up is pending write nothing: ten in a row cost one write, until the loop
// clears woken_.
void ClientConn::Wake() {
  if (woken_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ClientConn::Close() {
  // Set before the wake-up; the other way round the loop could wake, find no stop and go back to
  // sleep.
  stop_ = true;
  Wake();
}

void ClientConn::Join() {
  // A call on the loop's own thread skips the join, which could never finish.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ClientConn::SetSpare(bool spare, Duration linger) {
  linger_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(linger).count();
  spare_ = spare;
  // A loop already in poll sleeps by the old deadline; the wake-up makes it work out a new one.
  Wake();
}

void ClientConn::Loop() {
  UdpSender tx(fd_);
  UdpReceiver rx(fd_);
  // The socket is connected, so no destination is passed.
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
    const ngtcp2_tstamp until =
        Now() + static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kFirstFlightWait).count());
    while (!stop_ && !q_->HasStreamData() && Now() < until) {
      pollfd w{wake_, POLLIN, 0};
      PollUntil(&w, 1, until);
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
      woken_ = false;
    }
  }
  q_->Flush(send);
  ngtcp2_tstamp empty_since = 0;  // a spare without streams since then
  while (q_->Alive()) {
    const auto linger = static_cast<ngtcp2_duration>(linger_ns_.load());
    ngtcp2_tstamp wake_at = q_->Expiry();
    if (spare_ && q_->StreamCount() == 0) {
      // With a linger of 30 s, a spare that empties at second 100 polls until second 130 at the
      // latest and then stops. A stream seen at second 120 resets the count, and the full 30 s
      // start again once it ends.
      if (empty_since == 0) empty_since = Now();
      if (Now() >= empty_since + linger) stop_ = true;
      wake_at = std::min(wake_at, empty_since + linger);
    } else {
      empty_since = 0;
    }
    if (stop_) {
      q_->Shutdown(send);
      break;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    PollUntil(p, 2, wake_at);
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    // Cleared after the read and before the flush. A Wake between the two writes nothing, but the
    // flush below or the next pass still sees its work. Cleared before the read, a new wake-up
    // could be swallowed with woken_ left true, and later calls would no longer end the poll.
    woken_ = false;
    // POLLERR counts too: a pending socket error is cleared by reading it, and left alone it would
    // make each poll return at once.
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
        // A batch with room left is taken to have emptied the socket, which saves a further read.
        if (!rx.Full()) break;
      }
    }
    // Checked after the datagrams, which can move the timer: an acknowledgement already waiting in
    // the socket may spare a retransmission.
    if (Now() >= q_->Expiry()) q_->HandleExpiry(send);
    q_->Flush(send);
  }
  ended_ = true;
  ::close(fd_);
}

}  // namespace nv::transport::quic
