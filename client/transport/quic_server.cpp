/*
 * Runs the server end of QUIC on one UDP socket and one thread. Listen sets up the socket, TLS and
 * secrets, then starts Loop, which sleeps until a packet, a wake-up or the nearest connection
 * timer. Receive finds a packet's Peer by destination connection ID or creates one, FlushBatch
 * hands runs of packets to its QConn, and the loop then serves timers and sends. Close and
 * CloseConnections only set flags and wake the loop; streams reach Accept through a channel.
 */
#include "client/transport/quic_server.h"

#include <gnutls/crypto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "client/transport/quic_udp.h"
#include "common/net/socket.h"

namespace nv::transport::quic {

// One client connection: its QConn and the address it talks from.
struct Server::Peer {
  std::shared_ptr<QConn> q;
  sockaddr_storage remote{};
  socklen_t rlen = 0;
  // The keys this peer has in cids_, changed under mu_ together with that map, so the loop can
  // erase them all when the connection ends.
  std::vector<std::string> cids;
  // Loop only: bytes sent, and whether the silence fault has struck.
  uint64_t sent = 0;
  bool silent = false;
};

Result<std::unique_ptr<Server>> Server::Listen(const std::string& address, ServerConfig cfg) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which with AI_PASSIVE means the wildcard address.
  int gai = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                          &hints, &res);
  if (gai != 0) return Errorf("lookup {}: {}", hp->first, gai_strerror(gai));
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) TuneSocket(fd);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Taken before close, which may overwrite errno.
    Error e = Error::FromErrno("listen udp", errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return e;
  }
  ::freeaddrinfo(res);
  // Nothing owns fd until the Server below takes it, so a failure here has to close it by hand.
  auto tls = ServerTLS::New(cfg.tls);
  if (!tls.ok()) {
    ::close(fd);
    return tls.error();
  }
  std::unique_ptr<Server> s(new Server());
  s->fd_ = fd;
  s->waker_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // llen_ goes in as the buffer size and comes back as the address length. Reading the address
  // back gives the real port when port 0 was asked for.
  s->llen_ = sizeof s->local_;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s->local_), &s->llen_);
  s->addr_ = net::SockAddrToAddr(reinterpret_cast<sockaddr*>(&s->local_), "udp");
  s->cfg_ = std::move(cfg);
  s->tls_ = *tls;
  // Fresh for each Listen, so address tokens from an earlier server do not verify here, even where
  // the reset secret is carried over.
  gnutls_rnd(GNUTLS_RND_RANDOM, s->token_secret_, sizeof s->token_secret_);
  s->reset_secret_ = s->cfg_.reset_secret;
  if (s->reset_secret_.empty()) {
    s->reset_secret_.resize(32);
    gnutls_rnd(GNUTLS_RND_RANDOM, s->reset_secret_.data(), s->reset_secret_.size());
  }
  // Started last: the loop reads the fields set above without a lock.
  s->loop_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

Server::~Server() {
  Close();
  // The loop uses fd_ and the peers until it returns, so the join comes before both are torn down.
  if (loop_.joinable()) loop_.join();
  for (auto& p : peers_) p->q->Kill(ErrClosed);
  if (fd_ >= 0) ::close(fd_);
}

Result<net::StreamConnPtr> Server::Accept() {
  auto s = accepted_.Recv();
  if (!s) return ErrClosed;
  return *s;
}

// Only asks the loop to stop and does not wait for it; the destructor joins. The flag is set
// before the wake-up so that the woken loop sees it.
Error Server::Close() {
  stop_ = true;
  accepted_.Close();
  Wake();
  return Error();
}

void Server::CloseConnections() {
  close_conns_ = true;
  Wake();
}

void Server::Wake() { waker_->Wake(); }

Server::Waker::~Waker() {
  if (fd >= 0) ::close(fd);
}

void Server::Waker::Wake() {
  // As the client's loop: one system call per pass of the loop at most.
  if (woken.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The token depends on the secret and the connection ID alone. SendReset can therefore recompute,
// with no record of the connection, the token that was handed out through hooks.reset_token.
void Server::ResetToken(const ngtcp2_cid& cid, uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(
      token, reinterpret_cast<const uint8_t*>(reset_secret_.data()), reset_secret_.size(), &cid);
}

void Server::SendReset(std::span<const uint8_t> pkt, std::string_view dcid,
                       const sockaddr_storage& to, socklen_t tolen) {
  // Shorter than what it answers (two servers that do not know a connection cannot keep
  // answering each other), and no shorter than a packet that could carry a connection id.
  constexpr size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (pkt.size() <= kMinReset + 2 || dcid.size() > NGTCP2_MAX_CIDLEN) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, reinterpret_cast<const uint8_t*>(dcid.data()), dcid.size());
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  ResetToken(cid, token);
  // The first byte, random bytes, the token.
  const size_t randlen = std::min<size_t>(pkt.size() - 1, 64) - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  uint8_t rand[64];
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  uint8_t out[80];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, randlen);
  if (n <= 0) return;
  if (::sendto(fd_, out, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
               tolen) == n) {
    resets++;
  }
}

void Server::Receive(std::span<const uint8_t> pkt, const sockaddr_storage& from,
                     socklen_t fromlen) {
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection ID, so the decoder is told 18; long
  // headers state their own. What cannot be decoded is dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), 18) != 0) return;
  const std::string_view dcidv(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<Peer> peer;
  if (seen_peer_ && dcidv == seen_dcid_) {
    peer = seen_peer_;
  } else {
    seen_dcid_.assign(dcidv);
    std::lock_guard<std::mutex> l(mu_);
    auto it = cids_.find(seen_dcid_);
    if (it != cids_.end()) peer = it->second;
    // A miss leaves this null, so the next packet with the same ID searches the map again and
    // finds a peer created in between.
    seen_peer_ = peer;
  }
  if (peer && peer->silent) return;
  if (!peer && pkt.size() > 0 && !(pkt[0] & 0x80)) {
    // A short-header packet of a connection this server does not know (its own from before a
    // restart, or one it forgot): a stateless reset tells the client at once.
    SendReset(pkt, dcidv, from, fromlen);
    return;
  }
  if (!peer) {
    const std::string dcid(dcidv);
    ngtcp2_pkt_hd hd;
    // Only a packet that can begin a connection passes; other long-header packets without a peer
    // are dropped.
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    peer = std::make_shared<Peer>();
    connections++;
    peer->remote = from;
    peer->rlen = fromlen;
    bool token_ok = false;
    // The token must have been made for this same client address within the last hour. A missing
    // or bad one does not refuse the client, it only leaves token_ok false.
    if (hd.token.len > 0 &&
        ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, token_secret_,
                                           sizeof token_secret_,
                                           reinterpret_cast<const sockaddr*>(&from), fromlen,
                                           3600ull * NGTCP2_SECONDS, Now()) == 0) {
      token_ok = true;
      valid_tokens++;
    }
    ConnHooks hooks;
    hooks.wake = [w = waker_] { w->Wake(); };
    hooks.on_stream = [this](std::shared_ptr<QStream> s) {
      return accepted_.TrySend(std::move(s));
    };
    hooks.on_early_data = [this](size_t n) { early_bytes += n; };
    hooks.reset_token = [this](const ngtcp2_cid& cid, uint8_t* token) { ResetToken(cid, token); };
    hooks.max_streams_bidi = cfg_.max_streams;
    // The peer owns the QConn, which keeps these hooks; a shared_ptr in them would form a cycle
    // and neither would be freed.
    std::weak_ptr<Peer> wp = peer;
    hooks.on_new_cid = [this, wp](const ngtcp2_cid& cid) {
      auto p = wp.lock();
      if (!p) return;
      std::string k(reinterpret_cast<const char*>(cid.data), cid.datalen);
      std::lock_guard<std::mutex> l(mu_);
      cids_[k] = p;
      p->cids.push_back(k);
    };
    const bool new_token = cfg_.send_new_token;
    hooks.on_handshake = [this, wp, new_token](ngtcp2_conn* conn) {
      auto p = wp.lock();
      if (!p || !new_token) return;
      uint8_t token[NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN];
      auto n = ngtcp2_crypto_generate_regular_token(
          token, token_secret_, sizeof token_secret_,
          reinterpret_cast<const sockaddr*>(&p->remote), p->rlen, Now());
      if (n > 0) ngtcp2_conn_submit_new_token(conn, token, static_cast<size_t>(n));
    };
    peer->q = std::make_shared<QConn>(true, hooks);
    peer->q->local = addr_;
    peer->q->remote = net::SockAddrToAddr(reinterpret_cast<const sockaddr*>(&from), "udp");
    auto sess = tls_->NewSession();
    // The peer is in no table yet, so returning is enough to drop it.
    if (!sess.ok()) return;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), llen_},
                     {reinterpret_cast<sockaddr*>(&peer->remote), peer->rlen},
                     nullptr};
    {
      // Scoped so that mu_ is free again before InitServer: on_new_cid takes it, and the mutex is
      // not recursive.
      std::lock_guard<std::mutex> l(mu_);
      cids_[dcid] = peer;  // the client's first DCID until it switches to ours
      peer->cids.push_back(dcid);
      peers_.push_back(peer);
    }
    if (peer->q->InitServer(path, hd, *sess, token_ok)) return;
  }
  // A batch has one path, so a change of source address ends it as a change of peer does. Packets
  // for A, A, B, A become three calls: two packets, one, one.
  if (peer != batch_peer_ || fromlen != batch_fromlen_ ||
      std::memcmp(&from, &batch_from_, fromlen) != 0) {
    FlushBatch();
    batch_peer_ = peer;
    std::memcpy(&batch_from_, &from, fromlen);
    batch_fromlen_ = fromlen;
  }
  // Only a view of the bytes is kept, so the batch must be flushed before the receiver is used
  // again.
  batch_.push_back(pkt);
}

void Server::FlushBatch() {
  if (batch_peer_ && !batch_.empty()) {
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), llen_},
                     {reinterpret_cast<sockaddr*>(&batch_from_), batch_fromlen_},
                     nullptr};
    batch_peer_->q->OnDatagrams(path, batch_);
  }
  batch_.clear();
  batch_peer_.reset();
}

void Server::Loop() {
  UdpSender tx(fd_);
  UdpReceiver rx(fd_);
  std::vector<Datagram> got;
  const uint64_t silentAfter = cfg_.silent_after_bytes;
  // Makes the send callback for one peer. It refers to tx, so it must not outlive Loop.
  auto sender = [&tx, silentAfter](const std::shared_ptr<Peer>& p) {
    return [&tx, p, silentAfter](const ngtcp2_path&, std::span<const uint8_t> b, size_t seg) {
      if (p->silent) return;
      tx.Send(b, seg, reinterpret_cast<sockaddr*>(&p->remote), p->rlen);
      p->sent += b.size();
      // Checked after sending, so the send that crosses the limit still goes out whole: with a
      // limit of 5000 and sends of 1200, the fifth (6000) is the last.
      if (silentAfter > 0 && p->sent >= silentAfter) p->silent = true;
    };
  };
  while (!stop_) {
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> l(mu_);
      peers = peers_;
    }
    ngtcp2_tstamp exp = UINT64_MAX;
    for (auto& p : peers) {
      // A silent peer's timer is never handled; counted here, once past it would make every poll
      // return at once.
      if (!p->silent) exp = std::min(exp, p->q->Expiry());
    }
    pollfd pf[2] = {{fd_, POLLIN, 0}, {waker_->fd, POLLIN, 0}};
    PollUntil(pf, 2, exp);
    if (pf[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(waker_->fd, &v, sizeof v);
    }
    // Cleared after the read and before the work. A Wake up to here is served by this pass, and a
    // later one writes again. Cleared before the read, a Wake in between could have its write
    // drained while woken stayed true, and later calls would write nothing.
    waker_->woken = false;
    if (pf[0].revents & POLLIN) {
      // A bounded number of batches, then the acknowledgements go out; poll returns at once
      // for the rest.
      for (int round = 0; round < 4; round++) {
        if (rx.Recv(got) < 0) break;
        for (auto& d : got) Receive(d.data, *d.from, d.fromlen);
        FlushBatch();
        if (!rx.Full()) break;
      }
      seen_peer_.reset();
      std::lock_guard<std::mutex> l(mu_);
      // Copied again so that connections begun in this pass are served in it too.
      peers = peers_;
    }
    // Taken and cleared in one step, so a request made after this is kept for the next pass.
    const bool closeAll = close_conns_.exchange(false);
    for (auto& p : peers) {
      if (p->silent) continue;  // kept (its packets are dropped, not reset) and never served
      auto send = sender(p);
      if (closeAll) {
        p->q->Shutdown(send);
        continue;
      }
      if (Now() >= p->q->Expiry()) p->q->HandleExpiry(send);
      p->q->Flush(send);
    }
    // Forget ended connections. A connection's lock is taken before mu_ (its new-CID callback
    // runs under it), so Alive() is asked outside mu_.
    std::vector<std::shared_ptr<Peer>> ended;
    for (auto& p : peers) {
      if (!p->q->Alive()) ended.push_back(p);
    }
    if (ended.empty()) continue;
    // Declared after ended and peers, so it is released before they are: a last reference to a
    // connection held there is dropped outside mu_.
    std::lock_guard<std::mutex> l(mu_);
    for (auto& p : ended) {
      for (auto& c : p->cids) cids_.erase(c);
      peers_.erase(std::remove(peers_.begin(), peers_.end(), p), peers_.end());
    }
  }
  // Done on this thread while tx still exists, since the send callbacks use it.
  for (auto& p : peers_) p->q->Shutdown(sender(p));
}

}  // namespace nv::transport::quic
