/*
 * Wraps one QStream at a time and, until the first bytes are read, can swap it for a newly opened
 * one. Write keeps a copy of what went out, and when a read or write fails, Carry opens a stream,
 * replays the copy and puts the new stream in s_. NoteAnswer ends that phase, after which the
 * calls go straight to s_ without the lock. A waiter takes the same path through Woken and
 * CarryThenPark, on a worker. mu_ guards the swap together with the deadlines, input limit and
 * closed flag that a new stream must take over.
 */
#include "client/transport/quic_redial.h"

#include <system_error>

#include "common/rt/workers.h"

namespace nv::transport::quic {

std::shared_ptr<QStream> RedialStream::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return s_;
}

std::shared_ptr<QStream> RedialStream::Carry(const std::shared_ptr<QStream>& failed) {
  std::string replay;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (s_ != failed) return s_;  // carried already
    if (closed_ || answered_ || !carriable_ || !open_ || !failed->LostUnanswered()) return nullptr;
    // Cleared before the lock is released, so a failed open or replay uses up the one attempt too.
    carriable_ = false;  // once
    replay = written_;
  }
  // No lock while the new stream opens (perhaps after a handshake): Close must not wait.
  auto next = open_();
  if (!next.ok()) return nullptr;
  std::shared_ptr<QStream> n = *next;
  std::lock_guard<std::mutex> l(mu_);
  // Under the same lock as the setters: a deadline changed during the open is either in rdl_ or
  // wdl_ by now, or reaches the new stream through s_ after the swap.
  n->SetReadDeadline(rdl_);
  n->SetWriteDeadline(wdl_);
  if (room_) n->LimitInput(room_);
  // closed_ is checked again because Close or Abort may have run while the lock was free. s_
  // changes only after the replay is written, so a failure here leaves the old stream in place.
  if (closed_ || (!replay.empty() &&
                  n->Write({reinterpret_cast<const uint8_t*>(replay.data()), replay.size()}).err)) {
    n->Abort();
    return nullptr;
  }
  failed->Abort();
  s_ = n;
  return n;
}

void RedialStream::NoteAnswer(const std::shared_ptr<QStream>& cur) {
  std::lock_guard<std::mutex> l(mu_);
  if (s_ == cur && !answered_) {
    answered_.store(true, std::memory_order_release);
    // Swapping with an empty string gives the buffer back, where clear() may keep its capacity.
    std::string().swap(written_);
  }
}

net::IoResult RedialStream::Read(std::span<uint8_t> buf) {
  if (answered_.load(std::memory_order_acquire)) return s_->Read(buf);
  std::shared_ptr<QStream> cur = Current();
  for (;;) {
    auto r = cur->Read(buf);
    if (r.n > 0) {
      NoteAnswer(cur);
      return r;
    }
    if (!r.err) return r;
    // A second loss ends the loop: carriable_ is false by then, so Carry returns null and the
    // caller gets that error.
    auto next = Carry(cur);
    if (!next || next == cur) return r;
    cur = next;
  }
}

net::IoResult RedialStream::TryRead(std::span<uint8_t> buf) {
  if (answered_.load(std::memory_order_acquire)) return s_->TryRead(buf);
  std::shared_ptr<QStream> cur = Current();
  if (WouldCarry(cur)) return {};
  auto r = cur->TryRead(buf);
  if (r.n > 0) {
    NoteAnswer(cur);
    return r;
  }
  // Lost meanwhile: the carry is NotifyReadable's, on a worker.
  if (r.err && WouldCarry(cur)) return {};
  return r;
}

net::IoResult RedialStream::Write(std::span<const uint8_t> buf) {
  if (answered_.load(std::memory_order_acquire)) return s_->Write(buf);
  std::shared_ptr<QStream> cur = Current();
  for (;;) {
    auto r = cur->Write(buf);
    // Only a successful write is recorded. A failed buf is not in the replay, so the loop writes
    // it whole on the new stream, after the earlier bytes.
    if (!r.err) {
      std::lock_guard<std::mutex> l(mu_);
      if (s_ == cur && !answered_ && carriable_) {
        // With 60 KiB kept, a 4 KiB write just fits; one byte more drops the whole copy, since a
        // replay with a gap would corrupt the stream.
        if (written_.size() + buf.size() <= kRedialReplayMax) {
          written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
        } else {
          carriable_ = false;
          std::string().swap(written_);
        }
      }
      return r;
    }
    auto next = Carry(cur);
    if (!next || next == cur) return r;
    cur = next;
  }
}

Error RedialStream::Close() {
  std::shared_ptr<QStream> cur;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before cur is closed, so that a Carry still opening its stream finds it and aborts the
    // new one.
    closed_ = true;
    cur = s_;
  }
  return cur->Close();
}

Error RedialStream::Abort() {
  std::shared_ptr<QStream> cur;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cur = s_;
  }
  return cur->Abort();
}

net::Addr RedialStream::LocalAddr() const { return Current()->LocalAddr(); }

net::Addr RedialStream::RemoteAddr() const { return Current()->RemoteAddr(); }

Error RedialStream::SetDeadline(Time t) {
  if (Error e = SetWriteDeadline(t)) return e;
  return SetReadDeadline(t);
}

Error RedialStream::SetReadDeadline(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  rdl_ = t;
  return s_->SetReadDeadline(t);
}

Error RedialStream::SetWriteDeadline(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  wdl_ = t;
  return s_->SetWriteDeadline(t);
}

bool RedialStream::ReadPending() {
  return answered_.load(std::memory_order_acquire) && s_->ReadPending();
}

bool RedialStream::ReadableWithin(std::chrono::milliseconds wait) {
  return !answered_.load(std::memory_order_acquire) || s_->ReadableWithin(wait);
}

Error RedialStream::WaitReadable() {
  if (!answered_.load(std::memory_order_acquire)) return Error();
  return s_->WaitReadable();
}

bool RedialStream::NotifyReadable(std::function<void()> ready) {
  if (answered_.load(std::memory_order_acquire)) return s_->NotifyReadable(std::move(ready));
  std::weak_ptr<RedialStream> weak = weak_from_this();
  if (weak.expired()) return false;  // not shared: nothing could wake this later
  auto cur = Current();
  // Shared because the callback is still needed for CarryThenPark when cur refuses to register it.
  auto box = std::make_shared<std::function<void()>>(std::move(ready));
  if (cur->NotifyReadable([weak, cur, box] { Woken(weak, cur, box); })) return true;
  // Something is there now: a Read takes it at once, unless it is a loss to carry first.
  if (!WouldCarry(cur)) return false;
  CarryThenPark(weak, cur, box);
  return true;
}

bool RedialStream::WouldCarry(const std::shared_ptr<QStream>& cur) {
  std::lock_guard<std::mutex> l(mu_);
  if (s_ != cur) return true;
  return !closed_ && !answered_ && carriable_ && open_ && cur->LostUnanswered();
}

void RedialStream::Woken(std::weak_ptr<RedialStream> weak, std::shared_ptr<QStream> cur,
                         std::shared_ptr<std::function<void()>> ready) {
  auto self = weak.lock();
  // The waiter is called even when the RedialStream is gone, so that it is not left waiting.
  if (!self || !self->WouldCarry(cur)) return (*ready)();
  CarryThenPark(std::move(weak), std::move(cur), std::move(ready));
}

void RedialStream::CarryThenPark(std::weak_ptr<RedialStream> weak, std::shared_ptr<QStream> cur,
                                 std::shared_ptr<std::function<void()>> ready) {
  // Not on the thread that woke us (a connection's engine): the new stream may wait for a
  // handshake.
  auto carry = [weak, cur, ready] {
    auto self = weak.lock();
    if (!self) return (*ready)();
    auto next = self->Carry(cur);
    // Not carried: the Read that follows returns cur's error at once.
    if (!next || next == cur) return (*ready)();
    // A refusal means next is not to be waited on, so Woken decides at once between calling ready
    // and another round.
    if (next->NotifyReadable([weak, next, ready] { Woken(weak, next, ready); })) return;
    Woken(weak, next, ready);
  };
  try {
    rt::Go(carry);
  } catch (const std::system_error&) {
    (*ready)();  // no worker: the Read carries it itself
  }
}

void RedialStream::LimitInput(std::function<size_t()> room) {
  std::lock_guard<std::mutex> l(mu_);
  // Copied, not moved: Carry needs it again for the new stream.
  room_ = room;
  s_->LimitInput(std::move(room));
}

net::IoResult RedialStream::TryWrite(std::span<const uint8_t> buf) {
  if (!answered_.load(std::memory_order_acquire)) return Write(buf);
  return s_->TryWrite(buf);
}

bool RedialStream::WritableWithin(std::chrono::milliseconds wait) {
  return !answered_.load(std::memory_order_acquire) || s_->WritableWithin(wait);
}

bool RedialStream::NotifyWritable(std::function<void()> ready) {
  return answered_.load(std::memory_order_acquire) && s_->NotifyWritable(std::move(ready));
}

}  // namespace nv::transport::quic
