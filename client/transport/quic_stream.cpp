#include <algorithm>
#include <cstring>

#include "client/transport/quic_conn.h"
#include "client/transport/quic_conn_util.h"

// Streams: opening one, and QStream's reads, writes, close and deadlines.

namespace nv::transport::quic {

using detail::PastDeadline;
using detail::WaitUntil;

void QStream::EndReadLocked(const Error& why) {
  conn_->LetGoReadLocked();
  {
    std::lock_guard<std::mutex> rl(rmu_);
    read_ended_ = true;
    if (!read_err_) read_err_ = why;
  }
  WakeReader(true);
}

void QStream::WakeReader(bool conn_locked) {
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> rl(rmu_);
    ready = std::exchange(on_input_, nullptr);
  }
  rcv_.notify_all();
  if (!ready) return;
  if (conn_locked) {
    conn_->deferred_.push_back(std::move(ready));
  } else {
    ready();
  }
}

bool QStream::InputReadyLocked() const {
  return read_closed_ || !rbuf_.empty() || remote_fin_ || reset_ || read_ended_ ||
         PastDeadline(rdl_);
}

bool QStream::StartWaitLocked(size_t want) {
  starved_.store(true, std::memory_order_relaxed);
  wait_want_.store(want, std::memory_order_relaxed);
  waiting_.store(true);
  return !want_credit_.exchange(true);
}

void QStream::NoteRoom() {
  if (room_) consumer_room_.store(room_());
}

void QStream::LimitInput(std::function<size_t()> room) {
  std::lock_guard<std::mutex> g(rdmu_);
  room_ = std::move(room);
}

bool QStream::AwaitInput(Time until) {
  std::lock_guard<std::mutex> g(rdmu_);
  if (rdblk_ < rd_.size()) return true;
  NoteRoom();
  std::unique_lock<std::mutex> l(rmu_);
  for (;;) {
    if (InputReadyLocked()) return true;
    if (StartWaitLocked()) {
      // The loop grants the credit; it may take the stream's locks, so none is held.
      l.unlock();
      conn_->hooks_.wake();
      l.lock();
      continue;
    }
    Time d = until == kNoDeadline ? rdl_ : until;
    if (until != kNoDeadline && rdl_ != kNoDeadline) d = std::min(until, rdl_);
    if (d == kNoDeadline) {
      rcv_.wait(l);
    } else if (rcv_.wait_until(l, d) == std::cv_status::timeout && !InputReadyLocked()) {
      if (until != kNoDeadline && Clock_t::now() >= until) return false;
    }
  }
}

bool QStream::ReadPending() {
  std::lock_guard<std::mutex> g(rdmu_);
  if (rdblk_ < rd_.size()) return true;
  std::lock_guard<std::mutex> l(rmu_);
  return InputReadyLocked();
}

bool QStream::ReadableWithin(std::chrono::milliseconds wait) {
  return AwaitInput(Clock_t::now() + wait);
}

Error QStream::WaitReadable() {
  AwaitInput(kNoDeadline);
  return Error();
}

bool QStream::NotifyReadable(std::function<void()> ready) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(rdmu_);
    if (rdblk_ < rd_.size()) return false;
    NoteRoom();
    std::lock_guard<std::mutex> l(rmu_);
    // With a deadline the caller waits itself, so that the deadline is kept.
    if (InputReadyLocked() || rdl_ != kNoDeadline) return false;
    wake = StartWaitLocked();
    on_input_ = std::move(ready);
  }
  if (wake) conn_->hooks_.wake();
  return true;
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
  if (!has_data_ && !taking_.empty()) {
    has_data_ = true;
    // Its first bytes, the sign-in for a client: an answer is due (see kNoAnswerMin).
    if (!conn_->server_ && !answered_ && conn_->awaiting_since_ == 0) {
      conn_->awaiting_since_ = Now();
    }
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

size_t QStream::RoomLocked() const {
  const uint64_t unacked = wend_ - acked_seen_.load();
  const size_t limit = SendLimit();
  return unacked < limit ? limit - unacked : 0;
}

size_t QStream::WantLocked(size_t left) const {
  return std::min({kWriteMinRoom, SendLimit() / 4, left});
}

std::function<void()> QStream::TakeWritableLocked() {
  if (!on_writable_) return nullptr;
  if (!wclosed_ && !werr_ && wdl_ == kNoDeadline && RoomLocked() < WantLocked(SIZE_MAX)) {
    return nullptr;
  }
  wwaiting_.store(false);
  return std::exchange(on_writable_, nullptr);
}

void QStream::WakeWriterLocked() {
  if (!wwaiting_.load()) return;
  // Taking wmu_ orders this after the writer's own look at its room, so the wake-up cannot
  // fall between its look and its wait.
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> wl(wmu_);
    ready = TakeWritableLocked();
  }
  wcv_.notify_all();
  if (ready) conn_->deferred_.push_back(std::move(ready));
}

void QStream::EndWriteLocked(const Error& why) {
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> wl(wmu_);
    if (!werr_) werr_ = why;
    ready = TakeWritableLocked();
  }
  wcv_.notify_all();
  if (ready) conn_->deferred_.push_back(std::move(ready));
}

Result<std::shared_ptr<QStream>> QConn::OpenStream(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (dead_) return dead_err_;
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) return NewStreamLocked(id);
    // ngtcp2 reports spent stream credit as STREAM_ID_BLOCKED: the server grants more as our
    // streams end (MAX_STREAMS), which wakes this wait.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED && rv != NGTCP2_ERR_STREAM_LIMIT) {
      return LibError("quic: open stream", rv);
    }
    if (PastDeadline(deadline)) return NoStreamCredit();
    cv_.wait_until(l, deadline);
  }
}

std::shared_ptr<QStream> QConn::NewStreamLocked(int64_t id) {
  auto s = std::make_shared<QStream>(shared_from_this(), id);
  s->credit_end_ = ngtcp2_conn_get_max_stream_data_left(conn_, id);
  streams_[id] = s;
  return s;
}

uint64_t QConn::OpenStreamWhenGranted(OpenedFn got) {
  Result<std::shared_ptr<QStream>> now = ErrClosed;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dead_) {
      now = dead_err_;
    } else {
      int64_t id;
      // Behind waiters already parked: credit goes to them first.
      int rv = open_waiters_.empty() ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                     : NGTCP2_ERR_STREAM_ID_BLOCKED;
      if (rv == 0) {
        now = NewStreamLocked(id);
      } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED && rv != NGTCP2_ERR_STREAM_LIMIT) {
        now = LibError("quic: open stream", rv);
      } else {
        const uint64_t ticket = next_ticket_++;
        open_waiters_.emplace(ticket, std::move(got));
        return ticket;
      }
    }
  }
  got(std::move(now));
  return 0;
}

bool QConn::CancelOpen(uint64_t ticket) {
  std::lock_guard<std::mutex> l(mu_);
  return open_waiters_.erase(ticket) > 0;
}

size_t QConn::OpenWaiters() {
  std::lock_guard<std::mutex> l(mu_);
  return open_waiters_.size();
}

void QConn::ServeOpenWaitersLocked() {
  while (!open_waiters_.empty()) {
    auto first = open_waiters_.begin();
    Result<std::shared_ptr<QStream>> r = dead_err_;
    if (!dead_) {
      int64_t id;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED || rv == NGTCP2_ERR_STREAM_LIMIT) return;
      r = rv == 0 ? Result<std::shared_ptr<QStream>>(NewStreamLocked(id))
                  : Result<std::shared_ptr<QStream>>(LibError("quic: open stream", rv));
    }
    deferred_.push_back([got = std::move(first->second), r = std::move(r)]() mutable {
      got(std::move(r));
    });
    open_waiters_.erase(first);
  }
}

// --- QStream ---------------------------------------------------------------------------------

net::IoResult QStream::Read(std::span<uint8_t> buf) { return ReadSome(buf, true); }

net::IoResult QStream::TryRead(std::span<uint8_t> buf) { return ReadSome(buf, false); }

net::IoResult QStream::ReadSome(std::span<uint8_t> buf, bool wait) {
  std::lock_guard<std::mutex> g(rdmu_);
  if (read_closed_) return {0, ErrClosed};
  NoteRoom();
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
      // Nothing yet: NotifyReadable's wait asks the peer for more, as this one would.
      if (!wait) return {0, Error()};
      if (StartWaitLocked(buf.size())) {
        l.unlock();
        conn_->hooks_.wake();
        l.lock();
        continue;
      }
      if (rdl_ == kNoDeadline) {
        rcv_.wait(l);
      } else {
        rcv_.wait_until(l, rdl_);
      }
    }
    // Everything received so far becomes this reader's (the vectors trade places and keep
    // storage; the old batch's blocks went back as they were read).
    rd_.clear();
    rd_.swap(rbuf_);
    rdblk_ = rdoff_ = 0;
  }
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
      spent_.push_back(std::move(rd_[rdblk_]));
      rdblk_++;
      rdoff_ = 0;
    }
  }
  // Each block read to its end goes back at once: a reader that takes a batch slowly (a slow
  // local client) holds only its window, never the blocks it has read as well as the new ones
  // their credit let in.
  if (!spent_.empty()) conn_->GiveBackReadBlocks(spent_);
  if (rdblk_ == rd_.size() && !rd_.empty()) {
    rd_.clear();
    rdblk_ = rdoff_ = 0;
  }
  waiting_.store(false);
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
    {
      std::unique_lock<std::mutex> l(wmu_);
      for (;;) {
        if (wclosed_) return {done, ErrClosed};
        if (werr_) return {done, werr_};
        // A blocked writer goes on once a good part of the buffer is free, not at every
        // acknowledgement (see OnAcked).
        const size_t want = WantLocked(buf.size() - done);
        if (RoomLocked() >= want) break;
        if (PastDeadline(wdl_)) return {done, ErrTimeout};
        wwaiting_.store(true);
        if (RoomLocked() >= want) {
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
      k = std::min(RoomLocked(), buf.size() - done);
    }
    if (Error e = Stage(buf.subspan(done, k))) return {done, e};
    done += k;
  }
  return {done, Error()};
}

Error QStream::Stage(std::span<const uint8_t> bytes) {
  std::string chunk = conn_->TakeWriteChunk();
  // The copy is made with no lock held.
  chunk.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (wclosed_) return ErrClosed;
    if (werr_) return werr_;
    staged_.push_back(std::move(chunk));
    wend_ += bytes.size();
  }
  has_staged_.store(true);
  conn_->hooks_.wake();
  return Error();
}

net::IoResult QStream::TryWrite(std::span<const uint8_t> buf) {
  size_t k;
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (wclosed_) return {0, ErrClosed};
    if (werr_) return {0, werr_};
    k = std::min(RoomLocked(), buf.size());
  }
  if (k == 0) return {0, Error()};
  if (Error e = Stage(buf.first(k))) return {0, e};
  return {k, Error()};
}

bool QStream::WritableWithin(std::chrono::milliseconds wait) {
  const Time until = Clock_t::now() + wait;
  std::unique_lock<std::mutex> l(wmu_);
  for (;;) {
    if (wclosed_ || werr_ || RoomLocked() >= WantLocked(SIZE_MAX) || PastDeadline(wdl_)) {
      return true;
    }
    wwaiting_.store(true);
    const Time d = wdl_ == kNoDeadline ? until : std::min(until, wdl_);
    const bool timed_out = wcv_.wait_until(l, d) == std::cv_status::timeout;
    wwaiting_.store(false);
    if (timed_out && Clock_t::now() >= until) {
      return wclosed_ || werr_ || RoomLocked() >= WantLocked(SIZE_MAX);
    }
  }
}

bool QStream::NotifyWritable(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(wmu_);
  // With a deadline the caller waits itself, so that the deadline is kept.
  if (wclosed_ || werr_ || wdl_ != kNoDeadline || RoomLocked() >= WantLocked(SIZE_MAX)) {
    return false;
  }
  on_writable_ = std::move(ready);
  // The loop looks at a waiting writer's room at each acknowledgement.
  wwaiting_.store(true);
  return true;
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
      WakeReader(true);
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
        if (auto ready = TakeWritableLocked()) conn_->deferred_.push_back(std::move(ready));
      }
      wcv_.notify_all();
      TakeStagedLocked();
      if (gone_ || conn_->dead_) {
        close_err_ = err_ ? err_ : conn_->dead_err_;
      } else {
        fin_queued_ = true;
      }
    }
    conn_->RunDeferred();
    conn_->hooks_.wake();
  });
  return close_err_;
}

bool QStream::LostUnanswered() {
  std::lock_guard<std::mutex> l(conn_->mu_);
  return lost_ && !answered_;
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
  WakeReader(false);
  return Error();
}

Error QStream::SetWriteDeadline(Time t) {
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (wclosed_) return ErrClosed;
    wdl_ = t;
    ready = TakeWritableLocked();
  }
  wcv_.notify_all();
  if (ready) ready();
  return Error();
}

}  // namespace nv::transport::quic
