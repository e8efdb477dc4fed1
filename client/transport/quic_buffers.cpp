#include <algorithm>

#include "client/transport/quic_conn.h"

// Buffers: the connection's pools of receive blocks and send chunks, and the read lock that a
// batch of packets holds.

namespace nv::transport::quic {

namespace {
// Receive blocks: the first of a batch is sized to what came (a quiet stream keeps little),
// the rest hold kReadBlock (under malloc's mmap threshold, so no page faults per block). No
// block is larger than what the peer may still send before the reader takes more (the credit
// left open): a stream whose reader stalled then holds its credit's bytes and not a block's
// (a 16 KiB block for the last few KiB of a window). A connection keeps at most
// kPoolReadBlocks emptied blocks of kReadBlock (512 KiB) for the next batches: a client has a
// connection per hundred streams, and a pool that every one of them kept full cost a slow
// reader's worth of memory per stream.
constexpr size_t kLeastReadBlock = 1 << 10;
constexpr size_t kFirstReadBlock = 4 << 10;
constexpr size_t kReadBlock = 16 << 10;
constexpr size_t kPoolReadBlocks = 32;
// Acknowledged send chunks a connection keeps for reuse, each no larger than
// kPoolWriteChunkBytes (a large write's chunk would hold its size in every small write that
// reused it).
constexpr size_t kPoolWriteChunks = 16;
constexpr size_t kPoolWriteChunkBytes = 64 << 10;
}  // namespace

std::string QConn::TakePooled(std::vector<std::string>& pool) {
  std::lock_guard<std::mutex> l(poolmu_);
  if (pool.empty()) return {};
  std::string b = std::move(pool.back());
  pool.pop_back();
  return b;
}

std::string QConn::TakeReadBlock() { return TakePooled(rpool_); }

void QConn::GiveBackReadBlocks(std::vector<std::string>& blocks) {
  {
    std::lock_guard<std::mutex> l(poolmu_);
    for (auto& b : blocks) {
      if (rpool_.size() == kPoolReadBlocks) break;
      if (b.capacity() < kReadBlock) continue;  // sized to a stream's last credit
      b.clear();
      rpool_.push_back(std::move(b));
    }
  }
  blocks.clear();  // the rest go back to malloc, with no lock held
}

std::string QConn::TakeWriteChunk() { return TakePooled(wpool_); }

void QConn::GiveBackWriteChunk(std::string&& c) {
  if (c.capacity() > kPoolWriteChunkBytes) return;
  std::lock_guard<std::mutex> l(poolmu_);
  if (wpool_.size() < kPoolWriteChunks) wpool_.push_back(std::move(c));
}

void QConn::HoldReadLocked(QStream* s) {
  if (rheld_ == s) return;
  LetGoReadLocked();
  rheld_lock_ = std::unique_lock<std::mutex>(s->rmu_);
  rheld_ = s;
}

void QConn::LetGoReadLocked() {
  if (!rheld_) return;
  rheld_lock_.unlock();
  rheld_ = nullptr;
}

void QStream::TuneWindowLocked(uint64_t n) {
  consumed_ += n;
  judged_ += n;
  if (judged_ >= kJudgeWindows * window_) {
    // A reader that had to wait for input is held back by the window (or the network), not by
    // itself; one that never waited is slower than the peer, and a larger window would only
    // fill up here. The early part of a stream does not count as keeping up: a slow local
    // client's socket buffers take it as fast as a fast client would.
    if (!starved_.exchange(false)) {
      window_ = std::max(window_ / 2, kStreamWindow);
    } else if (consumed_ >= kGrowAfterWindows * window_) {
      window_ = std::min(window_ * 2, kMaxStreamWindow);
    }
    judged_ = 0;
  }
  // A consumer that cannot take a window now has the peer keep what it has not taken; a reader
  // that waits meanwhile needs bytes all the same (the rest of a frame). What the reader took
  // and has not passed on yet (the frame it is reading, a payload the consumer took part of)
  // fills the consumer's room first: granted on top of it, a slow consumer's stream held a
  // window here while its socket was full.
  const bool waiting = waiting_.load();
  uint64_t grant = window_;
  const size_t room = consumer_room_.load();
  // A consumer with room for two such frames keeps up: it has all of its room, as the frames it
  // takes meanwhile leave.
  const uint64_t beyond = room >= 2 * kHeldAboveStream ? room
                          : room > kHeldAboveStream    ? room - kHeldAboveStream
                                                       : 0;
  if (beyond < grant) {
    // A waiting Read's room is at most a frame when its consumer is behind; one whose consumer
    // has room asks for that room, which a larger window would grant anyway.
    const uint64_t need = std::clamp<uint64_t>(wait_want_.load(), kWaitGrant,
                                               std::max(window_, kHeldAboveStream));
    grant = std::max<uint64_t>(beyond, waiting ? need : 0);
  }
  // Credit already given stays given: a smaller grant lends nothing until the reader is within
  // it again. Small extensions wait, but not for a waiting reader: each is a frame to the peer.
  const uint64_t target = consumed_ + grant;
  if (target <= granted_ || (!waiting && target < granted_ + window_ / 4)) return;
  ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, target - granted_);
  granted_ = target;
}

size_t QStream::HeldBytes() {
  std::lock_guard<std::mutex> g(rdmu_);
  std::lock_guard<std::mutex> l(rmu_);
  size_t n = 0;
  for (const auto* v : {&rbuf_, &rd_, &spent_}) {
    for (const std::string& b : *v) n += b.capacity();
  }
  return n;
}

size_t QStream::BufferedBytes() {
  std::lock_guard<std::mutex> g(rdmu_);
  std::lock_guard<std::mutex> l(rmu_);
  size_t n = 0;
  for (const std::string& b : rbuf_) n += b.size();
  for (size_t i = rdblk_; i < rd_.size(); i++) n += rd_[i].size() - (i == rdblk_ ? rdoff_ : 0);
  return n;
}

void QStream::AppendLocked(const uint8_t* d, size_t len, uint64_t open) {
  while (len > 0) {
    if (rbuf_.empty() || rbuf_.back().size() == rbuf_.back().capacity()) {
      size_t want = rbuf_.empty() ? std::clamp(len, kFirstReadBlock, kReadBlock) : kReadBlock;
      want = size_t(std::min<uint64_t>(want, std::max<uint64_t>(len + open, kLeastReadBlock)));
      std::string b = want == kReadBlock ? conn_->TakeReadBlock() : std::string();
      b.reserve(want);
      rbuf_.push_back(std::move(b));
    }
    std::string& b = rbuf_.back();
    const size_t n = std::min(len, b.capacity() - b.size());
    b.append(reinterpret_cast<const char*>(d), n);
    d += n;
    len -= n;
  }
}

}  // namespace nv::transport::quic
