#include <algorithm>

#include "client/transport/quic_conn.h"

// Buffers: the connection's pools of receive blocks and send chunks, and the read lock that a
// batch of packets holds.

namespace nv::transport::quic {

namespace {
// Receive blocks: the first of a batch is sized to what came (a quiet stream keeps little),
// the rest hold kReadBlock (under malloc's mmap threshold, so no page faults per block; a
// quarter of a stream's first window, so a stream whose reader stalled holds little beyond the
// window's bytes). A connection keeps at most kPoolReadBlocks emptied blocks (4 MiB) for the
// next batches.
constexpr size_t kFirstReadBlock = 4 << 10;
constexpr size_t kReadBlock = 16 << 10;
constexpr size_t kPoolReadBlocks = 256;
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

size_t QStream::HeldBytes() {
  std::lock_guard<std::mutex> g(rdmu_);
  std::lock_guard<std::mutex> l(rmu_);
  size_t n = 0;
  for (const auto* v : {&rbuf_, &rd_, &spent_}) {
    for (const std::string& b : *v) n += b.capacity();
  }
  return n;
}

void QStream::AppendLocked(const uint8_t* d, size_t len) {
  while (len > 0) {
    if (rbuf_.empty() || rbuf_.back().size() == rbuf_.back().capacity()) {
      std::string b = conn_->TakeReadBlock();
      b.reserve(rbuf_.empty() ? std::clamp(len, kFirstReadBlock, kReadBlock) : kReadBlock);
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
