/*
 * Runs a QUIC server that completes proper handshakes and then misbehaves as configured: it
 * withholds or delays credit, opens streams of its own and replaces the frames in 1-RTT packets.
 * One thread, in Loop, owns the connections; it passes datagrams to Receive, runs the timers and
 * calls Write for each live connection. Write arms a rewrite through tRewrite, and SealHook
 * applies it when ngtcp2 asks for a packet to be encrypted. After Listen, other threads steer the
 * loop through the atomics grant and stop, and wake it through an eventfd.
 */
#include "testing/quic_hostile/hostile_quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "client/transport/quic_tls.h"
#include "common/net/socket.h"

namespace nv::testing {
namespace {

// Length of the connection IDs this server issues. A short header does not carry the length, so
// Receive must parse with the same value.
constexpr size_t kCIDLen = 18;
constexpr size_t kMaxPkt = 1452;
// Bytes each stream the server opens toward the client carries.
const std::string& OwnStreamData() {
  static const std::string d(4096, 'h');
  return d;
}

// A steady clock, because ngtcp2 expects timestamps that don't go backwards.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The rewrite armed for the packets sealed by the loop's current ngtcp2 call (the loop is one
// thread; ngtcp2's seal callback carries no user data).
struct Rewrite {
  Malformed kind = Malformed::kNone;
  // When set, FillHostile ignores kind.
  bool streams_blocked = false;
  int packets = 0;  // left to rewrite
  // Write settles its budgets by this count, since fewer packets than asked for may be rewritten.
  int done = 0;
};
// Set only around the last write loop in Write, so the server's own stream data and the closing
// packet go out unchanged.
thread_local Rewrite* tRewrite = nullptr;

void PutVarint8(uint8_t* p, uint64_t v) {  // the 8-byte varint form
  // The top two bits, both set, announce the 8-byte form, which leaves 62 bits for v. For 2^60 + 1
  // the bytes are d0, six zeros and 01.
  v |= 0xc0ull << 56;
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Fills a 1-RTT packet's plaintext with the hostile frames (PADDING, type 0, for the rest).
bool FillHostile(const Rewrite& rw, uint8_t* p, size_t n) {
  // A false result means that the frames don't fit, and SealHook then seals the packet as ngtcp2
  // built it.
  std::memset(p, 0, n);
  if (rw.streams_blocked) {
    // STREAMS_BLOCKED (bidirectional), limit 0, as often as it fits.
    for (size_t i = 0; i + 2 <= n; i += 2) p[i] = 0x16;
    return n >= 2;
  }
  switch (rw.kind) {
    case Malformed::kUnknownFrameType:
      // RFC 9000 defines types up to 0x1e. Read as a one-byte varint this is type 33.
      p[0] = 0x21;
      return n >= 1;
    case Malformed::kStreamNeverOpened:
      if (n < 5) return false;
      // STREAM with a length, on client bidirectional stream 400 (the 101st), one byte.
      p[0] = 0x0a;
      // A two-byte varint: 0x4190 without its length bits is 0x190, which is 400. Client
      // bidirectional streams are numbered 0, 4, 8 and so on, so this one has index 100.
      p[1] = 0x41;
      p[2] = 0x90;
      p[3] = 0x01;
      p[4] = 'x';
      return true;
    case Malformed::kMaxStreamsTooLarge:
      if (n < 9) return false;
      // MAX_STREAMS (bidirectional) with one more than 2^60, the highest count QUIC allows, since
      // stream IDs have to fit in 62 bits.
      p[0] = 0x12;
      PutVarint8(p + 1, (1ull << 60) + 1);
      return true;
    case Malformed::kTruncatedFrame:
      if (n < 2) return false;
      // An ACK frame whose fields run past the end.
      p[n - 2] = 0x02;
      p[n - 1] = 0x05;
      return true;
    case Malformed::kNone:
      break;
  }
  return false;
}

int SealHook(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
             const uint8_t* plaintext, size_t len, const uint8_t* nonce, size_t noncelen,
             const uint8_t* aad, size_t aadlen) {
  Rewrite* rw = tRewrite;
  // Short header (1-RTT) packets only: the handshake must stay sound.
  if (rw && rw->packets > 0 && aadlen > 0 && !(aad[0] & 0x80)) {
    // The length must stay the same because ngtcp2 has already laid out the packet. As the change
    // comes before encryption, the packet still authenticates and the client gets as far as
    // parsing the frames.
    std::vector<uint8_t> p(plaintext, plaintext + len);
    if (FillHostile(*rw, p.data(), p.size())) {
      rw->packets--;
      rw->done++;
      return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, p.data(), len, nonce, noncelen, aad,
                                      aadlen);
    }
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, len, nonce, noncelen, aad, aadlen);
}

}  // namespace

// conns holds the connections in order of arrival, and cids maps the connection IDs to the same
// objects. A dead connection stays in both and is skipped.
struct HostileQuicServer::Impl {
  struct Conn {
    Impl* srv = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    // The TLS session stores the address of this field, so a Conn has to stay where it is once
    // Accept has set it up.
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote{};
    socklen_t rlen = 0;
    std::vector<std::string> cids;
    bool handshake_done = false;
    ngtcp2_tstamp handshake_at = 0;
    bool late_granted = false;
    bool opened_own = false;
    bool malformed_sent = false;
    int blocked_left = 0;
    bool dead = false;
    std::map<int64_t, size_t> own;  // server-opened stream -> bytes of it sent
    ~Conn() {
      // The connection goes first, as it still holds the TLS session as its native handle.
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
  };

  HostileQuicServer* pub = nullptr;
  HostileConfig cfg;
  int fd = -1, wake = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> grant{0};  // GrantStreams's, not yet given
  sockaddr_storage local{};
  socklen_t llen = 0;
  std::shared_ptr<transport::quic::ServerTLS> tls;
  std::vector<std::shared_ptr<Conn>> conns;
  std::map<std::string, std::shared_ptr<Conn>> cids;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn;
  }

  static int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Without this entry, a packet sent to the new ID would not find its connection in Receive.
    c->srv->AddCID(c, std::string(reinterpret_cast<const char*>(cid->data), cidlen));
    return 0;
  }

  static int OnHandshake(ngtcp2_conn*, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    c->handshake_done = true;
    c->handshake_at = Now();
    c->blocked_left = c->srv->cfg.streams_blocked_packets;
    c->srv->pub->handshakes++;
    return 0;
  }

  static int OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    // Write also waits for this count to leave zero before it sends the malformed packet.
    if (!ngtcp2_conn_is_local_stream(conn, id)) c->srv->pub->client_streams++;
    return 0;
  }

  static int OnRecvStreamData(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, const uint8_t*,
                              size_t len, void* ud, void*) {
    auto* c = static_cast<Conn*>(ud);
    // Read and dropped; credit flows on unless the connection was given none.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    if (c->srv->cfg.connection_credit > 0) ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* c = static_cast<Conn*>(ud);
    if (ngtcp2_conn_is_local_stream(conn, id)) {
      // Write goes through own to send data, so a closed stream must leave it.
      c->own.erase(id);
      c->srv->pub->own_streams_closed++;
    }
    return 0;
  }

  // Finds the shared_ptr that belongs to c so that the map can share ownership. For a connection
  // not yet in conns nothing is registered, which is why Accept pushes it first.
  void AddCID(Conn* c, std::string cid) {
    for (auto& p : conns) {
      if (p.get() == c) {
        cids[cid] = p;
        c->cids.push_back(std::move(cid));
        return;
      }
    }
  }

  ngtcp2_callbacks Callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    // Packet protection otherwise uses the library's helpers; this is the one place where the
    // rewrite gets in.
    cb.encrypt = SealHook;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = OnNewCID;
    cb.handshake_completed = OnHandshake;
    cb.stream_open = OnStreamOpen;
    cb.recv_stream_data = OnRecvStreamData;
    cb.stream_close = OnStreamClose;
    return cb;
  }

  void Accept(const uint8_t* pkt, size_t len, const sockaddr_storage& from, socklen_t fromlen) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, len) != 0) return;
    auto c = std::make_shared<Conn>();
    c->srv = this;
    c->remote = from;
    c->rlen = fromlen;
    auto sess = tls->NewSession();
    if (!sess.ok()) return;
    c->tls = *sess;
    ngtcp2_cid scid;
    scid.datalen = kCIDLen;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    // With 0 the client can open streams but send no bytes on them, and OnRecvStreamData adds no
    // connection credit either.
    params.initial_max_data = cfg.connection_credit;
    params.initial_max_streams_bidi = cfg.initial_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    // The client compares this with the ID it first sent and fails the handshake if they differ.
    params.original_dcid = hd.dcid;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), llen},
                     {reinterpret_cast<sockaddr*>(&c->remote), c->rlen},
                     nullptr};
    auto cb = Callbacks();
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                               &params, nullptr, c.get()) != 0) {
      return;
    }
    // The TLS callbacks reach the connection through ref, so the links are made before Receive
    // feeds in the first packet.
    c->ref = {GetConn, c.get()};
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    conns.push_back(c);
    // The client keeps using the ID it made up until it learns the server's, so both must lead to
    // this connection.
    AddCID(c.get(), std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen));
    AddCID(c.get(), std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  }

  void Receive(const uint8_t* pkt, size_t len, const sockaddr_storage& from, socklen_t fromlen) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt, len, kCIDLen) != 0) return;
    std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = cids.find(dcid);
    if (it == cids.end()) {
      Accept(pkt, len, from, fromlen);
      // Accept returns no result; the ID being in cids now is the sign that it worked. The same
      // packet then goes on to the new connection below.
      it = cids.find(dcid);
      if (it == cids.end()) return;
    }
    Conn& c = *it->second;
    if (c.dead) return;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), llen},
                     {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromlen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, pkt, len, Now());
    if (rv != 0) {
      // Draining means that the client closed the connection. A transport code is recorded to show
      // how it judged what it was sent; an application close leaves client_close_code as it was.
      if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(c.conn, &cc);
        if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
          pub->client_close_code = static_cast<int64_t>(cc.error_code);
        }
      }
      // Any read error ends the connection without a closing packet, since dead connections are
      // skipped from here on.
      c.dead = true;
    }
  }

  void Send(Conn& c, const uint8_t* b, size_t n) {
    ::sendto(fd, b, n, 0, reinterpret_cast<sockaddr*>(&c.remote), c.rlen);
  }

  // Everything ngtcp2 has to send for c, the hostile extras first.
  void Write(Conn& c) {
    if (c.dead) return;
    const ngtcp2_tstamp ts = Now();
    if (c.handshake_done) {
      if (cfg.late_streams > 0 && !c.late_granted &&
          ts >= c.handshake_at + static_cast<ngtcp2_tstamp>(
                                     std::chrono::nanoseconds(cfg.late_after).count())) {
        c.late_granted = true;
        ngtcp2_conn_extend_max_streams_bidi(c.conn, cfg.late_streams);
      }
      // exchange takes the whole grant, so with several connections the first one written after
      // its handshake gets all of it.
      if (const uint64_t n = grant.exchange(0)) ngtcp2_conn_extend_max_streams_bidi(c.conn, n);
      if (!c.opened_own) {
        c.opened_own = true;
        for (int i = 0; i < cfg.open_bidi_to_client; i++) {
          int64_t id;
          // The client's own stream limit can stop this early. opened_own is already set, so the
          // remainder is not tried again, and the counter holds only streams really opened.
          if (ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) != 0) break;
          c.own[id] = 0;
          pub->own_streams_opened++;
        }
        for (int i = 0; i < cfg.open_uni_to_client; i++) {
          int64_t id;
          if (ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr) != 0) break;
          c.own[id] = 0;
          pub->own_streams_opened++;
        }
      }
    }
    uint8_t buf[kMaxPkt];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (auto& [id, sent] : c.own) {
      const std::string& d = OwnStreamData();
      while (sent < d.size()) {
        ngtcp2_vec v{reinterpret_cast<uint8_t*>(const_cast<char*>(d.data())) + sent,
                     d.size() - sent};
        ngtcp2_ssize nd = -1;
        // n is the packet's length and nd the stream bytes it took. The flags are 0, so no FIN is
        // sent and the stream stays open after its 4096 bytes.
        auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &nd, 0, id,
                                           &v, 1, ts);
        // When nothing more can be sent now, sent keeps the position for the next Write.
        if (n < 0 || n == 0) break;
        if (nd > 0) sent += static_cast<size_t>(nd);
        Send(c, buf, static_cast<size_t>(n));
      }
    }
    Rewrite rw;
    // The STREAMS_BLOCKED packets come first; the malformed one waits until that budget is used up
    // and a client stream has been seen.
    if (c.handshake_done && c.blocked_left > 0) {
      rw.streams_blocked = true;
      rw.packets = c.blocked_left;
    } else if (cfg.malformed != Malformed::kNone && !c.malformed_sent &&
               pub->client_streams.load() > 0) {
      rw.kind = cfg.malformed;
      rw.packets = 1;
    }
    if (rw.packets > 0) {
      // A frame of our own in each packet the rewrite will take: NEW_TOKEN, whose content no
      // one will see.
      static const uint8_t token[512] = {1};
      // ngtcp2 builds a packet only when it has something to send. At most 64 frames are queued
      // per call, so a budget of 100 needs more than one Write.
      for (int i = 0; i < std::min(rw.packets, 64); i++) {
        ngtcp2_conn_submit_new_token(c.conn, token, sizeof token);
      }
    }
    // A rewrite also overwrites whatever else ngtcp2 put in the packet, such as an ACK, so keep
    // the rewritten packets few when other frames matter.
    tRewrite = rw.packets > 0 ? &rw : nullptr;
    for (;;) {
      auto n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, buf, sizeof buf, ts);
      if (n <= 0) {
        if (n < 0) c.dead = true;
        break;
      }
      Send(c, buf, static_cast<size_t>(n));
    }
    // rw is a local, so the pointer must not outlive this call.
    tRewrite = nullptr;
    pub->hostile_packets_sent += rw.done;
    if (rw.streams_blocked) c.blocked_left -= rw.done;
    if (rw.kind != Malformed::kNone && rw.done > 0) c.malformed_sent = true;
  }

  void Loop() {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      ngtcp2_tstamp exp = UINT64_MAX;
      for (auto& c : conns) {
        if (!c->dead) exp = std::min(exp, ngtcp2_conn_get_expiry(c->conn));
      }
      // The late grant and the rewrites are looked at every few milliseconds at most.
      const ngtcp2_tstamp now = Now();
      // The + 1 rounds up so that poll does not wake just before the expiry: 3.4 ms away gives 4,
      // already due gives 0, and 50 ms away is cut to 10.
      int timeout = exp == UINT64_MAX ? 10
                                      : static_cast<int>(std::min<ngtcp2_tstamp>(
                                            exp > now ? (exp - now) / 1000000 + 1 : 0, 10));
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(p, 2, timeout);
      if (stop) break;
      if (p[1].revents & POLLIN) {
        // Reading resets the eventfd; left set, it would make every later poll return at once.
        uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        Receive(buf.data(), static_cast<size_t>(n), from, fl);
      }
      for (auto& c : conns) {
        if (c->dead) continue;
        // Handled before Write, so that what the timer calls for, such as a retransmission, goes
        // out in the same round.
        if (Now() >= ngtcp2_conn_get_expiry(c->conn) &&
            ngtcp2_conn_handle_expiry(c->conn, Now()) != 0) {
          c->dead = true;
          continue;
        }
        Write(*c);
      }
    }
    // Going away, it says so (as a server shutting down does), so the client's next dial
    // makes a new connection to whatever answers at the address then.
    for (auto& c : conns) {
      if (c->dead) continue;
      uint8_t buf[kMaxPkt];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
      auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &cc,
                                                  Now());
      if (n > 0) Send(*c, buf, static_cast<size_t>(n));
    }
  }
};

Result<std::unique_ptr<HostileQuicServer>> HostileQuicServer::Listen(const std::string& address,
                                                                     HostileConfig cfg) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  std::unique_ptr<HostileQuicServer> s(new HostileQuicServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  // This pointer and the loop's reference to im stay valid when s is returned, because moving a
  // unique_ptr does not move the object.
  im.pub = s.get();
  im.cfg = std::move(cfg);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  if (::inet_pton(AF_INET, hp->first.c_str(), &a.sin_addr) != 1) {
    return Errorf("hostile quic: {} is not an IPv4 address", hp->first);
  }
  im.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (im.fd < 0 || ::bind(im.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Error::FromErrno("hostile quic: listen", errno);
  }
  im.llen = sizeof im.local;
  ::getsockname(im.fd, reinterpret_cast<sockaddr*>(&im.local), &im.llen);
  auto* bound = reinterpret_cast<sockaddr_in*>(&im.local);
  // Port 0 in the address lets the system choose, so the port reported is the one getsockname
  // gave.
  s->address_ = hp->first + ":" + std::to_string(ntohs(bound->sin_port));
  im.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  transport::quic::ServerTLSConfig tc;
  tc.certificate = im.cfg.certificate;
  tc.accept_early_data = false;
  auto t = transport::quic::ServerTLS::New(tc);
  if (!t.ok()) return t.error();
  im.tls = *t;
  s->loop_ = std::thread([&im] { im.Loop(); });
  return s;
}

void HostileQuicServer::GrantStreams(uint64_t n) {
  // Added, not stored, so grants made before the loop takes them sum up: 3 and then 2 give 5. The
  // eventfd write ends the poll early.
  impl_->grant += n;
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

HostileQuicServer::~HostileQuicServer() {
  if (impl_) {
    impl_->stop = true;
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
  }
  // The loop sends its closing packets after it sees stop, so it has to finish before impl_ goes
  // and closes the socket. If Listen failed early there is no thread to join.
  if (loop_.joinable()) loop_.join();
}

}  // namespace nv::testing
