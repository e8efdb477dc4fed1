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

bool QStream::AwaitInput(Time until) {
  std::lock_guard<std::mutex> g(rdmu_);
  if (rdblk_ < rd_.size()) return true;
  std::unique_lock<std::mutex> l(rmu_);
  for (;;) {
    if (InputReadyLocked()) return true;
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
  std::lock_guard<std::mutex> g(rdmu_);
  if (rdblk_ < rd_.size()) return false;
  std::lock_guard<std::mutex> l(rmu_);
  // With a deadline the caller waits itself, so that the deadline is kept.
  if (InputReadyLocked() || rdl_ != kNoDeadline) return false;
  on_input_ = std::move(ready);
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
  // A batch read to its end goes back at once: a reader that then waits (a slow local client)
  // holds only what arrived since, never that and the batch before it.
  if (rdblk_ == rd_.size() && !rd_.empty()) {
    conn_->GiveBackReadBlocks(rd_);
    rdblk_ = rdoff_ = 0;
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
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (wclosed_) return ErrClosed;
    wdl_ = t;
  }
  wcv_.notify_all();
  return Error();
}

}  // namespace nv::transport::quic
