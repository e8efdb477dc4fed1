#include "client/tlsconf/conn.h"

#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "client/tlsconf/carrier_input.h"
#include "client/tlsconf/ossl.h"
#include "client/tlsconf/shared_ctx.h"
#include "client/tlsconf/verify.h"
#include "common/net/carrier_output.h"
#include "common/net/fd_conn.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"

namespace nv::tlsconf {
namespace {

using namespace std::chrono_literals;

// Largest plaintext handed to SSL_write at once: one record's worth keeps the ciphertext queue
// small when the carrier is slow.
constexpr size_t kWriteChunk = 16 * 1024;
// How long Close waits to hand the close_notify alert to the carrier.
constexpr Duration kCloseNotifyTimeout = 5s;

class TlsConn final : public net::StreamConn, public std::enable_shared_from_this<TlsConn> {
 public:
  // ctx: one reference, which the connection takes over.
  TlsConn(net::StreamConnPtr raw, SSL_CTX* ctx, bool is_server)
      : raw_(std::move(raw)), ctx_(ctx), is_server_(is_server) {}
  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Builds the SSL object over our carrier input and a memory BIO for output. False when
  // OpenSSL cannot.
  bool Init() {
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    wbio_ = BIO_new(BIO_s_mem());
    if (!wbio_) return false;
    BIO_up_ref(in_.bio());
    SSL_set_bio(ssl_, in_.bio(), wbio_);
    SSL_set_app_data(ssl_, this);
    return true;
  }
  SSL* ssl() { return ssl_; }
  void SetVerifier(std::unique_ptr<PeerVerifier> v) { verifier_ = std::move(v); }

  // The handshake's steps, waiting on the carrier: it runs the turns the handshake without a
  // thread runs (Handshaking), each wait a blocking read or write bounded by deadline.
  Error Handshake(Time deadline);

  net::IoResult Read(std::span<uint8_t> buf) override { return ReadSome(buf, true); }
  // Over a carrier that is read without waiting (a socket): the records that have come whole,
  // as far as the carrier has them now.
  net::IoResult TryRead(std::span<uint8_t> buf) override { return ReadSome(buf, false); }
  bool ReadsWithoutWaiting() const override { return raw_->ReadsWithoutWaiting(); }
  // The alert goes to the carrier as far as it has room now; a carrier without room for it has
  // a worker send it (the carrier closed after it) instead of the closer waiting.
  bool ClosesWithoutWaiting() const override {
    return raw_->ClosesWithoutWaiting() && raw_->WritesWithoutWaiting();
  }
  net::IoResult Write(std::span<const uint8_t> buf) override;
  // Each part makes the records a Write of it would, and the carrier takes them together:
  // a frame's header and body cost one system call, as over a socket.
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override;
  Error Close() override { return CloseWith(std::nullopt); }
  // close_notify, then the carrier's lingering close.
  Error CloseLingering(std::chrono::milliseconds limit) override { return CloseWith(limit); }
  // close_notify, then the carrier's own half-close.
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return raw_->SetWriteDeadline(t); }
  // Waiting for input is the carrier's: a quiet connection holds no thread where the carrier
  // can be watched. A whole record already taken in counts as input; part of one does not,
  // and its rest is waited for on the carrier like any input.
  bool WaitsForInput() const override { return raw_->WaitsForInput(); }
  bool ReadPending() override { return InputReady() || raw_->ReadPending(); }
  bool ReadableWithin(std::chrono::milliseconds wait) override {
    return InputReady() || raw_->ReadableWithin(wait);
  }
  Error WaitReadable() override { return InputReady() ? Error() : raw_->WaitReadable(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return !InputReady() && WatchCarrier(std::make_shared<std::function<void()>>(std::move(ready)));
  }
  // Writing without waiting: the records of what is taken go to the carrier as far as it has
  // room, and the rest of them (one record at most) is sent on by the carrier's readiness; the
  // next record is made only once that has gone.
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds wait) override {
    return raw_->WritableWithin(wait);
  }
  bool NotifyWritable(std::function<void()> ready) override;

  const ConnectionState& State() const { return state_; }
  // Bytes of buffer the connection holds now for what it read or must still send (its own,
  // not the SSL object's).
  size_t BufferBytes();
  static int VerifyCallback(X509_STORE_CTX* sctx, void*);

 private:
  // Close, and with `linger` CloseLingering.
  Error CloseWith(std::optional<std::chrono::milliseconds> linger);
  // Has SSL produce close_notify, once (it follows everything sealed before it). Needs wmu_.
  void QueueCloseNotifyLocked();
  // Moves everything SSL produced into out_. Needs mu_.
  void DrainLocked();
  // Bytes sealed and not yet handed to the carrier. Needs wmu_.
  size_t PendingLocked() {
    std::lock_guard<std::mutex> l(mu_);
    return out_.size() + BIO_ctrl_pending(wbio_);
  }
  // Writes out_ (and whatever SSL produced meanwhile) to the carrier. Needs wmu_.
  Error FlushLocked();
  // Sends what SSL produced and nothing has sent yet, unless a writer is at work (whose write
  // takes it along): waiting for the carrier with `wait`, else as far as it has room now and the
  // rest on its readiness.
  void SendHeld(bool wait);
  // Before a write: FlushLocked when records wait for the carrier's room. What SSL produced
  // and nothing has sent yet (the handshake's last flight) waits for the records this write
  // makes, to go out in the same carrier write. Needs wmu_.
  Error FlushBacklogLocked() {
    if (write_err_) return write_err_;
    return out_.empty() ? Error() : FlushLocked();
  }
  // FlushLocked without waiting: what the carrier takes now. Needs wmu_.
  Error TryFlushLocked();
  // Seals the next record from the front of buf (at most kWriteChunk bytes); how many it took
  // in *put. Under wmu_.
  Error SealLocked(std::span<const uint8_t> buf, size_t* put);
  // Flushes output that a reader produced, unless a writer holds wmu_: that writer then sees
  // the output when it lets go (it checks again after unlocking).
  void FlushIfPending();
  // Reads once from the carrier and feeds the bytes in, as much as a reader that wants `want`
  // bytes needs. Reader (or handshake) only.
  Error Fill(size_t want);
  // Fill without waiting: *none when the carrier had nothing yet.
  Error TryFill(size_t want, bool* none);
  // Read, and with `wait` false TryRead.
  net::IoResult ReadSome(std::span<uint8_t> buf, bool wait);
  // Room in the carrier input for a read of what `want` needs. Reader only.
  std::span<uint8_t> InputRoom(size_t want);
  // Gives back the buffers that hold nothing now: the connection waits. Reader only.
  void ReleaseIdle();
  // Moves what is left of the record a read stopped inside of out of the engine. Needs mu_.
  void TakeRestLocked();
  Error MapSslError(int ret, std::string_view op);
  // Whether a Read returns without reading the carrier: plaintext (or a failure) is there.
  // Reader only; with memory BIOs the look never waits.
  bool InputReady();
  // Watches the carrier for NotifyReadable: what comes is taken in on the watch's thread, and
  // ready is called only once a record has completed (a session ticket or part of a record
  // parks again).
  bool WatchCarrier(std::shared_ptr<std::function<void()>> ready);
  void CaptureState();

  friend struct Handshaking;
  enum class Turn { kDone, kWantRead, kFailed };
  // One turn of the handshake on the input taken in so far; what it produced waits in the write
  // BIO for a flush. kFailed sets *err.
  Turn Advance(Error* err);
  // The handshake has completed: its outcome recorded, and the connection check run for a
  // handshake that skipped the verify callback.
  Error FinishHandshake();
  // Takes in a carrier read's result (into the room InputRoom gave); its error, an end of
  // stream mapped as Fill maps it.
  Error Take(net::IoResult r);

  net::StreamConnPtr raw_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  CarrierInput in_;  // the read BIO's bytes; guarded by mu_ (see carrier_input.h)
  BIO* wbio_ = nullptr;
  bool is_server_;
  std::unique_ptr<PeerVerifier> verifier_;
  ConnectionState state_;

  std::mutex mu_;  // the SSL object and both BIOs; never held across carrier I/O
  // Order of ciphertext on the carrier; guards out_ and write_err_. Sends out_ on as the
  // carrier makes room after a TryWrite.
  net::CarrierOutput wmu_{*raw_, [this] { return !TryFlushLocked() && !out_.empty(); }};
  std::vector<uint8_t> out_;
  Error write_err_;  // sticky: the carrier failed other than by a timeout

  // Reader-only state.
  // The plaintext of a record that a Read did not take all of: it comes before anything the
  // engine holds. A buffer of its size, held only while it holds bytes.
  std::unique_ptr<uint8_t[]> rest_;
  size_t rest_at_ = 0, rest_end_ = 0;
  size_t want_ = CarrierInput::kMaxRead;  // what the last Read asked for
  Error carrier_read_err_;                // arrived together with data; reported on the next Fill
  Error read_err_;                        // sticky

  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;  // close_notify sent; guarded by wmu_
  std::once_flag close_once_;
  Error close_err_;
};

void TlsConn::DrainLocked() {
  char buf[16 * 1024];
  int n;
  while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) {
    out_.insert(out_.end(), buf, buf + n);
  }
}

Error TlsConn::FlushLocked() {
  for (;;) {
    if (write_err_) return write_err_;
    {
      std::lock_guard<std::mutex> l(mu_);
      DrainLocked();
    }
    if (out_.empty()) return Error();
    net::IoResult r = net::WriteAll(*raw_, out_);
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      if (closed_) return ErrClosed;
      // A timeout keeps the queue: the stream stays whole and the next Write sends it first.
      if (!r.err.IsKind(ErrKind::kTimeout)) write_err_ = r.err;
      return r.err;
    }
  }
}

Error TlsConn::TryFlushLocked() {
  if (write_err_) return write_err_;
  {
    std::lock_guard<std::mutex> l(mu_);
    DrainLocked();
  }
  if (out_.empty()) return Error();
  net::IoResult r = raw_->TryWrite(out_);
  out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(r.n));
  if (r.err) {
    if (closed_) return ErrClosed;
    if (!r.err.IsKind(ErrKind::kTimeout)) write_err_ = r.err;
    return r.err;
  }
  return Error();
}

void TlsConn::SendHeld(bool wait) {
  std::unique_lock<net::CarrierOutput> w(wmu_, std::try_to_lock);
  if (!w.owns_lock() || closed_) return;
  if (wait) {
    (void)FlushLocked();
  } else if (!TryFlushLocked() && !out_.empty() && !wmu_.WaitRoomLocked(weak_from_this())) {
    (void)FlushLocked();
  }
}

void TlsConn::FlushIfPending() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (BIO_ctrl_pending(wbio_) == 0) return;
    }
    if (!wmu_.try_lock()) return;
    const Error err = FlushLocked();
    wmu_.unlock();
    // A carrier that failed or timed out takes nothing now: what is pending stays, and the next
    // write reports why. Trying again here would spin for as long as the connection lives.
    if (err) return;
  }
}

std::span<uint8_t> TlsConn::InputRoom(size_t want) {
  std::lock_guard<std::mutex> l(mu_);
  return in_.Room(in_.ReadSize(want));
}

Error TlsConn::Fill(size_t want) {
  if (carrier_read_err_) return std::exchange(carrier_read_err_, Error());
  return Take(raw_->Read(InputRoom(want)));
}

Error TlsConn::TryFill(size_t want, bool* none) {
  *none = false;
  if (carrier_read_err_) return std::exchange(carrier_read_err_, Error());
  net::IoResult r = raw_->TryRead(InputRoom(want));
  *none = r.n == 0 && !r.err;
  return Take(r);
}

Error TlsConn::Take(net::IoResult r) {
  std::lock_guard<std::mutex> l(mu_);
  if (r.n > 0) {
    in_.Added(r.n);
    carrier_read_err_ = r.err;
    return Error();
  }
  in_.ReleaseIfEmpty();
  if (!r.err) return Error();
  if (closed_) return ErrClosed;
  if (r.err.IsKind(ErrKind::kEof)) {
    // Like Go: an end without close_notify is a clean end only at a record boundary.
    bool partial = in_.Buffered() > 0 || SSL_has_pending(ssl_);
    return partial ? ErrUnexpectedEOF : ErrEOF;
  }
  return r.err;
}

void TlsConn::ReleaseIdle() {
  // A writer at work keeps its queue; it is looked at again at the next wait.
  std::unique_lock<net::CarrierOutput> w(wmu_, std::try_to_lock);
  if (w.owns_lock() && out_.empty()) std::vector<uint8_t>().swap(out_);
  std::lock_guard<std::mutex> l(mu_);
  in_.Trim();
  // SSL_MODE_RELEASE_BUFFERS lets go of a record buffer as application data empties it, but
  // not after every path (a session ticket, the handshake's last records): an idle connection
  // would keep a whole record's buffer. It goes only when it holds nothing.
  SSL_free_buffers(ssl_);
  // What the output BIO grew to for the largest write stays with it: a fresh one holds
  // nothing.
  BUF_MEM* out = nullptr;
  BIO_get_mem_ptr(wbio_, &out);
  if (out && out->max > 0 && BIO_ctrl_pending(wbio_) == 0) {
    if (BIO* fresh = BIO_new(BIO_s_mem())) {
      SSL_set0_wbio(ssl_, fresh);
      wbio_ = fresh;
    }
  }
}

size_t TlsConn::BufferBytes() {
  size_t n;
  {
    std::lock_guard<std::mutex> l(mu_);
    BUF_MEM* out = nullptr;
    BIO_get_mem_ptr(wbio_, &out);
    n = in_.Capacity() + (out ? out->max : 0);
  }
  std::lock_guard<net::CarrierOutput> w(wmu_);
  return n + out_.capacity();
}

bool TlsConn::InputReady() {
  if (closed_ || read_err_ || carrier_read_err_ || rest_at_ < rest_end_) return true;
  bool ready;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (SSL_pending(ssl_) > 0) return true;
    ERR_clear_error();
    uint8_t b;
    size_t got = 0;
    // Takes in the records buffered so far: tickets and key updates yield nothing to read.
    const int ok = SSL_peek_ex(ssl_, &b, 1, &got);
    in_.ReleaseIfEmpty();
    ready = ok || SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ;
    if (!ok && ready) read_err_ = MapSslError(0, "read");
  }
  // A key update's answer, or an alert, goes out as a Read would send it.
  FlushIfPending();
  return ready;
}

bool TlsConn::WatchCarrier(std::shared_ptr<std::function<void()>> ready) {
  ReleaseIdle();
  return raw_->NotifyReadable([this, ready] {
    // The carrier is readable: this read does not wait. What came with it (the rest of a
    // record whose header it brought) is taken too, as far as it is there: parking again for
    // it costs a registration and a wake.
    Error e = Fill(want_);
    bool now = false;
    for (;;) {
      if (e) {
        carrier_read_err_ = e;
        now = true;
        break;
      }
      if ((now = InputReady()) || !raw_->ReadsWithoutWaiting()) break;
      bool none = false;
      e = TryFill(want_, &none);
      if (none) break;
    }
    if (now || !WatchCarrier(ready)) (*ready)();
  });
}

Error TlsConn::MapSslError(int ret, std::string_view op) {
  int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return ErrEOF;
  }
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  return SslErrorText(e, op);
}

void TlsConn::CaptureState() {
  state_.version = static_cast<uint16_t>(SSL_version(ssl_));
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  state_.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
    if (is_server_) state_.server_name = sni;
  }
  state_.peer_certificates.clear();
  // Whether the peer's own certificate heads SSL_get_peer_cert_chain differs between roles
  // (and versions); take the leaf separately and skip it in the list.
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf) state_.peer_certificates.push_back(ossl::CertDER(leaf));
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (leaf && X509_cmp(c, leaf) == 0) continue;
    state_.peer_certificates.push_back(ossl::CertDER(c));
  }
}

int TlsConn::VerifyCallback(X509_STORE_CTX* sctx, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<TlsConn*>(SSL_get_app_data(ssl));
  return self->verifier_ ? self->verifier_->Verify(sctx) : X509_verify_cert(sctx);
}

TlsConn::Turn TlsConn::Advance(Error* err) {
  std::lock_guard<std::mutex> l(mu_);
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return Turn::kDone;
  if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ) return Turn::kWantRead;
  *err = verifier_ && verifier_->error() ? verifier_->error() : MapSslError(ret, "handshake");
  return Turn::kFailed;
}

Error TlsConn::FinishHandshake() {
  Error err;
  {
    std::lock_guard<std::mutex> l(mu_);
    CaptureState();
    if (verifier_) state_.server_name = verifier_->server_name();
    // A resumed session or a certificate-less server skips the verify callback; the
    // connection check still has to see every handshake.
    if (verifier_ && !verifier_->ran()) err = verifier_->CheckAfterHandshake(state_);
  }
  if (!err) handshake_done_ = true;
  return err;
}

void TlsConn::TakeRestLocked() {
  // The engine keeps its whole record buffer (about 17 KiB) while any plaintext of the record
  // waits in it, and a reader that stopped inside a record (a frame reader, whose frames do not
  // line up with the records, behind a slow consumer) may not come back for long. What is left
  // goes to a buffer of its own size; the engine's buffer goes with the record
  // (SSL_MODE_RELEASE_BUFFERS).
  const int left = SSL_pending(ssl_);
  if (left <= 0) return;
  auto rest = std::make_unique_for_overwrite<uint8_t[]>(size_t(left));
  size_t got = 0;
  if (!SSL_read_ex(ssl_, rest.get(), size_t(left), &got) || got == 0) {
    // Left in the engine, where the next Read finds it.
    ERR_clear_error();
    return;
  }
  rest_ = std::move(rest);
  rest_at_ = 0;
  rest_end_ = got;
}

net::IoResult TlsConn::ReadSome(std::span<uint8_t> buf, bool wait) {
  if (closed_) return {0, ErrClosed};
  if (buf.empty()) return {0, Error()};
  if (rest_at_ < rest_end_) {
    const size_t k = std::min(buf.size(), rest_end_ - rest_at_);
    std::memcpy(buf.data(), rest_.get() + rest_at_, k);
    rest_at_ += k;
    if (rest_at_ == rest_end_) {
      rest_.reset();
      rest_at_ = rest_end_ = 0;
    }
    return {k, Error()};
  }
  want_ = buf.size();
  for (;;) {
    if (read_err_) return {0, read_err_};
    size_t got = 0;
    bool want_read = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      ERR_clear_error();
      int ok = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      if (ok) {
        // The records already taken in go out with this read as far as the caller has room:
        // left in the carrier input, they would keep its buffer (up to kMaxRead) while the
        // caller waits for its consumer. A failure behind them is reported by the next Read.
        size_t more = 0;
        while (got < buf.size() && in_.Whole() > 0) {
          if (!SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &more)) {
            if (SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_READ) {
              ERR_clear_error();
            } else {
              read_err_ = MapSslError(0, "read");
            }
            break;
          }
          got += more;
        }
        TakeRestLocked();
        // The caller may not come back for long (its consumer is slow): see ReleaseIdle.
        SSL_free_buffers(ssl_);
      }
      in_.ReleaseIfEmpty();
      if (!ok) {
        if (SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_READ) {
          want_read = true;
        } else {
          read_err_ = MapSslError(0, "read");
        }
      }
    }
    // Reading may have produced output (a key update answer, an alert).
    FlushIfPending();
    if (got > 0) return {got, Error()};
    if (!want_read) continue;  // reports read_err_
    bool none = false;
    Error e = wait ? Fill(buf.size()) : TryFill(buf.size(), &none);
    if (none) {
      // The caller waits now: part of a record holds a buffer of its own size only.
      std::lock_guard<std::mutex> l(mu_);
      in_.Trim();
      return {0, Error()};
    }
    if (e) {
      if (closed_) return {0, ErrClosed};
      if (!e.IsKind(ErrKind::kTimeout)) read_err_ = e;
      return {0, e};
    }
  }
}

Error TlsConn::SealLocked(std::span<const uint8_t> buf, size_t* put) {
  std::lock_guard<std::mutex> l(mu_);
  ERR_clear_error();
  if (!SSL_write_ex(ssl_, buf.data(), std::min(buf.size(), kWriteChunk), put)) {
    write_err_ = MapSslError(0, "write");
    return write_err_;
  }
  return {};
}

net::IoResult TlsConn::Write(std::span<const uint8_t> buf) {
  if (closed_) return {0, ErrClosed};
  size_t done = 0;
  Error err;
  {
    std::lock_guard<net::CarrierOutput> w(wmu_);
    err = FlushBacklogLocked();
    while (!err && done < buf.size()) {
      size_t put = 0;
      if ((err = SealLocked(buf.subspan(done), &put))) break;
      done += put;
      err = FlushLocked();
    }
  }
  FlushIfPending();
  if (err && closed_) err = ErrClosed;
  return {done, err};
}

net::IoResult TlsConn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  if (closed_) return {0, ErrClosed};
  size_t done = 0;
  Error err;
  {
    std::lock_guard<net::CarrierOutput> w(wmu_);
    err = FlushBacklogLocked();
    for (size_t i = 0; !err && i < parts.size(); i++) {
      for (size_t at = 0; !err && at < parts[i].size();) {
        // What waits for the carrier stays within a record or so.
        if (PendingLocked() >= kWriteChunk && (err = FlushLocked())) break;
        size_t put = 0;
        if ((err = SealLocked(parts[i].subspan(at), &put))) break;
        at += put;
        done += put;
      }
    }
    if (!err) err = FlushLocked();
  }
  FlushIfPending();
  if (err && closed_) err = ErrClosed;
  return {done, err};
}

net::IoResult TlsConn::TryWrite(std::span<const uint8_t> buf) {
  if (closed_) return {0, ErrClosed};
  size_t done = 0;
  Error err;
  {
    std::lock_guard<net::CarrierOutput> w(wmu_);
    err = write_err_ ? write_err_ : out_.empty() ? Error() : TryFlushLocked();
    // A record is made only while the carrier has taken everything before it: what waits for
    // room is never more than one record.
    while (!err && done < buf.size() && out_.empty()) {
      size_t put = 0;
      if ((err = SealLocked(buf.subspan(done), &put))) break;
      done += put;
      err = TryFlushLocked();
    }
    // The carrier cannot send the rest on by itself (a write deadline): it goes out here.
    if (!err && !out_.empty() && !wmu_.WaitRoomLocked(weak_from_this())) err = FlushLocked();
  }
  FlushIfPending();
  if (err && closed_) err = ErrClosed;
  return {done, err};
}

bool TlsConn::NotifyWritable(std::function<void()> ready) {
  std::lock_guard<net::CarrierOutput> w(wmu_);
  if (closed_ || write_err_) return false;
  {
    std::lock_guard<std::mutex> l(mu_);
    DrainLocked();
  }
  return wmu_.NotifyWritableLocked(weak_from_this(), !out_.empty(), std::move(ready));
}

Error TlsConn::CloseWith(std::optional<std::chrono::milliseconds> linger) {
  std::call_once(close_once_, [this, linger] {
    auto close_raw = [this, linger] {
      return linger ? raw_->CloseLingering(*linger) : raw_->Close();
    };
    closed_ = true;
    if (handshake_done_) {
      // The deadline comes first: a writer blocked on a full carrier holds the write lock, and
      // the deadline ends its wait. Then the records a TryWrite left queued go out, close_notify
      // after them; a peer that takes nothing more holds the close for kCloseNotifyTimeout, not
      // for ever.
      (void)raw_->SetWriteDeadline(Clock_t::now() + kCloseNotifyTimeout);
      auto send = [this](bool wait) {
        QueueCloseNotifyLocked();
        if (!wait) return !TryFlushLocked() && !out_.empty();
        (void)FlushLocked();
        return false;
      };
      if (wmu_.SendBeforeClose(
              !ClosesWithoutWaiting(), send, [close_raw] { (void)close_raw(); },
              weak_from_this().lock())) {
        return;
      }
    }
    close_err_ = close_raw();
  });
  return close_err_;
}

void TlsConn::QueueCloseNotifyLocked() {
  if (write_closed_) return;
  write_closed_ = true;
  std::lock_guard<std::mutex> l(mu_);
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

Error TlsConn::CloseWrite() {
  if (closed_) return ErrClosed;
  if (!handshake_done_) return Error::New("tls: half-close before the handshake");
  std::lock_guard<net::CarrierOutput> w(wmu_);
  if (write_closed_) return Error();
  QueueCloseNotifyLocked();
  if (Error e = FlushLocked()) return e;
  // A carrier that cannot half-close still carried the alert: the peer reads end of stream.
  (void)raw_->CloseWrite();
  return Error();
}

SSL_CTX* NewCtx(const SSL_METHOD* method, uint16_t min_version) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  // Zero means the default floor, as in Go: TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx, min_version ? min_version : kVersionTLS12);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Send exactly the configured chain: OpenSSL would otherwise complete it from the trust store.
  // Record buffers are held only while they hold a record: a waiting connection keeps none.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

Error UseCertificate(SSL_CTX* ctx, const Certificate& c) {
  if (c.chain.empty()) return Error::New("tls: no certificate");
  ossl::X509Ptr leaf = ossl::ParseCert(c.chain[0]);
  ossl::PkeyPtr key = ossl::ParseKey(c.private_key);
  if (!leaf || !key || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Errorf("tls: certificate: {}", ossl::LastErrorText("unusable"));
  }
  for (size_t i = 1; i < c.chain.size(); ++i) {
    ossl::X509Ptr extra = ossl::ParseCert(c.chain[i]);
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
      return Errorf("tls: certificate chain: {}", ossl::LastErrorText("unusable"));
    }
  }
  return Error();
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const std::string& ours = *static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(ours.data()),
                            static_cast<unsigned int>(ours.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

Result<net::StreamConnPtr> Fail(const net::StreamConnPtr& raw, Error e) {
  raw->Close();
  return e;
}

// One handshake. Without a thread: each turn goes as far as what has come allows, then parks on
// the carrier's readiness (the shared watch) until the peer sends more or the carrier has room;
// turns never overlap, the next being started only by the readiness callback registered as the
// last thing a turn does. Blocking (no `raw`), the same turns wait on the carrier instead.
// Abort may end the handshake while a turn runs; `ended` decides which of the two calls done.
struct Handshaking : std::enable_shared_from_this<Handshaking> {
  std::shared_ptr<TlsConn> tls;
  std::shared_ptr<net::FdConn> raw;  // null: the turns block on the carrier
  std::function<void(Result<net::StreamConnPtr>)> done;
  std::atomic<bool> ended{false};

  void End(Result<net::StreamConnPtr> r) {
    if (ended.exchange(true)) return;
    if (!r) tls->raw_->Close();
    auto d = std::move(done);
    d(std::move(r));
  }

  void Abort(Error why) {
    if (ended.exchange(true)) return;
    // The turn in progress, if any, fails on the closed carrier and ends nothing.
    tls->raw_->Close();
    auto d = std::move(done);
    d(std::move(why));
  }

  void Step() {
    while (!ended.load()) {
      Error err;
      TlsConn::Turn t = tls->Advance(&err);
      Error fe;
      bool queued = false, sent = false;
      // The client's last flight (its Finished) waits for done: records it writes at once (a
      // sign-in, a request) take it along, one carrier write and for the peer one wake instead
      // of two. Whatever is still held when done returns goes out then.
      const bool hold = t == TlsConn::Turn::kDone && !tls->is_server_;
      if (!hold) {
        // Whatever was produced goes out, an alert after a failure included.
        std::lock_guard<net::CarrierOutput> w(tls->wmu_);
        if (!raw) {
          fe = tls->FlushLocked();
        } else {
          sent = tls->PendingLocked() > 0;
          fe = tls->TryFlushLocked();
          queued = !tls->out_.empty();
        }
      }
      if (t == TlsConn::Turn::kFailed) return End(err);
      if (fe) return End(fe);
      if (hold) {
        Error e = tls->FinishHandshake();
        if (e) {
          std::lock_guard<net::CarrierOutput> w(tls->wmu_);
          (void)(raw ? tls->TryFlushLocked() : tls->FlushLocked());
          return End(e);
        }
        End(net::StreamConnPtr(tls));
        // What done did not send with records of its own goes now, alone.
        tls->SendHeld(!raw);
        return;
      }
      if (queued) {
        // The carrier is full: its readiness sends the rest on, then the next turn runs.
        if (!tls->NotifyWritable([self = shared_from_this()] { self->Step(); })) End(ErrClosed);
        return;
      }
      if (t == TlsConn::Turn::kDone) {
        Error e = tls->FinishHandshake();
        return End(e ? Result<net::StreamConnPtr>(e) : net::StreamConnPtr(tls));
      }
      if (!raw) {
        if (Error e = tls->Fill(CarrierInput::kBulk)) return End(e);
        continue;
      }
      if (tls->carrier_read_err_) return End(std::exchange(tls->carrier_read_err_, Error()));
      // What this turn sent is what the peer's next flight answers: it cannot have come yet,
      // so the turn parks without a read that would find nothing.
      // A flight of the server's is taken in whole, not a record at a time.
      net::IoResult r;
      if (!sent) r = raw->TryRead(tls->InputRoom(CarrierInput::kBulk));
      if (r.n == 0 && !r.err) {
        tls->ReleaseIdle();
        // Nothing yet: the watch holds this handshake until the peer speaks, ends, or the
        // carrier is closed.
        if (!raw->NotifyReadable([self = shared_from_this()] { self->Step(); })) End(ErrClosed);
        return;
      }
      if (Error e = tls->Take(r)) return End(e);
    }
  }
};

// The client's SSL object over raw, set up for cfg; on failure raw is closed.
Result<std::shared_ptr<TlsConn>> NewClient(const net::StreamConnPtr& raw, const Settings& cfg);

Error TlsConn::Handshake(Time deadline) {
  if (deadline != kNoDeadline) raw_->SetDeadline(deadline);
  Error err;
  auto h = std::make_shared<Handshaking>();
  h->tls = shared_from_this();
  h->done = [&err](Result<net::StreamConnPtr> r) {
    if (!r) err = r.error();
  };
  h->Step();
  if (!err && deadline != kNoDeadline) raw_->SetDeadline(kNoDeadline);
  return err;
}

}  // namespace

Result<net::StreamConnPtr> ClientTLS(net::StreamConnPtr raw, const Settings& cfg, Time deadline) {
  auto conn = NewClient(raw, cfg);
  if (!conn) return conn.error();
  if (Error e = (*conn)->Handshake(deadline)) return Fail(raw, e);
  return net::StreamConnPtr(*conn);
}

std::function<void(Error)> ClientTLSAsync(net::StreamConnPtr raw, const Settings& cfg,
                                          std::function<void(Result<net::StreamConnPtr>)> done) {
  auto conn = NewClient(raw, cfg);
  if (!conn) {
    done(conn.error());
    return [](Error) {};
  }
  auto h = std::make_shared<Handshaking>();
  h->tls = std::move(*conn);
  h->raw = std::dynamic_pointer_cast<net::FdConn>(raw);
  h->done = std::move(done);
  std::function<void(Error)> abort = [weak = std::weak_ptr<Handshaking>(h)](Error why) {
    if (auto self = weak.lock()) self->Abort(std::move(why));
  };
  if (h->raw) {
    h->Step();
  } else {
    rt::Go([h] { h->Step(); });
  }
  return abort;
}

namespace {

// The system's trust store, read once and shared by every client context: reading the whole
// bundle again for each dial costs more than the handshake's own work, and where handshakes
// run in turns on the shared watch it would stall every other connection meanwhile.
X509_STORE* SystemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}

// Every setting the client's context holds.
std::string ContextKey(const Settings& cfg) {
  std::string key =
      fmt::format("{} {} {}:", cfg.min_version, cfg.insecure_skip_verify, cfg.root_cas_pem.size());
  key += cfg.root_cas_pem;
  if (!cfg.certificates.empty()) {
    const Certificate& c = cfg.certificates.front();
    for (const auto& der : c.chain) key += fmt::format("|{}:{}", der.size(), der);
    key += fmt::format("|{}:{}", c.private_key.size(), c.private_key);
  }
  return key;
}

Result<std::shared_ptr<TlsConn>> NewClient(const net::StreamConnPtr& raw, const Settings& cfg) {
  auto Fail = [&raw](Error e) -> Result<std::shared_ptr<TlsConn>> {
    raw->Close();
    return e;
  };
  if (cfg.server_name.empty() && !cfg.insecure_skip_verify) {
    return Fail(
        Error::New("tls: either ServerName or InsecureSkipVerify must be specified "
                   "in the tls.Config"));
  }
  // The key holds the client certificate's private key: wiped once the cache has its digest.
  std::string key = ContextKey(cfg);
  auto ctx = SharedClientContext(key, [&cfg]() -> Result<SSL_CTX*> {
    SSL_CTX* ctx = NewCtx(TLS_client_method(), cfg.min_version);
    if (!ctx) return Errorf("tls: {}", ossl::LastErrorText("cannot create context"));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(ctx, &SSL_CTX_free);
    if (!cfg.insecure_skip_verify) {
      if (cfg.root_cas_pem.empty()) {
        if (X509_STORE* roots = SystemRoots()) {
          SSL_CTX_set1_cert_store(ctx, roots);
        } else {
          SSL_CTX_set_default_verify_paths(ctx);
        }
      } else if (!ossl::AddPemCerts(SSL_CTX_get_cert_store(ctx), cfg.root_cas_pem)) {
        return Error::New("tls: no certificate in the root CA list");
      }
    }
    if (!cfg.certificates.empty()) {
      if (Error e = UseCertificate(ctx, cfg.certificates.front())) return e;
    }
    SSL_CTX_set_cert_verify_callback(ctx, &TlsConn::VerifyCallback, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return owned.release();
  });
  OPENSSL_cleanse(key.data(), key.size());
  if (!ctx) return Fail(ctx.error());
  auto conn = std::make_shared<TlsConn>(raw, *ctx, false);

  if (!conn->Init()) return Fail(Errorf("tls: {}", ossl::LastErrorText("out of memory")));
  SSL* ssl = conn->ssl();
  bool ip_name = net::IsIPLiteral(cfg.server_name);
  if (!cfg.server_name.empty() && !ip_name) {
    SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
  }
  if (!cfg.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip_name) {
      X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, cfg.server_name.c_str(), 0);
    }
  }
  std::string alpn = AlpnWire(cfg.next_protos);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
  }
  conn->SetVerifier(std::make_unique<PeerVerifier>(cfg.insecure_skip_verify, cfg.server_name,
                                                   cfg.verify_connection));
  SSL_set_connect_state(ssl);
  return conn;
}

}  // namespace

Result<net::StreamConnPtr> ServerTLS(net::StreamConnPtr raw, const ServerSettings& cfg,
                                     Time deadline) {
  SSL_CTX* ctx = NewCtx(TLS_server_method(), cfg.min_version);
  if (!ctx) return Fail(raw, Errorf("tls: {}", ossl::LastErrorText("cannot create context")));
  auto conn = std::make_shared<TlsConn>(raw, ctx, true);
  if (Error e = UseCertificate(ctx, cfg.certificate)) return Fail(raw, e);
  auto alpn = std::make_shared<std::string>(AlpnWire(cfg.next_protos));
  if (!alpn->empty()) SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, alpn.get());
  if (cfg.client_auth != ClientAuth::kNone) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    ossl::AddPemCerts(store, cfg.client_cas_pem);
    int mode = SSL_VERIFY_PEER;
    if (cfg.client_auth == ClientAuth::kRequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
  }
  if (!conn->Init()) return Fail(raw, Errorf("tls: {}", ossl::LastErrorText("out of memory")));
  SSL_set_accept_state(conn->ssl());
  if (Error e = conn->Handshake(deadline)) return Fail(raw, e);
  // The ALPN list must outlive the handshake only; the callback is not called again.
  SSL_CTX_set_alpn_select_cb(ctx, nullptr, nullptr);
  return net::StreamConnPtr(conn);
}

const ConnectionState* StateOf(const net::StreamConn& c) {
  auto* t = dynamic_cast<const TlsConn*>(&c);
  return t ? &t->State() : nullptr;
}

size_t BufferBytesOf(net::StreamConn& c) {
  auto* t = dynamic_cast<TlsConn*>(&c);
  return t ? t->BufferBytes() : 0;
}

}  // namespace nv::tlsconf
