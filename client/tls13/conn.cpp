#include "client/tls13/conn.h"

#include <cstring>

namespace nv::tls13 {

namespace {
// How long Close waits to hand the close_notify alert (and what is queued before it) to the
// carrier.
constexpr Duration kCloseNotifyTimeout = std::chrono::seconds(5);
}  // namespace

TlsConn::TlsConn(std::unique_ptr<RecordLayer> rl, const CipherSuite& suite, bool is_client,
                 ConnectionInfo info)
    : rl_(std::move(rl)), suite_(suite), is_client_(is_client), info_(std::move(info)) {
  rl_->set_allow_ccs(false);
}

TlsConn::~TlsConn() = default;

Error TlsConn::FailRead(const Failure& f) {
  if (f.alert) {
    std::lock_guard<net::CarrierOutput> l(write_mu_);
    if (!write_err_) SendAlert(*rl_, *f.alert);
  }
  read_err_ = f.err;
  return read_err_;
}

bool TlsConn::HandlePostHandshake(ByteView msg, Failure& fail) {
  switch (msg[0]) {
    case kNewSessionTicket:
      // Tickets are not kept: every connection makes a full handshake.
      if (!is_client_) {
        fail = {Alert::kUnexpectedMessage, Error::New("tls: unexpected NewSessionTicket")};
        return false;
      }
      return true;
    case kKeyUpdate: {
      if (msg.size() != 5 || msg[4] > 1) {
        fail = {Alert::kDecodeError, Error::New("tls: malformed KeyUpdate")};
        return false;
      }
      if (post_.Pending()) {
        fail = {Alert::kUnexpectedMessage, Error::New("tls: KeyUpdate not at a record boundary")};
        return false;
      }
      rl_->SetReadKey(suite_, NextTrafficSecret(suite_.hash, rl_->ReadSecret()));
      if (msg[4] == 1) {
        std::lock_guard<net::CarrierOutput> l(write_mu_);
        if (write_err_) return true;
        uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, 0};
        if (Error e = rl_->Write(kHandshake, ku)) {
          write_err_ = e;
          return true;
        }
        rl_->SetWriteKey(suite_, NextTrafficSecret(suite_.hash, rl_->WriteSecret()));
      }
      return true;
    }
    default:
      fail = {Alert::kUnexpectedMessage,
              Errorf("tls: unexpected post-handshake message type {}", msg[0])};
      return false;
  }
}

void TlsConn::ReleaseIdle() {
  rl_->ReleaseIfEmpty();
  // A writer at work keeps its buffer; it is looked at again at the next wait.
  std::unique_lock<net::CarrierOutput> l(write_mu_, std::try_to_lock);
  if (l.owns_lock()) rl_->ReleaseOutIfEmpty();
}

size_t TlsConn::BufferBytes() {
  std::lock_guard<net::CarrierOutput> l(write_mu_);
  return rl_->BufferBytes();
}

bool TlsConn::WatchCarrier(std::shared_ptr<std::function<void()>> ready) {
  ReleaseIdle();
  return rl_->raw().NotifyReadable([this, ready] {
    Failure fail;
    // The carrier is readable: this read does not wait. What came with it (the rest of a
    // record whose header it brought) is taken too, as far as it is there: parking again for
    // it costs a registration and a wake. A timeout is the deadline's, which the Read reports
    // again.
    bool ok = rl_->ReadOnce(fail);
    while (ok && !InputReady() && rl_->raw().ReadsWithoutWaiting()) ok = rl_->TryReadOnce(fail);
    if (!ok && fail.err && !fail.err.IsKind(ErrKind::kTimeout)) read_err_ = fail.err;
    if (InputReady() || !WatchCarrier(ready)) (*ready)();
  });
}

net::IoResult TlsConn::ReadSome(std::span<uint8_t> buf, bool wait) {
  if (buf.empty()) return {0, Error()};
  rl_->set_read_want(buf.size());
  for (;;) {
    if (!pending_.empty()) {
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      // A reader that takes a record at a time holds no buffer between records.
      if (pending_.empty()) rl_->ReleaseIfDrained();
      return {n, Error()};
    }
    if (read_err_) return {0, read_err_};
    if (closed_) return {0, ErrClosed};
    Record rec;
    Failure fail;
    if (!rl_->Read(rec, fail, wait)) {
      if (!wait && !fail.err && !fail.alert) {
        // The next record has not come whole: what the carrier has of it now, if anything.
        if (rl_->TryReadOnce(fail)) continue;
        if (!fail.err) return {0, Error()};
      }
      if (closed_) return {0, ErrClosed};
      // An I/O timeout leaves the connection usable; the record layer keeps partial input.
      if (!fail.alert && fail.err.IsKind(ErrKind::kTimeout)) return {0, fail.err};
      return {0, FailRead(fail)};
    }
    switch (rec.type) {
      case kApplicationData:
        if (post_.Pending()) {
          return {0, FailRead({Alert::kUnexpectedMessage,
                               Error::New("tls: application data inside a handshake message")})};
        }
        pending_ = rec.payload;
        continue;
      case kAlertRecord: {
        bool close_notify = false;
        read_err_ = AlertRecordError(rec.payload, close_notify);
        return {0, read_err_};
      }
      case kHandshake: {
        post_.Feed(rec.payload);
        Bytes msg;
        while (post_.Pop(msg, fail)) {
          if (!HandlePostHandshake(msg, fail)) return {0, FailRead(fail)};
        }
        if (fail.err) return {0, FailRead(fail)};
        continue;
      }
      default:
        return {0, FailRead({Alert::kUnexpectedMessage, Error::New("tls: unexpected record")})};
    }
  }
}

net::IoResult TlsConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard<net::CarrierOutput> l(write_mu_);
  if (closed_) return {0, ErrClosed};
  if (write_err_) return {0, write_err_};
  if (buf.empty()) return {0, Error()};
  Error e = rl_->Write(kApplicationData, buf);
  if (e) {
    if (closed_) return {0, ErrClosed};
    // A timeout may have cut a record in half: the stream is no longer usable for writing.
    write_err_ = e;
    return {0, e};
  }
  return {buf.size(), Error()};
}

// Plaintext is taken a record's worth at a time, each sealed only once the carrier took every
// record before it.
net::IoResult TlsConn::TryWrite(std::span<const uint8_t> buf) {
  std::lock_guard<net::CarrierOutput> l(write_mu_);
  if (closed_) return {0, ErrClosed};
  if (write_err_) return {0, write_err_};
  size_t done = 0;
  while (done < buf.size()) {
    if (Error e = rl_->TryFlush()) {
      if (closed_) return {done, ErrClosed};
      // A passed deadline leaves the queue whole, the stream usable.
      if (e.IsKind(ErrKind::kTimeout)) return {done, e};
      write_err_ = e;
      break;
    }
    if (rl_->OutPending()) break;
    size_t n = std::min(buf.size() - done, kMaxPlaintext);
    if (Error e = rl_->Seal(kApplicationData, buf.subspan(done, n))) {
      write_err_ = e;
      break;
    }
    done += n;
  }
  // The carrier cannot send the rest on by itself (a write deadline): it goes out here.
  if (!write_err_ && rl_->OutPending() && !write_mu_.WaitRoomLocked(weak_from_this())) {
    if (Error e = rl_->Flush()) write_err_ = e;
  }
  if (closed_) return {done, ErrClosed};
  return {done, write_err_};
}

bool TlsConn::SendQueued() {
  if (write_err_) return false;
  if (Error e = rl_->TryFlush()) {
    if (!e.IsKind(ErrKind::kTimeout)) write_err_ = e;
    return false;
  }
  return rl_->OutPending();
}

bool TlsConn::NotifyWritable(std::function<void()> ready) {
  std::lock_guard<net::CarrierOutput> l(write_mu_);
  if (closed_ || write_err_) return false;
  return write_mu_.NotifyWritableLocked(weak_from_this(), rl_->OutPending(), std::move(ready));
}

Error TlsConn::SendKeyUpdate(bool request_peer) {
  std::lock_guard<net::CarrierOutput> l(write_mu_);
  if (write_err_) return write_err_;
  uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, uint8_t(request_peer ? 1 : 0)};
  if (Error e = rl_->Write(kHandshake, ku)) return write_err_ = e;
  rl_->SetWriteKey(suite_, NextTrafficSecret(suite_.hash, rl_->WriteSecret()));
  return Error();
}

Error TlsConn::CloseWith(std::optional<std::chrono::milliseconds> linger) {
  std::call_once(close_once_, [&] {
    // The deadline comes first: a writer blocked on a full socket holds the lock, and the
    // deadline ends its wait (a record it cut in half fails the stream for writing, and no alert
    // follows). Every other holder holds it for a moment only, above all the carrier's readiness
    // sending queued records on, on the watch's thread: the close waits for it, or the records
    // it had not sent yet would go with the connection and the peer read a stream cut inside
    // its last records. Then the records a TryWrite left queued go out before the alert; a peer
    // that takes nothing more holds the close for kCloseNotifyTimeout, not for ever.
    (void)rl_->raw().SetWriteDeadline(Clock_t::now() + kCloseNotifyTimeout);
    std::unique_lock<net::CarrierOutput> l(write_mu_, std::defer_lock);
    bool left = false;
    bool alert_left = false;
    if (!ClosesWithoutWaiting()) {
      l.lock();
      if (!write_err_) SendAlert(*rl_, Alert::kCloseNotify);
    } else if (l.try_lock()) {
      // What the carrier has room for goes now. A carrier without room (a peer that stopped
      // reading) has a worker wait for it, under the same limit, and close the carrier
      // after: the closer may be the watch's own thread.
      if (!write_err_) {
        left = !QueueAlert(*rl_, Alert::kCloseNotify) && !rl_->TryFlush() && rl_->OutPending();
      }
    } else {
      // The closer may be the watch's own thread, which must not wait for the holder: a worker
      // waits for it, then sends the queued records and the alert.
      left = alert_left = true;
    }
    closed_ = true;
    if (l.owns_lock()) l.unlock();
    if (left && FinishCloseLater(linger, alert_left)) return;
    close_err_ = linger ? rl_->raw().CloseLingering(*linger) : rl_->raw().Close();
  });
  return close_err_;
}

bool TlsConn::FinishCloseLater(std::optional<std::chrono::milliseconds> linger, bool alert) {
  auto self = weak_from_this().lock();
  // Without a worker the carrier closes now, without the rest of the alert.
  return self && net::FinishOnWorker([self, linger, alert] {
           {
             std::lock_guard<net::CarrierOutput> l(self->write_mu_);
             if (!alert) {
               (void)self->rl_->Flush();
             } else if (!self->write_err_) {
               SendAlert(*self->rl_, Alert::kCloseNotify);
             }
           }
           net::StreamConn& raw = self->rl_->raw();
           (void)(linger ? raw.CloseLingering(*linger) : raw.Close());
         });
}

}  // namespace nv::tls13
