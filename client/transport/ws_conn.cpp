#include "client/transport/ws_conn.h"

#include "common/net/readable_watch.h"

namespace nv::transport {

namespace {
// How long a close waits for the carrier to take a message a TryWrite left behind.
constexpr std::chrono::seconds kCloseFlushTimeout{5};
}  // namespace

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
  return ReadLocked(buf);
}

net::IoResult wsConn::TryRead(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> rl(read_mu_);
  framer_.set_trying(true);
  auto r = ReadLocked(buf);
  framer_.set_trying(false);
  return r;
}

net::IoResult wsConn::ReadLocked(std::span<uint8_t> buf) {
  framer_.set_read_want(buf.size());
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_) return {0, ErrClosed};
  }
  for (;;) {
    if (has_reader_) {
      bool end = false;
      auto r = framer_.ReadPayload(buf, &end);
      if (r.err.Is(WsFramer::ErrNotYet)) return {};
      if (r.err) {
        Close();
        return r;
      }
      if (!end) return r;  // an empty buffer also lands here, with 0 bytes
      has_reader_ = false;
    }
    if (Error e = framer_.NextMessage()) {
      if (e.Is(WsFramer::ErrNotYet)) return {};
      Close();
      return {0, e};
    }
    has_reader_ = true;
  }
}

bool wsConn::ClosesWithoutWaiting() const {
  return !framer_.OutputPending() && framer_.raw_ptr()->ClosesWithoutWaiting();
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
  switch (framer_.Holds()) {
    case WsFramer::Held::kWanting:
      // Nothing is held for a connection that waits (but the start of a header).
      framer_.ReleaseIdle();
      return framer_.raw().NotifyReadable(std::move(ready));
    case WsFramer::Held::kReady:
      // What is held is read at once; a reader that takes only what has come is woken on the
      // watch's next turn for it, as the carrier's input would wake it.
      return ReadsWithoutWaiting() && net::ReadableWatch::Shared().Post(std::move(ready));
    case WsFramer::Held::kAnswer:
      break;
  }
  return false;
}

net::IoResult wsConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> wl(write_mu_);
  if (Error e = BeginWrite()) return {0, e};
  Error err = EndWrite(framer_.WriteMessage(kWsOpBinary, buf));
  if (err) return {0, err};
  return {buf.size(), {}};
}

net::IoResult wsConn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  std::lock_guard<std::mutex> wl(write_mu_);
  if (Error e = BeginWrite()) return {0, e};
  size_t total = 0;
  for (auto part : parts) total += part.size();
  Error err = EndWrite(framer_.WriteMessages(kWsOpBinary, parts));
  if (err) return {0, err};
  return {total, {}};
}

net::IoResult wsConn::TryWrite(std::span<const uint8_t> buf) {
  bool deadline;
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_) return {0, ErrClosed};
    deadline = write_deadline_.at != Time{};
  }
  // The watchdog keeps a write deadline only for a write that waits.
  if (deadline) return Write(buf);
  std::lock_guard<std::mutex> wl(write_mu_);
  auto r = framer_.TryWriteMessage(kWsOpBinary, buf, weak_from_this());
  if (r.err) {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_) r.err = ErrClosed;
  }
  return r;
}

bool wsConn::WritableWithin(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> wl(write_mu_);
  return !framer_.OutputPending() || framer_.raw().WritableWithin(wait);
}

std::function<void()> wsConn::TakeWritable() {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (!writable_) return nullptr;
  auto f = std::move(*writable_);
  writable_.reset();
  return f;
}

bool wsConn::NotifyWritable(std::function<void()> ready) {
  auto slot = std::make_shared<std::function<void()>>(std::move(ready));
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    // With a deadline the caller waits itself, so that the deadline is kept.
    if (closed_ || write_deadline_.at != Time{}) return false;
    writable_ = slot;
  }
  std::lock_guard<std::mutex> wl(write_mu_);
  std::weak_ptr<wsConn> self = weak_from_this();
  const bool parked = framer_.NotifyWritable(self, [self, slot] {
    auto c = self.lock();
    if (!c) return;
    std::function<void()> ready;
    {
      std::lock_guard<std::mutex> l(c->deadline_mu_);
      if (c->writable_ != slot) return;  // a write deadline took it first
      ready = std::move(*slot);
      c->writable_.reset();
    }
    if (ready) ready();
  });
  if (!parked) {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (writable_ == slot) writable_.reset();
  }
  return parked;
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

Error wsConn::CloseWith(std::optional<std::chrono::milliseconds> linger, bool flush) {
  std::call_once(close_once_, [this, linger, flush] {
    bool timed_out;
    {
      std::lock_guard<std::mutex> l(deadline_mu_);
      closed_ = true;
      auto& d = write_deadline_;
      if (d.active && d.at != Time{} && clock_.Now() >= d.at) d.timedOut = true;
      timed_out = d.timedOut;
      d.active = false;
      ArmWriteDeadline();
    }
    auto close_raw = [this, linger] {
      return linger ? framer_.raw().CloseLingering(*linger) : framer_.raw().Close();
    };
    // No close message: the tunnel above has already ended its own conversation. A message
    // TryWrite took is part of it, and goes first; so does one a Write is sending, unless the
    // write is past its deadline.
    const bool later = flush && framer_.FlushBeforeClose(
                                    kCloseFlushTimeout, timed_out,
                                    [close_raw] { (void)close_raw(); }, weak_from_this().lock());
    if (auto ready = TakeWritable()) ready();
    if (!later) close_err_ = close_raw();
  });
  return close_err_;
}

Error wsConn::SetReadDeadline(Time t) {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (closed_) return ErrClosed;
  return framer_.raw().SetReadDeadline(t);
}

Error wsConn::SetWriteDeadline(Time t) {
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_) return ErrClosed;
    write_deadline_.at = t;
    ArmWriteDeadline();
    // A waiter for room now waits itself, so that the deadline is kept.
    if (t != Time{} && writable_) {
      ready = std::move(*writable_);
      writable_.reset();
    }
  }
  if (ready) ready();
  return {};
}

Error wsConn::SetDeadline(Time t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

}  // namespace nv::transport
