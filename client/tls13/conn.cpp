#include "client/tls13/conn.h"

#include <cstring>

namespace nv::tls13 {

TlsConn::TlsConn(std::unique_ptr<RecordLayer> rl, const CipherSuite& suite, bool is_client,
                 ConnectionInfo info)
    : rl_(std::move(rl)), suite_(suite), is_client_(is_client), info_(std::move(info)) {
  rl_->set_allow_ccs(false);
}

TlsConn::~TlsConn() = default;

Error TlsConn::FailRead(const Failure& f) {
  if (f.alert) {
    std::lock_guard<std::mutex> l(write_mu_);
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
        std::lock_guard<std::mutex> l(write_mu_);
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

bool TlsConn::WatchCarrier(std::shared_ptr<std::function<void()>> ready) {
  return rl_->raw().NotifyReadable([this, ready] {
    Failure fail;
    // The carrier is readable: this read does not wait. A timeout is the deadline's, which
    // the Read reports again.
    if (!rl_->ReadOnce(fail) && !fail.err.IsKind(ErrKind::kTimeout)) read_err_ = fail.err;
    if (InputReady() || !WatchCarrier(ready)) (*ready)();
  });
}

net::IoResult TlsConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  for (;;) {
    if (!pending_.empty()) {
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      return {n, Error()};
    }
    if (read_err_) return {0, read_err_};
    if (closed_) return {0, ErrClosed};
    Record rec;
    Failure fail;
    if (!rl_->Read(rec, fail)) {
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
  std::lock_guard<std::mutex> l(write_mu_);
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

Error TlsConn::SendKeyUpdate(bool request_peer) {
  std::lock_guard<std::mutex> l(write_mu_);
  if (write_err_) return write_err_;
  uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, uint8_t(request_peer ? 1 : 0)};
  if (Error e = rl_->Write(kHandshake, ku)) return write_err_ = e;
  rl_->SetWriteKey(suite_, NextTrafficSecret(suite_.hash, rl_->WriteSecret()));
  return Error();
}

Error TlsConn::CloseWith(std::optional<std::chrono::milliseconds> linger) {
  std::call_once(close_once_, [&] {
    // A writer blocked on a full socket holds the lock; then there is no clean way to add an
    // alert, and closing the raw connection below is what unblocks it.
    std::unique_lock<std::mutex> l(write_mu_, std::try_to_lock);
    if (l.owns_lock() && !write_err_) SendAlert(*rl_, Alert::kCloseNotify);
    closed_ = true;
    if (l.owns_lock()) l.unlock();
    close_err_ = linger ? rl_->raw().CloseLingering(*linger) : rl_->raw().Close();
  });
  return close_err_;
}

}  // namespace nv::tls13
