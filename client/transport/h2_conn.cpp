/*
 * Puts deadlines and a single close around the reads and writes of one HTTP/2 stream. An operation
 * takes its direction's mutex, passes beginIO, which refuses it or arms a timer, runs on the
 * stream, and ends in endIO, which disarms the timer and settles the error. A timer that fires
 * marks its direction as timed out and closes the connection through the clean-up given at the
 * start. Close and the deadline setters take only deadline_mu_, so they get through while a read
 * or write is blocked.
 */
#include "client/transport/h2_conn.h"

namespace nv::transport {

// Uses new because the constructor is private to make_shared. Shared ownership is required: Arm
// relies on weak_from_this.
std::shared_ptr<http2Conn> http2Conn::New(std::shared_ptr<H2Stream> stream,
                                          std::function<void()> onClose, net::Addr local,
                                          net::Addr remote, rt::Clock& clock) {
  return std::shared_ptr<http2Conn>(new http2Conn(std::move(stream), std::move(onClose),
                                                  std::move(local), std::move(remote), clock));
}

http2Conn::http2Conn(std::shared_ptr<H2Stream> stream, std::function<void()> onClose,
                     net::Addr local, net::Addr remote, rt::Clock& clock)
    : stream_(std::move(stream)),
      onClose_(std::move(onClose)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      clock_(clock) {}

// Runs the dial's clean-up if nobody closed the connection before; otherwise the once flag makes
// this a no-op.
http2Conn::~http2Conn() { Close(); }

net::IoResult http2Conn::Read(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> l(readMu_);
  if (Error e = beginIO(readDeadline_)) return {0, e};
  auto r = stream_->Read(buf);
  // Only the error is replaced: r.n stays, so a count can come together with a timeout.
  r.err = endIO(readDeadline_, r.err);
  return r;
}

net::IoResult http2Conn::TryRead(std::span<uint8_t> buf) {
  std::lock_guard<std::mutex> l(readMu_);
  if (Error e = beginIO(readDeadline_)) return {0, e};
  auto r = stream_->TryRead(buf);
  r.err = endIO(readDeadline_, r.err);
  return r;
}

bool http2Conn::NotifyReadable(std::function<void()> ready) {
  {
    // A read deadline is a timer of its own: the caller waits by itself then.
    std::lock_guard<std::mutex> l(deadline_mu_);
    // False means that ready was not taken and will not be called.
    if (closed_ || readDeadline_.at != Time{}) return false;
  }
  return stream_->NotifyReadable(std::move(ready));
}

net::IoResult http2Conn::Write(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> l(writeMu_);
  if (Error e = beginIO(writeDeadline_)) return {0, e};
  auto r = stream_->Write(buf);
  r.err = endIO(writeDeadline_, r.err);
  return r;
}

net::IoResult http2Conn::TryWrite(std::span<const uint8_t> buf) {
  std::lock_guard<std::mutex> l(writeMu_);
  if (Error e = beginIO(writeDeadline_)) return {0, e};
  auto r = stream_->TryWrite(buf);
  r.err = endIO(writeDeadline_, r.err);
  return r;
}

bool http2Conn::NotifyWritable(std::function<void()> ready) {
  {
    // A write deadline is a timer of its own: the caller waits by itself then.
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_ || writeDeadline_.at != Time{}) return false;
  }
  // With room already there the stream still takes ready and calls it on another thread, whereas
  // NotifyReadable returns false when input is waiting.
  return stream_->NotifyWritable(std::move(ready));
}

net::IoResult http2Conn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  auto whole = net::Adjacent(parts);
  if (!whole) return StreamConn::WriteGather(parts);
  return net::WriteAll(*this, *whole);
}

Error http2Conn::beginIO(http2Deadline& d) {
  std::lock_guard<std::mutex> l(deadline_mu_);
  if (closed_) return ErrClosed;
  // A deadline equal to now has passed. closed_ stays untouched, so a later deadline makes the
  // connection usable again.
  if (d.at != Time{} && clock_.Now() >= d.at) return ErrTimeout;
  d.active = true;
  d.timedOut = false;
  Arm(d);
  return {};
}

Error http2Conn::endIO(http2Deadline& d, Error result) {
  std::lock_guard<std::mutex> l(deadline_mu_);
  d.active = false;
  Stop(d);
  // Tested before closed_, because OnTimer sets both and the caller would otherwise see ErrClosed
  // instead of the timeout.
  if (d.timedOut) return ErrTimeout;
  // After Close the stream reports the session's end; the caller sees a closed connection.
  if (result && closed_ && !result.IsKind(ErrKind::kEof)) return ErrClosed;
  return result;
}

void http2Conn::Stop(http2Deadline& d) {
  // Stopping a timer cannot recall a callback already waiting for the lock. If it was armed at
  // generation 1, this makes it 2 and OnTimer drops the late call.
  ++d.generation;
  if (d.timer) {
    d.timer->Stop();
    d.timer.reset();
  }
}

void http2Conn::Arm(http2Deadline& d) {
  Stop(d);
  if (!d.active || d.at == Time{}) return;
  uint64_t gen = d.generation;
  // A strong reference would form a cycle, as the connection owns the timer. The raw pointer
  // points into the connection and is used only once lock() has succeeded.
  std::weak_ptr<http2Conn> self = weak_from_this();
  http2Deadline* which = &d;
  d.timer = clock_.AfterFunc(d.at - clock_.Now(), [self, which, gen] {
    if (auto c = self.lock()) c->OnTimer(which, gen);
  });
}

void http2Conn::OnTimer(http2Deadline* d, uint64_t generation) {
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_ || !d->active || d->generation != generation) return;
    d->timedOut = true;
    // Set under the same lock as timedOut, so no new operation starts before Close, which needs
    // the lock itself, gets to run.
    closed_ = true;
  }
  Close();
}

Error http2Conn::SetDeadlines(bool read, bool write, Time t) {
  {
    std::lock_guard<std::mutex> l(deadline_mu_);
    if (closed_) return ErrClosed;
    if (read) {
      readDeadline_.at = t;
      // An operation under way gets the new deadline at once, and Time{} just stops its timer.
      // When idle, only the time is kept until beginIO arms it.
      Arm(readDeadline_);
    }
    if (write) {
      writeDeadline_.at = t;
      Arm(writeDeadline_);
    }
  }
  // A writer waiting without a thread now waits its own way, under the deadline.
  if (write && t != Time{}) stream_->CancelWritable();
  return {};
}

Error http2Conn::Close() {
  // closed_ cannot decide this, since OnTimer sets it beforehand. onClose_ runs without
  // deadline_mu_, which operations it ends need in endIO, and must not call Close on this
  // connection: call_once cannot be re-entered.
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard<std::mutex> l(deadline_mu_);
      closed_ = true;
      Stop(readDeadline_);
      Stop(writeDeadline_);
    }
    if (onClose_) onClose_();
  });
  return {};
}

}  // namespace nv::transport
