#include "client/transport/quic_conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "client/transport/quic_conn_util.h"
#include "client/transport/quic_udp.h"
#include "common/gofmt.h"

// The connection's life: set-up, ngtcp2's callbacks, packets read, end. Sending is in
// quic_send.cpp, streams in quic_stream.cpp, buffers in quic_buffers.cpp.

namespace nv::transport::quic {

using detail::StoppedByPeer;
using detail::WaitUntil;

namespace {
constexpr size_t kCIDLen = 18;

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}
}  // namespace

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

int PollUntil(pollfd* fds, nfds_t nfds, ngtcp2_tstamp expiry) {
  if (expiry == UINT64_MAX) return ::ppoll(fds, nfds, nullptr, nullptr);
  const ngtcp2_tstamp now = Now();
  const uint64_t wait = expiry > now ? std::min<uint64_t>(expiry - now, 60ull * NGTCP2_SECONDS) : 0;
  timespec t{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
  return ::ppoll(fds, nfds, &t, nullptr);
}

Error LibError(const char* op, int rv) { return Errorf("{}: {}", op, ngtcp2_strerror(rv)); }

Error NoStreamCredit() {
  return Error::New("quic: no stream credit from the server in time", ErrKind::kTimeout);
}

QConn::QConn(bool server, ConnHooks hooks)
    : server_(server), hooks_(std::move(hooks)), pktbuf_(std::make_unique_for_overwrite<uint8_t[]>(kBurstBytes + kMaxPathPkt)) {}

QConn::~QConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}



QConn* QConn::FromSession(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<QConn*>(ref->user_data) : nullptr;
}

ngtcp2_conn* QConn::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QConn*>(ref->user_data)->conn_;
}

ngtcp2_callbacks QConn::Callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = OnNewCID;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_local_streams_bidi = OnExtendStreams;
  cb.extend_max_stream_data = OnExtendStreamData;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_new_token = OnNewToken;
  cb.early_data_rejected = OnEarlyRejected;
  cb.recv_stateless_reset = OnStatelessReset;
  return cb;
}

// Settings both ends share (the transport parameters below are what the peer hears of them).
static void FillSettings(ngtcp2_settings& s) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.cc_algo = kCongestionControl;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = 0;  // QStream::TuneWindowLocked sizes stream windows
  // Path MTU discovery raises the packet size from kMaxPkt where the path takes larger ones.
  s.max_tx_udp_payload_size = kMaxPathPkt;
}

static void FillParams(ngtcp2_transport_params& p, uint64_t max_streams_bidi = 100) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = max_streams_bidi;  // the peer may open this many streams at once
  p.initial_max_streams_uni = 100;  // accepted and ignored, as QUIC stacks do by default
  p.max_idle_timeout = 90ull * NGTCP2_SECONDS;
  p.active_connection_id_limit = 7;
}

Error QConn::InitClient(const ngtcp2_path& path, gnutls_session_t session,
                        const std::string& token, const std::string& early_params,
                        Duration handshake_timeout) {
  tls_ = session;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCIDLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  FillSettings(settings);
  settings.handshake_timeout = static_cast<ngtcp2_duration>(handshake_timeout.count());
  if (!token.empty()) {
    settings.token.base = reinterpret_cast<uint8_t*>(const_cast<char*>(token.data()));
    settings.token.len = token.size();
  }
  ngtcp2_transport_params params;
  FillParams(params);
  auto cb = Callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return LibError("quic: new connection", rv);
  ngtcp2_conn_set_keep_alive_timeout(conn_, 30ull * NGTCP2_SECONDS);
  ref_ = {GetConn, this};
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (!early_params.empty()) {
    ngtcp2_transport_params ep;
    if (ngtcp2_decode_transport_params(&ep, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                       reinterpret_cast<const uint8_t*>(early_params.data()),
                                       early_params.size()) == 0) {
      ngtcp2_conn_set_early_remote_transport_params(conn_, &ep);
      // Streams may be opened at once; their first bytes go out as 0-RTT.
      early_attempted_ = true;
      ready_ = true;
    }
  }
  return Error();
}

Error QConn::InitServer(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd,
                        gnutls_session_t session, bool token_ok) {
  tls_ = session;
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  FillSettings(settings);
  if (token_ok) settings.token = hd.token;
  ngtcp2_transport_params params;
  FillParams(params, hooks_.max_streams_bidi);
  params.original_dcid = hd.dcid;
  if (hooks_.reset_token) {
    hooks_.reset_token(scid, params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
  }
  auto cb = Callbacks();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return LibError("quic: new server connection", rv);
  ref_ = {GetConn, this};
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (hooks_.on_new_cid) hooks_.on_new_cid(scid);
  return Error();
}

QStream* QConn::FindLocked(int64_t id) {
  // A plain pointer: no reference count traffic on a cache line the stream's reader shares.
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int QConn::OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* self = static_cast<QConn*>(ud);
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  if (self->hooks_.reset_token) {
    self->hooks_.reset_token(*cid, token);
  } else {
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  if (self->hooks_.on_new_cid) self->hooks_.on_new_cid(*cid);
  return 0;
}

int QConn::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off,
                            const uint8_t* d, size_t len, void* ud, void*) {
  auto* self = static_cast<QConn*>(ud);
  auto s = self->FindLocked(id);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_EARLY) && self->hooks_.on_early_data && len > 0) {
    self->hooks_.on_early_data(len);
  }
  bool taken = false;
  if (s) {
    s->answered_ = true;
    self->HoldReadLocked(s);
    if (!s->read_closed_) {
      s->AppendLocked(d, len, s->granted_ > off + len ? s->granted_ - (off + len) : 0);
      taken = true;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->remote_fin_ = true;
  }
  // The connection's credit comes back at once: what a stream holds counts against its own
  // window only (see kStreamWindow).
  ngtcp2_conn_extend_max_offset(self->conn_, len);
  // Nobody reads it any more: the stream's window too.
  if (!taken) {
    ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
    if (s) {
      s->consumed_ += len;
      s->granted_ += len;
    }
  }
  if (s) s->WakeReaderLocked();
  return 0;
}

int QConn::OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
  auto* self = static_cast<QConn*>(ud);
  auto s = self->FindLocked(id);
  if (!s) return 0;
  s->acked_ = std::max(s->acked_, off + len);
  while (!s->chunks_.empty() && s->chunk_base_ + s->chunks_.front().size() <= s->acked_) {
    s->chunk_base_ += s->chunks_.front().size();
    self->GiveBackWriteChunk(std::move(s->chunks_.front()));
    s->chunks_.pop_front();
    s->chunks_dropped_++;
  }
  // Waiters: a writer wanting kWriteMinRoom free, WaitAcked wanting everything acknowledged.
  s->acked_seen_.store(s->acked_);
  const uint64_t unacked = s->end_ - s->acked_;
  if (unacked == 0) self->Signal();
  const size_t limit = s->SendLimit();
  if (unacked == 0 || limit - std::min<uint64_t>(unacked, limit) >= std::min(kWriteMinRoom, limit / 4)) {
    s->WakeWriterLocked();
  }
  return 0;
}

int QConn::OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  auto* self = static_cast<QConn*>(ud);
  if (!self->server_) {
    // A client answers no stream of the server's: a bidirectional one is refused outright. A
    // unidirectional one asks for no answer: its bytes are dropped and their credit given back
    // as they come (an HTTP/3 peer would end the connection if its control streams were
    // stopped), and the server may keep no more than 100 of them open.
    if (ngtcp2_is_bidi_stream(id)) self->refuse_.push_back(id);
    return 0;
  }
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<QStream>(self->shared_from_this(), id);
  s->credit_end_ = ngtcp2_conn_get_max_stream_data_left(self->conn_, id);
  self->streams_[id] = s;
  if (self->hooks_.on_stream && !self->hooks_.on_stream(s)) {
    // Nobody can take it: ended at once rather than left to hang.
    self->streams_.erase(id);
    self->refuse_.push_back(id);
  }
  return 0;
}

void QConn::RefuseLocked() {
  for (int64_t id : refuse_) {
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
    refused_++;
  }
  refuse_.clear();
}

int QConn::OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  auto* self = static_cast<QConn*>(ud);
  // ngtcp2 grants no new stream by itself: a server lets the client open one for each of the
  // client's streams that ends, so it always has the same number of streams open at most.
  if (self->server_ && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  auto it = self->streams_.find(id);
  if (it != self->streams_.end()) {
    it->second->gone_ = true;
    it->second->EndReadLocked(it->second->err_);
    // A stream ends while its sending side is still open only when the peer stopped it (our
    // FIN comes from Close, which ended the writes first).
    it->second->EndWriteLocked(it->second->err_ ? it->second->err_ : StoppedByPeer());
    self->streams_.erase(it);
  }
  self->Signal();
  return 0;
}

int QConn::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* self = static_cast<QConn*>(ud);
  if (auto s = self->FindLocked(id)) {
    s->answered_ = true;
    self->LetGoReadLocked();
    {
      std::lock_guard<std::mutex> rl(s->rmu_);
      s->reset_ = true;
    }
    s->WakeReader(true);
  }
  self->Signal();
  return 0;
}

int QConn::OnExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
  static_cast<QConn*>(ud)->Signal();
  return 0;
}

int QConn::OnExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* ud, void*) {
  auto* self = static_cast<QConn*>(ud);
  if (auto s = self->FindLocked(id)) {
    s->credit_end_.store(max);
    s->WakeWriterLocked();
  }
  self->Signal();
  return 0;
}

int QConn::OnHandshakeCompleted(ngtcp2_conn* conn, void* ud) {
  auto* self = static_cast<QConn*>(ud);
  if (!self->server_ && self->early_attempted_ &&
      !(gnutls_session_get_flags(self->tls_) & GNUTLS_SFLAGS_EARLY_DATA)) {
    // GnuTLS tells only now that the server refused 0-RTT; ngtcp2 then drops the early
    // streams, which the loop opens again on the 1-RTT connection.
    if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->ready_ = true;
  self->ReleaseReadyWaitersLocked();
  if (self->hooks_.on_handshake) self->hooks_.on_handshake(conn);
  self->Signal();
  return 0;
}

int QConn::OnEarlyRejected(ngtcp2_conn*, void* ud) {
  auto* self = static_cast<QConn*>(ud);
  self->early_rejected_ = true;
  self->reopen_pending_ = true;
  return 0;
}

int QConn::OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  static_cast<QConn*>(ud)->reset_by_peer_ = true;
  return 0;
}

int QConn::OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  auto* self = static_cast<QConn*>(ud);
  if (self->hooks_.on_token) {
    self->hooks_.on_token(std::string(reinterpret_cast<const char*>(token->base), token->len));
  }
  return 0;
}

void QConn::ReopenRejectedLocked() {
  reopen_pending_ = false;
  std::map<int64_t, std::shared_ptr<QStream>> old;
  old.swap(streams_);
  for (auto& [id, s] : old) {
    int64_t nid;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &nid, nullptr);
    if (rv != 0) {
      s->gone_ = true;
      s->err_ = LibError("quic: reopen stream after 0-RTT rejection", rv);
      s->EndReadLocked(s->err_);
      s->EndWriteLocked(s->err_);
      continue;
    }
    // Nothing sent in 0-RTT counts: everything goes again from the start.
    s->id_ = nid;
    s->sent_ = s->chunk_base_;
    s->fin_sent_ = false;
    s->credit_end_.store(s->sent_ + ngtcp2_conn_get_max_stream_data_left(conn_, nid));
    s->WakeWriterLocked();
    streams_[nid] = s;
  }
  cv_.notify_all();
}

void QConn::FailLocked(const Error& why) {
  if (dead_) return;
  dead_ = true;
  dead_err_ = why;
  for (auto& [id, s] : streams_) {
    s->gone_ = true;
    s->lost_ = true;
    if (!s->err_) s->err_ = why;
    s->EndReadLocked(s->err_);
    s->EndWriteLocked(s->err_);
  }
  streams_.clear();  // streams hold the connection; this breaks the cycle
  ReleaseReadyWaitersLocked();
  ServeOpenWaitersLocked();
  cv_.notify_all();
}

void QConn::ReleaseReadyWaitersLocked() {
  for (auto& w : ready_waiters_) deferred_.push_back(std::move(w));
  ready_waiters_.clear();
}

void QConn::Kill(const Error& why) {
  {
    std::lock_guard<std::mutex> l(mu_);
    FailLocked(why);
  }
  RunDeferred();
}

bool QConn::Unresponsive() {
  std::lock_guard<std::mutex> l(mu_);
  return unresponsive_;
}

ngtcp2_tstamp QConn::NoAnswerDeadlineLocked() {
  if (server_ || awaiting_since_ == 0 || unresponsive_ || dead_) return UINT64_MAX;
  const auto floor = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kNoAnswerMin).count());
  return awaiting_since_ + std::max(floor, kNoAnswerPTOs * ngtcp2_conn_get_pto(conn_));
}

void QConn::NoAnswerLocked() {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(Now() - awaiting_since_));
  unresponsive_ = true;
  awaiting_since_ = 0;
  // Not a timeout of the server's: the path or the connection is gone, and the dial is carried
  // on another connection.
  const Error why = Errorf("quic: nothing from the server on this connection for {}",
                           FormatDuration(waited));
  for (auto& [id, s] : streams_) {
    if (!s->has_data_ || s->answered_ || s->gone_) continue;
    s->lost_ = true;
    if (!s->err_) s->err_ = why;
    s->EndReadLocked(s->err_);
    s->EndWriteLocked(s->err_);
  }
  Signal();
}

bool QConn::Alive() {
  std::lock_guard<std::mutex> l(mu_);
  return !dead_;
}

bool QConn::WaitDead(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  return WaitUntil(cv_, l, deadline, [&] { return dead_; });
}

size_t QConn::StreamCount() {
  std::lock_guard<std::mutex> l(mu_);
  return streams_.size();
}

size_t QConn::ClosingStreams() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(),
                                           [](auto& e) { return e.second->fin_queued_; }));
}

size_t QConn::RefusedStreams() {
  std::lock_guard<std::mutex> l(mu_);
  return refused_;
}

bool QConn::HasStreamData() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, s] : streams_) {
    s->TakeStagedLocked();
    if (s->sent_ < s->end_ || (s->fin_queued_ && !s->fin_sent_)) return true;
  }
  return false;
}

Error QConn::DeadReason() {
  std::lock_guard<std::mutex> l(mu_);
  return dead_err_;
}

bool QConn::EarlyDataAttempted() {
  std::lock_guard<std::mutex> l(mu_);
  return early_attempted_;
}

bool QConn::EarlyDataAccepted() {
  std::lock_guard<std::mutex> l(mu_);
  return early_attempted_ && !early_rejected_ && ready_;
}

void QConn::NotifyAndUnlock(std::unique_lock<std::mutex>& l) {
  const bool notify = notify_;
  notify_ = false;
  std::vector<std::shared_ptr<QStream>> readers;
  readers.swap(rwake_);
  for (auto& s : readers) s->rwake_queued_ = false;
  std::vector<std::function<void()>> deferred;
  deferred.swap(deferred_);
  l.unlock();
  // After the unlock, so that the woken do not at once block on the lock the loop still holds.
  if (notify) cv_.notify_all();
  for (auto& s : readers) s->WakeReader(false);
  for (auto& f : deferred) f();
}

void QConn::RunDeferred() {
  std::vector<std::function<void()>> deferred;
  {
    std::lock_guard<std::mutex> l(mu_);
    deferred.swap(deferred_);
  }
  for (auto& f : deferred) f();
}

void QConn::OnDatagram(const ngtcp2_path& path, std::span<const uint8_t> pkt) {
  const std::span<const uint8_t> one[] = {pkt};
  OnDatagrams(path, one);
}

void QConn::OnDatagrams(const ngtcp2_path& path, std::span<const std::span<const uint8_t>> pkts) {
  std::unique_lock<std::mutex> l(mu_);
  const ngtcp2_tstamp ts = Now();
  for (auto pkt : pkts) {
    if (dead_ || !ReadLocked(path, pkt, ts)) break;
    awaiting_since_ = 0;  // the server is there
    if (reopen_pending_) ReopenRejectedLocked();
    if (!refuse_.empty()) RefuseLocked();
  }
  LetGoReadLocked();
  // Credit (MAX_STREAMS, or the handshake's transport parameters) comes in packets.
  if (!open_waiters_.empty()) ServeOpenWaitersLocked();
  NotifyAndUnlock(l);
}

bool QConn::ReadLocked(const ngtcp2_path& path, std::span<const uint8_t> pkt,
                       ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING && reset_by_peer_) {
      FailLocked(Error::New("quic: connection reset by the server (it no longer knows it)",
                            ErrKind::kClosed));
    } else if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      const bool transport = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
      if (transport && cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= 0x1ff) {
        // A TLS alert from the peer (the crypto error range carries it in the low byte).
        FailLocked(Errorf("quic: handshake failed: TLS alert {} from peer",
                          cc.error_code - NGTCP2_CRYPTO_ERROR));
      } else if (cc.error_code == 0) {
        FailLocked(Error::New("quic: connection closed by peer", ErrKind::kClosed));
      } else {
        FailLocked(Error::New(fmt::format("quic: connection closed by peer (code {:#x})",
                                          cc.error_code),
                              ErrKind::kClosed));
      }
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      FailLocked(Errorf("quic: handshake failed: TLS alert {}", ngtcp2_conn_get_tls_alert(conn_)));
    } else {
      // The peer broke the protocol (or a packet could not be taken): the peer hears why in a
      // CONNECTION_CLOSE, sent by the next Flush, rather than finding out at its idle timeout.
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_pkt_.resize(kMaxPathPkt);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi,
                                                  reinterpret_cast<uint8_t*>(close_pkt_.data()),
                                                  close_pkt_.size(), &cc, Now());
      close_pkt_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      closed_sent_ = true;
      switch (rv) {
        case NGTCP2_ERR_PROTO:
        case NGTCP2_ERR_FRAME_ENCODING:
        case NGTCP2_ERR_STREAM_STATE:
        case NGTCP2_ERR_STREAM_LIMIT:
        case NGTCP2_ERR_FLOW_CONTROL:
        case NGTCP2_ERR_FINAL_SIZE:
        case NGTCP2_ERR_TRANSPORT_PARAM:
          FailLocked(LibError("quic: protocol error from peer", rv));
          break;
        default:
          FailLocked(LibError("quic: read packet", rv));
      }
    }
    return false;
  }
  return true;
}

bool QConn::NotifyReady(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(mu_);
  if (ready_ || dead_) return false;
  ready_waiters_.push_back(std::move(ready));
  return true;
}

Error QConn::WaitReady(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  if (!WaitUntil(cv_, l, deadline, [&] { return ready_ || dead_; })) {
    return Error::New("quic: handshake did not finish in time", ErrKind::kTimeout);
  }
  return dead_ ? dead_err_ : Error();
}

}  // namespace nv::transport::quic
