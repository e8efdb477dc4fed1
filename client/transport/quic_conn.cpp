#include "client/transport/quic_conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/transport/quic_udp.h"

namespace nv::transport::quic {

namespace {
constexpr size_t kCIDLen = 18;

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Receive blocks: the first of a batch is sized to what came (a quiet stream keeps little),
// the rest hold kReadBlock (under malloc's mmap threshold, so no page faults per block). A
// connection keeps at most kPoolReadBlocks emptied blocks (4 MiB) for the next batches.
constexpr size_t kFirstReadBlock = 4 << 10;
constexpr size_t kReadBlock = 64 << 10;
constexpr size_t kPoolReadBlocks = 64;
// Acknowledged send chunks a connection keeps for reuse, each no larger than
// kPoolWriteChunkBytes (a large write's chunk would hold its size in every small write that
// reused it).
constexpr size_t kPoolWriteChunks = 16;
constexpr size_t kPoolWriteChunkBytes = 64 << 10;
// Send chunks offered to one packet write.
constexpr size_t kWriteVecs = 8;
// What one stream sends before the next stream with data has its turn.
constexpr size_t kStreamTurnBytes = 16 << 10;

Error StoppedByPeer() { return Error::New("quic: stream stopped by peer"); }

bool PastDeadline(Time d) { return d != kNoDeadline && Clock_t::now() >= d; }

template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, Time d, Pred p) {
  while (!p()) {
    if (d == kNoDeadline) {
      cv.wait(l);
    } else if (cv.wait_until(l, d) == std::cv_status::timeout && !p()) {
      return false;
    }
  }
  return true;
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

QConn::QConn(bool server, ConnHooks hooks)
    : server_(server), hooks_(std::move(hooks)), pktbuf_(kBurstBytes + kMaxPathPkt) {}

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
  return cb;
}

// Settings both ends share (the transport parameters below are what the peer hears of them).
static void FillSettings(ngtcp2_settings& s) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.cc_algo = kCongestionControl;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kMaxStreamWindow;
  // Path MTU discovery raises the packet size from kMaxPkt where the path takes larger ones.
  s.max_tx_udp_payload_size = kMaxPathPkt;
}

static void FillParams(ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = 100;  // the peer may open up to 100 streams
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
  FillParams(params);
  params.original_dcid = hd.dcid;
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
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (self->hooks_.on_new_cid) self->hooks_.on_new_cid(*cid);
  return 0;
}

int QConn::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d,
                            size_t len, void* ud, void*) {
  auto* self = static_cast<QConn*>(ud);
  auto s = self->FindLocked(id);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_EARLY) && self->hooks_.on_early_data && len > 0) {
    self->hooks_.on_early_data(len);
  }
  bool taken = false;
  if (s) {
    self->HoldReadLocked(s);
    if (!s->read_closed_) {
      s->AppendLocked(d, len);
      taken = true;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->remote_fin_ = true;
  }
  // The connection's credit comes back at once: what a stream holds counts against its own
  // window only (see kStreamWindow).
  ngtcp2_conn_extend_max_offset(self->conn_, len);
  // Nobody reads it any more: the stream's window too.
  if (!taken) ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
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
    self->LetGoReadLocked();
    {
      std::lock_guard<std::mutex> rl(s->rmu_);
      s->reset_ = true;
    }
    s->rcv_.notify_all();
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
    if (!s->err_) s->err_ = why;
    s->EndReadLocked(s->err_);
    s->EndWriteLocked(s->err_);
  }
  streams_.clear();  // streams hold the connection; this breaks the cycle
  cv_.notify_all();
}

void QConn::Kill(const Error& why) {
  std::lock_guard<std::mutex> l(mu_);
  FailLocked(why);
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
  l.unlock();
  // After the unlock, so that the woken do not at once block on the lock the loop still holds.
  if (notify) cv_.notify_all();
  for (auto& s : readers) s->rcv_.notify_all();
}

void QConn::ReturnCreditLocked() {
  for (auto& [id, s] : streams_) {
    const uint64_t n = s->credit_.exchange(0);
    if (n == 0) continue;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  }
}

std::string QConn::TakePooled(std::vector<std::string>& pool) {
  std::lock_guard<std::mutex> l(poolmu_);
  if (pool.empty()) return {};
  std::string b = std::move(pool.back());
  pool.pop_back();
  return b;
}

std::string QConn::TakeReadBlock() { return TakePooled(rpool_); }

void QConn::GiveBackReadBlocks(std::vector<std::string>& blocks) {
  {
    std::lock_guard<std::mutex> l(poolmu_);
    for (auto& b : blocks) {
      if (rpool_.size() == kPoolReadBlocks) break;
      b.clear();
      rpool_.push_back(std::move(b));
    }
  }
  blocks.clear();  // the rest go back to malloc, with no lock held
}

std::string QConn::TakeWriteChunk() { return TakePooled(wpool_); }

void QConn::GiveBackWriteChunk(std::string&& c) {
  if (c.capacity() > kPoolWriteChunkBytes) return;
  std::lock_guard<std::mutex> l(poolmu_);
  if (wpool_.size() < kPoolWriteChunks) wpool_.push_back(std::move(c));
}

void QConn::HoldReadLocked(QStream* s) {
  if (rheld_ == s) return;
  LetGoReadLocked();
  rheld_lock_ = std::unique_lock<std::mutex>(s->rmu_);
  rheld_ = s;
}

void QConn::LetGoReadLocked() {
  if (!rheld_) return;
  rheld_lock_.unlock();
  rheld_ = nullptr;
}

void QStream::EndReadLocked(const Error& why) {
  conn_->LetGoReadLocked();
  {
    std::lock_guard<std::mutex> rl(rmu_);
    read_ended_ = true;
    if (!read_err_) read_err_ = why;
  }
  rcv_.notify_all();
}

void QStream::AppendLocked(const uint8_t* d, size_t len) {
  while (len > 0) {
    if (rbuf_.empty() || rbuf_.back().size() == rbuf_.back().capacity()) {
      std::string b = conn_->TakeReadBlock();
      b.reserve(rbuf_.empty() ? std::clamp(len, kFirstReadBlock, kReadBlock) : kReadBlock);
      rbuf_.push_back(std::move(b));
    }
    std::string& b = rbuf_.back();
    const size_t n = std::min(len, b.capacity() - b.size());
    b.append(reinterpret_cast<const char*>(d), n);
    d += n;
    len -= n;
  }
}

void QStream::WakeReaderLocked() {
  if (rwake_queued_) return;
  auto it = conn_->streams_.find(id_);
  if (it == conn_->streams_.end()) return;
  rwake_queued_ = true;
  conn_->rwake_.push_back(it->second);
}

void QStream::TakeStagedLocked() {
  if (!has_staged_.exchange(false)) return;
  // The two lists trade places, so each keeps its storage: no allocation per batch.
  {
    std::lock_guard<std::mutex> wl(wmu_);
    taking_.swap(staged_);
  }
  for (auto& c : taking_) {
    end_ += c.size();
    chunks_.push_back(std::move(c));
  }
  taking_.clear();
}

size_t QStream::SendLimit() const {
  const uint64_t acked = acked_seen_.load();
  const uint64_t credit = credit_end_.load();
  const uint64_t ahead = credit > acked ? credit - acked : 0;
  return static_cast<size_t>(std::min<uint64_t>(kStreamSendBuffer, ahead + kSendBeyondCredit));
}

void QStream::WakeWriterLocked() {
  if (!wwaiting_.load()) return;
  // Taking wmu_ orders this after the writer's own look at its room, so the wake-up cannot
  // fall between its look and its wait.
  { std::lock_guard<std::mutex> wl(wmu_); }
  wcv_.notify_all();
}

void QStream::EndWriteLocked(const Error& why) {
  {
    std::lock_guard<std::mutex> wl(wmu_);
    if (!werr_) werr_ = why;
  }
  wcv_.notify_all();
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
    if (reopen_pending_) ReopenRejectedLocked();
    if (!refuse_.empty()) RefuseLocked();
  }
  LetGoReadLocked();
  NotifyAndUnlock(l);
}

bool QConn::ReadLocked(const ngtcp2_path& path, std::span<const uint8_t> pkt,
                       ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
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

void QConn::WriteLocked(std::unique_lock<std::mutex>& l, const SendFn& send) {
  if (dead_ && closed_sent_) return;
  if (!dead_) ReturnCreditLocked();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Now();
  // Packets gather in pktbuf_ and leave as one burst: equal sizes, the last one possibly
  // shorter, so a packet longer than the first or a short one ends the burst.
  // The system call goes out with the lock released, so that stream readers and writers are
  // not held up by it (pktbuf_ belongs to the loop, which alone calls this).
  // The path's packet size now (path MTU discovery may have raised it). Each packet is written
  // with room for the largest one, which a discovery probe may be; bursts stay in kBurstBytes.
  const size_t pmax = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPathPkt);
  // Pacing, once the handshake is done: one send quantum per pass at most. Whatever way the
  // pass ends, ngtcp2 is told what went out, sets the time of the next transmission from its
  // pacing rate, and holds packets until then (Expiry reports that time). Before that the
  // rate rests on a guessed round trip of a third of a second, which would hold 0-RTT data
  // back until the handshake had made it 1-RTT; the handshake's flights are few and small.
  const bool pacing = ngtcp2_conn_get_handshake_completed(conn_);
  const size_t quantum =
      pacing ? std::max(ngtcp2_conn_get_send_quantum(conn_), pmax) : SIZE_MAX;
  size_t written = 0;
  struct PaceOnExit {
    ngtcp2_conn* c;
    ngtcp2_tstamp ts;
    bool on;
    ~PaceOnExit() {
      if (on) ngtcp2_conn_update_pkt_tx_time(c, ts);
    }
  } pace{conn_, ts, pacing};
  size_t off = 0, seg = 0;
  auto sendUnlocked = [&](size_t len, size_t sz) {
    l.unlock();
    send(ps.path, {pktbuf_.data(), len}, sz);
    l.lock();
  };
  auto flush = [&] {
    if (off > 0) sendUnlocked(off, seg);
    off = seg = 0;
  };
  auto add = [&](size_t n) {  // a packet of n bytes was written at pktbuf_ + off
    if (seg != 0 && n > seg) {
      sendUnlocked(off, seg);
      std::memmove(pktbuf_.data(), pktbuf_.data() + off, n);
      off = 0;
      seg = 0;
    }
    if (seg == 0) seg = n;
    off += n;
    written += n;
    if (n < seg || off + pmax > kBurstBytes || off / seg >= kBurstPackets) flush();
  };
  // Streams with something to say first, then acknowledgements and control frames.
  std::vector<std::shared_ptr<QStream>> pending;
  for (auto& [id, s] : streams_) {
    s->TakeStagedLocked();
    if (!s->gone_ && (s->sent_ < s->end_ || (s->fin_queued_ && !s->fin_sent_))) {
      pending.push_back(s);
    }
  }
  // Turns, round-robin: each stream sends up to kStreamTurnBytes and the next one goes on,
  // starting after the stream that sent last in the pass before.
  std::rotate(pending.begin(),
              std::find_if(pending.begin(), pending.end(),
                           [&](const std::shared_ptr<QStream>& p) { return p->id_ > last_sent_id_; }),
              pending.end());
  std::vector<char> done(pending.size(), 0);
  size_t left = pending.size();
  bool paced = false;
  while (left > 0 && !paced) {
    for (size_t k = 0; k < pending.size() && !paced; k++) {
      if (done[k]) continue;
      auto& s = pending[k];
      auto finished = [&] {
        done[k] = 1;
        left--;
      };
      const size_t turn_end = written + kStreamTurnBytes;
      for (;;) {
        if (dead_) return;  // ended by another thread while a burst went out
        if (written >= quantum) {
          paced = true;
          break;
        }
        if (written >= turn_end) break;
        if (s->gone_ || (s->sent_ >= s->end_ && (!s->fin_queued_ || s->fin_sent_))) {
          finished();
          break;
        }
        // Several chunks at once, so that packets stay full across the chunk boundaries.
        ngtcp2_vec v[kWriteVecs];
        size_t nv = 0, vlen = 0;
        // From the chunk the last write reached, unless that one is gone or lies past what is
        // unsent now (everything goes again after a 0-RTT rejection).
        size_t i = 0;
        uint64_t base = s->chunk_base_;
        if (s->send_chunk_ >= s->chunks_dropped_ && s->send_chunk_base_ <= s->sent_) {
          i = static_cast<size_t>(s->send_chunk_ - s->chunks_dropped_);
          base = s->send_chunk_base_;
        }
        while (i < s->chunks_.size() && base + s->chunks_[i].size() <= s->sent_) {
          base += s->chunks_[i++].size();
        }
        s->send_chunk_ = s->chunks_dropped_ + i;
        s->send_chunk_base_ = base;
        for (; i < s->chunks_.size() && nv < kWriteVecs; i++) {
          auto& c = s->chunks_[i];
          const size_t skip = s->sent_ > base ? static_cast<size_t>(s->sent_ - base) : 0;
          v[nv++] = {reinterpret_cast<uint8_t*>(c.data()) + skip, c.size() - skip};
          vlen += c.size() - skip;
          base += c.size();
        }
        const bool last = s->sent_ + vlen >= s->end_;
        uint32_t flags = (last && s->fin_queued_) ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
        ngtcp2_ssize ndata = -1;
        auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pktbuf_.data() + off,
                                           kMaxPathPkt, &ndata, flags, s->id_, nv ? v : nullptr,
                                           nv, ts);
        if (n < 0) {
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            finished();
            break;
          }
          if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The peer's STOP_SENDING shut our side: nothing more goes out, and nothing
            // written will be acknowledged, so a writer waiting for room must not wait on.
            s->fin_sent_ = true;
            s->sent_ = s->end_;
            s->EndWriteLocked(StoppedByPeer());
            finished();
            break;
          }
          flush();
          FailLocked(LibError("quic: write", static_cast<int>(n)));
          return;
        }
        if (ndata >= 0) {
          s->sent_ += static_cast<uint64_t>(ndata);
          if (flags && s->sent_ >= s->end_) s->fin_sent_ = true;
        }
        if (n == 0) {  // congestion window full
          flush();
          return;
        }
        add(static_cast<size_t>(n));
        last_sent_id_ = s->id_;
      }
    }
  }
  for (;;) {
    if (dead_) return;
    auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, pktbuf_.data() + off, kMaxPathPkt, ts);
    if (n < 0) {
      flush();
      FailLocked(LibError("quic: write", static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    add(static_cast<size_t>(n));
  }
  flush();
}

void QConn::Flush(const SendFn& send) {
  std::unique_lock<std::mutex> l(mu_);
  if (dead_) {
    if (!close_pkt_.empty()) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const std::string pkt = std::move(close_pkt_);
      close_pkt_.clear();
      send(ps.path, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}, pkt.size());
    }
    return;
  }
  WriteLocked(l, send);
  NotifyAndUnlock(l);
}

void QConn::HandleExpiry(const SendFn& send) {
  std::unique_lock<std::mutex> l(mu_);
  if (dead_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      FailLocked(Error::New("quic: idle timeout", ErrKind::kTimeout));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      FailLocked(Error::New("quic: handshake timeout", ErrKind::kTimeout));
    } else {
      FailLocked(LibError("quic: timer", rv));
    }
    return;
  }
  WriteLocked(l, send);
  NotifyAndUnlock(l);
}

ngtcp2_tstamp QConn::Expiry() {
  std::lock_guard<std::mutex> l(mu_);
  return dead_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_);
}

void QConn::Shutdown(const SendFn& send) {
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_sent_ && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pktbuf_.data(), kMaxPathPkt,
                                                &ccerr, Now());
    if (n > 0) send(ps.path, {pktbuf_.data(), static_cast<size_t>(n)}, static_cast<size_t>(n));
  }
  closed_sent_ = true;
  FailLocked(Error::New("quic: connection closed", ErrKind::kClosed));
}

Error QConn::WaitReady(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  if (!WaitUntil(cv_, l, deadline, [&] { return ready_ || dead_; })) {
    return Error::New("quic: handshake did not finish in time", ErrKind::kTimeout);
  }
  return dead_ ? dead_err_ : Error();
}

Result<std::shared_ptr<QStream>> QConn::OpenStream(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (dead_) return dead_err_;
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<QStream>(shared_from_this(), id);
      s->credit_end_ = ngtcp2_conn_get_max_stream_data_left(conn_, id);
      streams_[id] = s;
      return s;
    }
    // ngtcp2 reports spent stream credit as STREAM_ID_BLOCKED: the server grants more as our
    // streams end (MAX_STREAMS), which wakes this wait.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED && rv != NGTCP2_ERR_STREAM_LIMIT) {
      return LibError("quic: open stream", rv);
    }
    if (PastDeadline(deadline)) {
      return Error::New("quic: no stream credit from the server in time", ErrKind::kTimeout);
    }
    cv_.wait_until(l, deadline);
  }
}

// --- QStream ---------------------------------------------------------------------------------

net::IoResult QStream::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> g(rdmu_);
  if (read_closed_) return {0, ErrClosed};
  if (rdblk_ == rd_.size()) {
    std::unique_lock<std::mutex> l(rmu_);
    for (;;) {
      if (read_closed_) return {0, ErrClosed};
      if (!rbuf_.empty()) break;
      if (buf.empty()) return {0, Error()};
      if (remote_fin_) return {0, ErrEOF};
      if (reset_) return {0, Error::New("quic: stream reset by peer")};
      if (read_ended_) return {0, read_err_ ? read_err_ : ErrEOF};
      if (PastDeadline(rdl_)) return {0, ErrTimeout};
      if (rdl_ == kNoDeadline) {
        rcv_.wait(l);
      } else {
        rcv_.wait_until(l, rdl_);
      }
    }
    // Everything received so far becomes this reader's; the old batch's blocks go back to
    // the connection's pool once rmu_ is let go (the vectors trade places and keep storage).
    spent_.swap(rd_);
    rd_.swap(rbuf_);
    rdblk_ = rdoff_ = 0;
  }
  if (!spent_.empty()) conn_->GiveBackReadBlocks(spent_);
  size_t n = 0;
  while (n < buf.size() && rdblk_ < rd_.size()) {
    const std::string& b = rd_[rdblk_];
    const size_t k = std::min(buf.size() - n, b.size() - rdoff_);
    // memcpy, not copy_n: char to uint8_t is not a trivial copy to the compiler, which would
    // move the bytes one at a time.
    std::memcpy(buf.data() + n, b.data() + rdoff_, k);
    n += k;
    rdoff_ += k;
    if (rdoff_ == b.size()) {
      rdblk_++;
      rdoff_ = 0;
    }
  }
  credit_.fetch_add(n);
  // The loop hands the credit back and sends it with its next packets anyway; a wake-up is
  // owed only once enough has been read that a sender may be waiting for it.
  if (conn_->read_since_wake_.fetch_add(n) + n >= kReadWakeBytes) {
    conn_->read_since_wake_ = 0;
    conn_->hooks_.wake();
  }
  return {n, Error()};
}

net::IoResult QStream::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t k;
    std::string chunk;
    {
      std::unique_lock<std::mutex> l(wmu_);
      for (;;) {
        if (wclosed_) return {done, ErrClosed};
        if (werr_) return {done, werr_};
        // A blocked writer goes on once a good part of the buffer is free, not at every
        // acknowledgement (see OnAcked).
        auto room = [&] {
          const uint64_t unacked = wend_ - acked_seen_.load();
          const size_t limit = SendLimit();
          return unacked < limit ? limit - unacked : 0;
        };
        const size_t want = std::min({kWriteMinRoom, SendLimit() / 4, buf.size() - done});
        if (room() >= want) break;
        if (PastDeadline(wdl_)) return {done, ErrTimeout};
        wwaiting_.store(true);
        if (room() >= want) {
          wwaiting_.store(false);
          break;
        }
        if (wdl_ == kNoDeadline) {
          wcv_.wait(l);
        } else {
          wcv_.wait_until(l, wdl_);
        }
        wwaiting_.store(false);
      }
      k = std::min<size_t>(SendLimit() - (wend_ - acked_seen_.load()), buf.size() - done);
    }
    chunk = conn_->TakeWriteChunk();
    // The copy is made with no lock held.
    chunk.assign(reinterpret_cast<const char*>(buf.data() + done), k);
    {
      std::lock_guard<std::mutex> l(wmu_);
      if (wclosed_) return {done, ErrClosed};
      if (werr_) return {done, werr_};
      staged_.push_back(std::move(chunk));
      wend_ += k;
    }
    done += k;
    has_staged_.store(true);
    conn_->hooks_.wake();
  }
  return {done, Error()};
}

Error QStream::Close() { return closeOnce(false); }

Error QStream::Abort() { return closeOnce(true); }

Error QStream::closeOnce(bool abandon) {
  std::call_once(close_once_, [&] {
    {
      std::lock_guard<std::mutex> l(conn_->mu_);
      // Stop receiving (code 0); pending and later Reads of this side fail as closed.
      std::vector<std::string> unread;
      {
        std::lock_guard<std::mutex> rl(rmu_);
        read_closed_ = true;
        unread.swap(rbuf_);
      }
      rcv_.notify_all();
      if (!gone_ && !conn_->dead_) {
        if (abandon) {
          ngtcp2_conn_shutdown_stream(conn_->conn_, id_, 0);
        } else {
          ngtcp2_conn_shutdown_stream_read(conn_->conn_, id_, 0);
        }
      }
      // What nobody will read goes; its connection credit went back when it came.
      conn_->GiveBackReadBlocks(unread);
      // A blocked Write is released, and no bytes are handed over after this, so that the FIN
      // follows everything written before.
      {
        std::lock_guard<std::mutex> wl(wmu_);
        wclosed_ = true;
      }
      wcv_.notify_all();
      TakeStagedLocked();
      if (gone_ || conn_->dead_) {
        close_err_ = err_ ? err_ : conn_->dead_err_;
      } else {
        fin_queued_ = true;
      }
    }
    conn_->hooks_.wake();
  });
  return close_err_;
}

bool QStream::WaitAcked(Time deadline) {
  std::unique_lock<std::mutex> l(conn_->mu_);
  TakeStagedLocked();
  return WaitUntil(conn_->cv_, l, deadline, [&] {
    return gone_ || conn_->dead_ || (acked_ >= end_ && (!fin_queued_ || fin_sent_));
  });
}

Error QStream::SetDeadline(Time t) {
  if (Error e = SetWriteDeadline(t)) return e;
  return SetReadDeadline(t);
}

Error QStream::SetReadDeadline(Time t) {
  {
    std::lock_guard<std::mutex> rl(rmu_);
    rdl_ = t;
  }
  rcv_.notify_all();
  return Error();
}

Error QStream::SetWriteDeadline(Time t) {
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (wclosed_) return ErrClosed;
    wdl_ = t;
  }
  wcv_.notify_all();
  return Error();
}

}  // namespace nv::transport::quic
