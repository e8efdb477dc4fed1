#include "client/tunnel/readahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/rt/memory.h"

namespace nv::tunnel {

namespace {

// Large buffers held by readers now. Under many busy connections at once (a download manager's
// thousand) each reader that had a full buffer queued would hold a megabyte; beyond this many the
// rest read ahead into small buffers, which cost a read per frame or two where the large ones
// save a few percent per byte.
constexpr int kMaxLargeHeld = 16;
std::atomic<int> gLargeHeld{0};

// Buffers of readers that drained theirs, for the next reader that needs one. While many readers
// are busy the large buffers go back and forth between them after nearly every frame, so the pool
// keeps as many as may be held at once: a buffer freed there and allocated again came back as
// fresh pages, and faulting a megabyte in cost more than the reads the buffer saved. Once a burst
// has ended (memory goes back to the system) four stay, which hold what eight of 512 KiB did when
// the read-ahead was half its size.
rt::BufferPool& ThePool() {
  // Never destroyed: readers on detached threads may still return buffers during exit.
  static rt::BufferPool* p = new rt::BufferPool(kReadAheadSize, kMaxLargeHeld, 4);
  return *p;
}

// Small buffers go back and forth once per frame for a reader held short.
rt::BufferPool& SmallPool() {
  static rt::BufferPool* p = new rt::BufferPool(kSmallReadAhead, 16);
  return *p;
}

}  // namespace

void ReadAhead::Acquire() {
  if (limit_ < kSmallReadAhead || gLargeHeld.fetch_add(1) >= kMaxLargeHeld) {
    if (limit_ >= kSmallReadAhead) gLargeHeld.fetch_sub(1);
    buf_ = SmallPool().Get();
    cap_ = kSmallReadAhead;
  } else {
    buf_ = ThePool().Get();
    cap_ = kReadAheadSize;
  }
}

net::IoResult ReadAhead::Fill(net::StreamConn& c, size_t need) {
  size_t added = 0;
  if (room_ && Buffered() < need) {
    if (known_ < 2 * kReadAheadSize) known_ = room_();
    limit_ = std::min(known_, kReadAheadSize);
  }
  if (!buf_) Acquire();
  if (cap_ - pos_ < need) {
    // Not enough room behind the unread bytes: move them to the front.
    std::memmove(buf_.get(), buf_.get() + pos_, Buffered());
    end_ -= pos_;
    pos_ = 0;
  }
  // Never more than the limit beyond what is needed; always room for what is.
  const size_t stop = std::min(cap_, pos_ + std::max(need, limit_));
  while (Buffered() < need) {
    net::IoResult r = c.Read({buf_.get() + end_, stop - end_});
    end_ += r.n;
    added += r.n;
    known_ -= std::min(known_, r.n);
    if (r.err) {
      if (Buffered() >= need) break;
      if (Buffered() == 0) Release();
      return {added, r.err};
    }
  }
  return {added, Error()};
}

void ReadAhead::Append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!buf_) Acquire();
  if (cap_ - end_ < bytes.size()) {
    std::memmove(buf_.get(), buf_.get() + pos_, Buffered());
    end_ -= pos_;
    pos_ = 0;
  }
  std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  known_ -= std::min(known_, bytes.size());
}

void ReadAhead::Consume(size_t n) {
  pos_ += n;
  if (pos_ == end_) Release();
}

void ReadAhead::Take(std::span<uint8_t> out) {
  if (out.empty()) return;
  std::memcpy(out.data(), buf_.get() + pos_, out.size());
  Consume(out.size());
}

void ReadAhead::Release() {
  pos_ = end_ = 0;
  if (buf_ && cap_ != kSmallReadAhead) gLargeHeld.fetch_sub(1);
  if (buf_) (cap_ == kSmallReadAhead ? SmallPool() : ThePool()).Put(std::move(buf_));
  buf_.reset();
  cap_ = 0;
}

}  // namespace nv::tunnel
