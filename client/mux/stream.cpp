#include "client/mux/stream.h"

#include <algorithm>
#include <cstring>

namespace nv::mux {

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, State st)
    : session_(std::move(s)), id_(id), state_(st) {}

Stream::~Stream() {
  ClearLocked();
  if (open_timer_) open_timer_->Stop();
  if (close_timer_) close_timer_->Stop();
}

uint16_t Stream::TakeFlags() {
  switch (state_) {
    case State::kInit:
      state_ = State::kSYNSent;
      return kFlagSYN;
    case State::kSYNReceived:
      state_ = State::kEstablished;
      return kFlagACK;
    default:
      return 0;
  }
}

void Stream::StopOpenTimer() {
  if (open_timer_) open_timer_->Stop();
}

Error Stream::SendWindowUpdate() {
  uint32_t delta;
  uint16_t flags;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dead_ || reset_) return Error();
    // What the peer may send is max minus what we still hold minus what it already may send.
    const uint32_t owed = static_cast<uint32_t>(rx_bytes_) + recv_window_;
    uint32_t max = session_->cfg_.MaxStreamWindowSize;
    delta = max > owed ? max - owed : 0;
    // With a consumer that may fall behind, what it has room for bounds the window. Asked only
    // when a grant is due or the peer is about to run dry (asking costs a system call, and the
    // carrier's reader asks for every stream it delivers to).
    if (room_ && (delta >= max / 2 || owed < kInputReserve)) {
      max = static_cast<uint32_t>(std::min<size_t>(max, size_t(kInputReserve) + room_()));
      delta = max > owed ? max - owed : 0;
    }
    flags = TakeFlags();
    if ((delta == 0 || delta < max / 2) && flags == 0) return Error();
    recv_window_ += delta;
  }
  return session_->SendFrame(Header{0, Type::kWindowUpdate, flags, id_, delta});
}

void Stream::QueueRoom() {
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    writable = TakeWritableLocked();
  }
  if (writable) writable();
}

Error Stream::ProcessFlags(uint16_t flags) {
  bool release_slot = false, remove = false;
  std::function<void()> notify;
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (flags & kFlagACK) {
      if (state_ == State::kSYNSent) state_ = State::kEstablished;
      StopOpenTimer();
      if (open_slot_held_) {
        open_slot_held_ = false;
        release_slot = true;
      }
    }
    if (flags & kFlagFIN) {
      remote_fin_ = true;
      if (local_fin_ && !removed_) {
        removed_ = remove = true;
        if (close_timer_) close_timer_->Stop();
      }
    }
    if (flags & kFlagRST) {
      reset_ = true;
      if (!removed_) removed_ = remove = true;
      if (open_slot_held_) {
        open_slot_held_ = false;
        release_slot = true;
      }
      StopOpenTimer();
      if (close_timer_) close_timer_->Stop();
    }
    if (flags & (kFlagFIN | kFlagRST)) notify = TakeNotifyLocked();
    if (flags & kFlagRST) writable = TakeWritableLocked();
  }
  if (flags & (kFlagFIN | kFlagRST)) NotifyBoth();  // an ACK changes no wait
  if (notify) notify();
  if (writable) writable();
  if (release_slot) session_->ReleaseOpenSlot();
  if (remove) session_->RemoveStream(id_);
  return Error();
}

void Stream::IncreaseSendWindow(uint32_t inc, uint16_t flags) {
  ProcessFlags(flags);
  bool candidate = false;
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    send_window_ += inc;
    candidate = write_candidate_;
    if (inc > 0) writable = TakeWritableLocked();
  }
  if (inc > 0) {
    write_cv_.notify_all();
    if (candidate) session_->woke_candidate_ = true;
  }
  if (writable) writable();
}

bool Stream::WaitOver(bool write) {
  std::lock_guard<std::mutex> l(mu_);
  if (user_closed_ || reset_ || dead_) return true;
  if (write) return local_fin_ || send_window_ > 0 || write_deadline_ != kNoDeadline;
  return rx_bytes_ > 0 || remote_fin_ || read_deadline_ != kNoDeadline;
}

void Stream::PushLocked(BlockPtr b) {
  Block* p = b.release();
  if (rx_tail_) {
    rx_tail_->next = p;
  } else {
    rx_head_ = p;
  }
  rx_tail_ = p;
}

void Stream::PopLocked() {
  BlockPtr b(rx_head_);
  rx_head_ = b->next;
  if (!rx_head_) rx_tail_ = nullptr;
  rx_off_ = 0;
}

void Stream::ClearLocked() {
  while (rx_head_) PopLocked();
  rx_bytes_ = 0;
}

void Stream::AppendLocked(std::span<const uint8_t> data) {
  if (rx_tail_ && rx_tail_->cap - rx_tail_->len >= data.size()) {
    std::memcpy(rx_tail_->data() + rx_tail_->len, data.data(), data.size());
    rx_tail_->len += data.size();
    return;
  }
  // Small payloads (an interactive stream's) share a block; a large one gets its own.
  constexpr size_t kMinBlock = 4096;
  BlockPtr b(Block::New(std::max(data.size(), kMinBlock)));
  std::memcpy(b->data(), data.data(), data.size());
  b->len = data.size();
  PushLocked(std::move(b));
}

Error Stream::ReadData(uint32_t n) {
  if (n == 0) return Error();
  {
    // The length comes from the peer: refuse it before reading (or allocating) a byte of it.
    std::lock_guard<std::mutex> l(mu_);
    if (n > recv_window_) return ErrRecvWindowExceeded;
  }
  // A payload already read ahead is copied from there; a larger one is read straight into a
  // block of its own, which then joins the stream's buffer as it is.
  BlockPtr whole;
  std::span<const uint8_t> ahead;
  bool candidate = false;
  std::function<void()> notify;
  if (session_->InBuffered() >= n) {
    ahead = session_->TakeIn(n);
  } else {
    whole.reset(Block::New(n));
    if (Error e = session_->ReadIn(std::span<uint8_t>(whole->data(), n))) return e;
    whole->len = n;
  }
  size_t taken = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n > recv_window_) return ErrRecvWindowExceeded;
    recv_window_ -= n;
    if (user_closed_ || reset_) return Error();  // nobody will read it
    bool wake = true;
    if (sink_ && rx_bytes_ == 0) {
      // The waiter takes it here, on this thread: no wake-up and no hand-over for a payload
      // its sink can pass on at once. Under mu_, so that a Close (or the waiter's wake-up)
      // never overlaps a sink still running, and the order of bytes is the order they came.
      const std::span<const uint8_t> data = whole ? std::span<const uint8_t>(whole->data(), n)
                                                  : ahead;
      const SinkResult r = sink_(data);
      taken = std::min<size_t>(r.taken, n);
      wake = r.wake || taken < n;
    }
    if (taken < n) {
      if (whole) {
        PushLocked(std::move(whole));
        if (taken > 0) rx_off_ = taken;  // nothing was buffered: the block is the head
      } else {
        AppendLocked(ahead.subspan(taken));
      }
      rx_bytes_ += n - taken;
      candidate = read_candidate_;
    }
    if (wake) notify = TakeNotifyLocked();
  }
  if (taken < n) {
    read_cv_.notify_all();
    if (candidate) session_->woke_candidate_ = true;
  }
  if (notify) notify();
  // What the sink took frees window as a Read does.
  if (taken > 0) SendWindowUpdate();
  return Error();
}

net::IoResult Stream::Read(std::span<uint8_t> out) {
  size_t n = 0;
  {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (user_closed_) return {0, ErrClosed};
      if (rx_bytes_ > 0) {
        while (n < out.size() && rx_head_) {
          Block& b = *rx_head_;
          const size_t k = std::min(out.size() - n, b.len - rx_off_);
          std::memcpy(out.data() + n, b.data() + rx_off_, k);
          n += k;
          rx_off_ += k;
          if (rx_off_ == b.len) PopLocked();
        }
        rx_bytes_ -= n;
        break;
      }
      if (out.empty()) return {0, Error()};
      if (reset_) return {0, ErrConnectionReset};
      if (remote_fin_) return {0, ErrEOF};
      if (dead_) return {0, dead_err_};
      if (read_deadline_ != kNoDeadline && Clock_t::now() >= read_deadline_) {
        return {0, ErrTimeout};
      }
      AwaitInput(l, kNoDeadline);
    }
  }
  // Granting window is best effort: a failure here means the session is gone, which the next
  // call reports.
  SendWindowUpdate();
  return {n, Error()};
}

bool Stream::InputReadyLocked() const {
  return user_closed_ || rx_bytes_ > 0 || reset_ || remote_fin_ || dead_ ||
         (read_deadline_ != kNoDeadline && Clock_t::now() >= read_deadline_);
}

bool Stream::AwaitInput(std::unique_lock<std::mutex>& l, Time until) {
  bool may_lead = true;
  for (;;) {
    if (InputReadyLocked()) return true;
    if (until != kNoDeadline && Clock_t::now() >= until) return false;
    if (read_deadline_ != kNoDeadline) {
      Time limit = until == kNoDeadline ? read_deadline_ : std::min(until, read_deadline_);
      read_cv_.wait_until(l, limit);
    } else if (may_lead && session_->can_lead_) {
      // Nobody reads the carrier: read it here, so the data wakes this thread directly.
      may_lead = false;
      LeadUnlocked(l, false, until);
      continue;
    } else {
      read_candidate_ = session_->can_lead_;
      if (until == kNoDeadline) {
        read_cv_.wait(l);
      } else {
        read_cv_.wait_until(l, until);
      }
      read_candidate_ = false;
    }
    may_lead = true;
  }
}

bool Stream::ReadPending() {
  std::lock_guard<std::mutex> l(mu_);
  return InputReadyLocked();
}

bool Stream::ReadableWithin(std::chrono::milliseconds wait) {
  const Time until = Clock_t::now() + wait;
  std::unique_lock<std::mutex> l(mu_);
  return AwaitInput(l, until);
}

Error Stream::WaitReadable() {
  std::unique_lock<std::mutex> l(mu_);
  AwaitInput(l, kNoDeadline);
  return Error();
}

bool Stream::NotifyReadable(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(mu_);
  // With a deadline the caller waits itself, so that the deadline is kept.
  if (InputReadyLocked() || read_deadline_ != kNoDeadline) return false;
  on_input_ = std::move(ready);
  return true;
}

bool Stream::NotifyInput(std::function<void()> ready, InputSink sink) {
  std::lock_guard<std::mutex> l(mu_);
  if (InputReadyLocked() || read_deadline_ != kNoDeadline) return false;
  on_input_ = std::move(ready);
  sink_ = std::move(sink);
  return true;
}

void Stream::LeadUnlocked(std::unique_lock<std::mutex>& l, bool write, Time until) {
  leaders_++;
  l.unlock();
  if (session_->TryTakeRole()) session_->LeadFor(*this, write, until);
  l.lock();
  leaders_--;
}

net::IoResult Stream::Write(std::span<const uint8_t> in) {
  size_t done = 0;
  bool may_lead = true;
  while (done < in.size()) {
    uint32_t k;
    uint16_t flags;
    Time deadline;
    {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        if (auto f = WriteFailLocked(done); f.err) return f;
        if (send_window_ > 0) break;
        if (write_deadline_ != kNoDeadline) {
          if (Clock_t::now() >= write_deadline_) return {done, ErrTimeout};
          write_cv_.wait_until(l, write_deadline_);
        } else if (may_lead && session_->can_lead_) {
          // The grant wakes this thread straight from the carrier.
          may_lead = false;
          LeadUnlocked(l, true);
          continue;
        } else {
          write_candidate_ = session_->can_lead_;
          write_cv_.wait(l);
          write_candidate_ = false;
        }
        may_lead = true;
      }
      deadline = write_deadline_;
    }
    // A full queue holds this writer as a closed window does.
    if (!session_->AwaitQueueRoom(deadline)) return {done, ErrTimeout};
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto f = WriteFailLocked(done); f.err) return f;
      k = static_cast<uint32_t>(std::min<size_t>(send_window_, in.size() - done));
      if (k == 0) continue;
      send_window_ -= k;
      flags = TakeFlags();
    }
    if (Error e = session_->SendFrame(Header{0, Type::kData, flags, id_, k},
                                      in.subspan(done, k))) {
      return {done, e};
    }
    done += k;
  }
  return {done, Error()};
}

net::IoResult Stream::WriteFailLocked(size_t done) const {
  if (user_closed_ || local_fin_) return {done, ErrClosed};
  if (reset_) return {done, ErrConnectionReset};
  if (dead_) return {done, dead_err_};
  return {done, Error()};
}

net::IoResult Stream::TryWrite(std::span<const uint8_t> in) {
  if (in.empty()) return {0, Error()};
  uint32_t k;
  uint16_t flags;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto f = WriteFailLocked(0); f.err) return f;
    if (write_deadline_ != kNoDeadline && Clock_t::now() >= write_deadline_) {
      return {0, ErrTimeout};
    }
    if (send_window_ == 0) return {0, Error()};
    // The queue is the session's: asked without this stream's lock held across it.
  }
  if (!session_->QueueHasRoom()) return {0, Error()};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto f = WriteFailLocked(0); f.err) return f;
    if (send_window_ == 0) return {0, Error()};
    k = static_cast<uint32_t>(std::min<size_t>(send_window_, in.size()));
    send_window_ -= k;
    flags = TakeFlags();
  }
  if (Error e = session_->SendFrame(Header{0, Type::kData, flags, id_, k}, in.first(k))) {
    return {0, e};
  }
  return {k, Error()};
}

bool Stream::WritableWithin(std::chrono::milliseconds wait) {
  const Time until = Clock_t::now() + wait;
  std::unique_lock<std::mutex> l(mu_);
  // The session's reader takes the carrier up by itself while nobody leads, so a grant comes in
  // without this thread reading for it.
  if (!write_cv_.wait_until(l, until, [&] { return RoomOrEndLocked(); })) return false;
  l.unlock();
  return session_->AwaitQueueRoom(until);
}

void Stream::LimitInput(std::function<size_t()> room) {
  std::lock_guard<std::mutex> l(mu_);
  if (!user_closed_) room_ = std::move(room);
}

bool Stream::NotifyWritable(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(mu_);
  if (write_deadline_ != kNoDeadline) return false;
  if (RoomOrEndLocked()) {
    // Window, but the session's queue may be full: then its room wakes this writer instead.
    if (user_closed_ || local_fin_ || reset_ || dead_) return false;
    if (!session_->NotifyQueueRoom(weak_from_this())) return false;
  }
  on_writable_ = std::move(ready);
  return true;
}

net::IoResult Stream::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  auto whole = net::Adjacent(parts);
  if (!whole) return StreamConn::WriteGather(parts);
  return Write(*whole);
}

Error Stream::Close() {
  std::call_once(close_once_, [&] {
    bool send_fin = false, remove = false, release_slot = false, leading;
    std::function<size_t()> room;  // let go outside the lock
    uint16_t flags = 0;
    std::function<void()> notify;
    std::function<void()> writable;
    {
      std::lock_guard<std::mutex> l(mu_);
      user_closed_ = true;
      room = std::move(room_);
      notify = TakeNotifyLocked();
      writable = TakeWritableLocked();
      leading = leaders_ > 0;
      ClearLocked();
      if (!dead_ && !reset_ && !local_fin_) {
        local_fin_ = true;
        send_fin = true;
        flags = TakeFlags() | kFlagFIN;
        if (remote_fin_) {
          removed_ = remove = true;
        }
      } else if (!removed_) {
        removed_ = remove = true;
      }
      if (remove && open_slot_held_) {
        open_slot_held_ = false;
        release_slot = true;
        StopOpenTimer();
      }
    }
    NotifyBoth();
    KickIfLeading(leading);
    if (notify) notify();
    if (writable) writable();
    if (send_fin) {
      close_err_ = session_->SendFrame(Header{0, Type::kWindowUpdate, flags, id_, 0});
      if (!remove && !close_err_) {
        std::weak_ptr<Stream> ws = weak_from_this();
        std::lock_guard<std::mutex> l(mu_);
        if (!removed_) {
          close_timer_ = session_->clock_.AfterFunc(session_->cfg_.StreamCloseTimeout, [ws] {
            if (auto st = ws.lock()) st->CloseTimeout();
          });
        }
      }
    }
    if (release_slot) session_->ReleaseOpenSlot();
    if (remove) session_->RemoveStream(id_);
  });
  return close_err_;
}

void Stream::CloseTimeout() {
  bool reset = false, leading;
  std::function<void()> notify;
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!removed_ && !remote_fin_) {
      removed_ = reset = reset_ = true;
      notify = TakeNotifyLocked();
      writable = TakeWritableLocked();
    }
    leading = leaders_ > 0;
  }
  NotifyBoth();
  if (notify) notify();
  if (writable) writable();
  if (!reset) return;
  KickIfLeading(leading);
  session_->RemoveStream(id_);
  session_->SendFrame(Header{0, Type::kWindowUpdate, kFlagRST, id_, 0});
}

void Stream::ForceClose(const Error& why) {
  std::function<void()> notify;
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    dead_ = true;
    dead_err_ = why;
    removed_ = true;
    StopOpenTimer();
    if (close_timer_) close_timer_->Stop();
    notify = TakeNotifyLocked();
    writable = TakeWritableLocked();
  }
  NotifyBoth();
  if (notify) notify();
  if (writable) writable();
}

Error Stream::SetDeadline(Time t) {
  bool leading;
  std::function<void()> notify;
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    read_deadline_ = write_deadline_ = t;
    leading = leaders_ > 0 && t != kNoDeadline;
    // A waiter without a thread goes back to a thread of its own, which keeps the deadline.
    if (t != kNoDeadline) notify = TakeNotifyLocked();
    if (t != kNoDeadline) writable = TakeWritableLocked();
  }
  NotifyBoth();
  KickIfLeading(leading);
  if (notify) notify();
  if (writable) writable();
  return Error();
}

Error Stream::SetReadDeadline(Time t) {
  bool leading;
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> l(mu_);
    read_deadline_ = t;
    leading = leaders_ > 0 && t != kNoDeadline;
    if (t != kNoDeadline) notify = TakeNotifyLocked();
  }
  read_cv_.notify_all();
  KickIfLeading(leading);
  if (notify) notify();
  return Error();
}

Error Stream::SetWriteDeadline(Time t) {
  bool leading;
  std::function<void()> writable;
  {
    std::lock_guard<std::mutex> l(mu_);
    write_deadline_ = t;
    leading = leaders_ > 0 && t != kNoDeadline;
    if (t != kNoDeadline) writable = TakeWritableLocked();
  }
  write_cv_.notify_all();
  KickIfLeading(leading);
  if (writable) writable();
  return Error();
}

}  // namespace nv::mux
