#include "client/transport/ws_conn.h"

namespace nv::transport {

std::shared_ptr<wsConn> wsConn::New(net::StreamConnPtr raw, WsRole role, std::string leftover,
                                    rt::Clock& clock) {
  return std::shared_ptr<wsConn>(new wsConn(std::move(raw), role, std::move(leftover), clock));
}

wsConn::wsConn(net::StreamConnPtr raw, WsRole role, std::string leftover, rt::Clock& clock)
    : framer_(std::move(raw), role, std::move(leftover)), clock_(clock) {}

wsConn::~wsConn() {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (write_deadline_.timer) write_deadline_.timer->Stop();
}

net::IoResult wsConn::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> rl(read_mu_);
  framer_.set_read_want(buf.size());
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_) return {0, ErrClosed};
  }
  for (;;) {
    if (has_reader_) {
      bool end = false;
      auto r = framer_.ReadPayload(buf, &end);
      if (r.err) {
        Close();
        return r;
      }
      if (!end) return r;  // an empty buffer also lands here, with 0 bytes
      has_reader_ = false;
    }
    if (Error e = framer_.NextMessage()) {
      Close();
      return {0, e};
    }
    has_reader_ = true;
  }
}

// Each of these counts as a Read: read_mu_ keeps the frame layer's buffer still. Carrier input
// may turn out to be a control frame, after which the Read waits on; that costs a wait, never a
// lost wake-up.
bool wsConn::ReadPending() {
  std::lock_guard<std::mutex> rl(read_mu_);
  return framer_.Buffered() || framer_.raw().ReadPending();
}

bool wsConn::ReadableWithin(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> rl(read_mu_);
  return framer_.Buffered() || framer_.raw().ReadableWithin(wait);
}

Error wsConn::WaitReadable() {
  std::lock_guard<std::mutex> rl(read_mu_);
  if (framer_.Buffered()) return {};
  return framer_.raw().WaitReadable();
}

bool wsConn::NotifyReadable(std::function<void()> ready) {
  std::lock_guard<std::mutex> rl(read_mu_);
  if (framer_.Buffered()) return false;
  // Nothing is held for a connection that waits.
  framer_.ReleaseIdle();
  return framer_.raw().NotifyReadable(std::move(ready));
}

net::IoResult wsConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> wl(write_mu_);
  if (Error e = BeginWrite()) return {0, e};
  Error err = EndWrite(framer_.WriteMessage(kWsOpBinary, buf));
  if (err) return {0, err};
  return {buf.size(), {}};
}

Error wsConn::BeginWrite() {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (closed_) return ErrClosed;
  if (write_deadline_.at != Time{} && clock_.Now() >= write_deadline_.at) return ErrTimeout;
  write_deadline_.active = true;
  write_deadline_.timedOut = false;
  ArmWriteDeadline();
  return {};
}

Error wsConn::EndWrite(Error sendErr) {
  std::lock_guard<std::mutex> l(deadline_mu_);
  write_deadline_.active = false;
  ArmWriteDeadline();
  if (write_deadline_.timedOut) return ErrTimeout;
  return sendErr;
}

void wsConn::ArmWriteDeadline() {
  auto& d = write_deadline_;
  ++d.generation;
  if (d.timer) {
    d.timer->Stop();
    d.timer.reset();
  }
  if (!d.active || d.at == Time{}) return;
  uint64_t gen = d.generation;
  std::weak_ptr<wsConn> self = weak_from_this();
  d.timer = clock_.AfterFunc(d.at - clock_.Now(), [self, gen] {
    if (auto c = self.lock()) c->OnWatchdog(gen);
  });
}

void wsConn::OnWatchdog(uint64_t generation) {
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_ || !write_deadline_.active || write_deadline_.generation != generation) return;
    write_deadline_.timedOut = true;
    closed_ = true;
  }
  Close();
}

Error wsConn::CloseWith(std::optional<std::chrono::milliseconds> linger) {
  std::call_once(close_once_, [this, linger] {
    {
      std::lock_guard<std::mutex> l(deadline_mu_);
      closed_ = true;
      auto& d = write_deadline_;
      if (d.active && d.at != Time{} && clock_.Now() >= d.at) d.timedOut = true;
      d.active = false;
      ArmWriteDeadline();
    }
    // No close message: the tunnel above has already ended its own conversation.
    close_err_ = linger ? framer_.raw().CloseLingering(*linger) : framer_.raw().Close();
  });
  return close_err_;
}

Error wsConn::SetReadDeadline(Time t) {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (closed_) return ErrClosed;
  return framer_.raw().SetReadDeadline(t);
}

Error wsConn::SetWriteDeadline(Time t) {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (closed_) return ErrClosed;
  write_deadline_.at = t;
  ArmWriteDeadline();
  return {};
}

Error wsConn::SetDeadline(Time t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

}  // namespace nv::transport
