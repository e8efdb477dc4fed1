// ReadAhead: the bytes a frame reader has received but not yet consumed, so that one system call
// can bring in several frames.
//
// The buffer (kReadAheadSize bytes) is held only while it holds bytes: once a reader has
// consumed everything it goes back to a small process-wide pool. A connection that waits for its
// next frame therefore holds no buffer at all, which keeps idle connections cheap; a busy one
// takes and returns a pooled buffer without touching the allocator.
//
// Not thread-safe: one reader at a time (the frame reader's read lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/net/stream_conn.h"

namespace nv::tunnel {

// Room for many frames. A frame that does not fit behind the unread bytes moves them to the
// front first, which with room for two of the largest frames was a copy of nearly every byte
// received (the unread part of the next frame); and a busy reader takes in everything queued
// with one read. Measured on loopback, CPU per byte went down from 128 KiB to 256 KiB, again
// to 512 KiB and again to 1 MiB (fewer reads, and with them fewer window updates to the
// sender, each of which runs the sender's side of loopback TCP on the reader's time). Over a
// stream with its own flow control (the multiplexer's 256 KiB window) bytes taken out early are
// also given back to the sender before this frame has been written onward.
// Only the pages a reader has used count, and a reader that drained its buffer gives it back to
// the pool.
inline constexpr size_t kReadAheadSize = 1024 * 1024;

// The buffer of a reader whose read-ahead is held short (SetLimit below kSmallReadAhead): one
// largest frame with its header behind a first read of a couple of KiB.
inline constexpr size_t kSmallReadAhead = 72 * 1024;

class ReadAhead {
 public:
  ReadAhead() = default;
  ~ReadAhead() { Release(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  size_t Buffered() const { return end_ - pos_; }
  // The buffered bytes, valid until the next Fill or Consume.
  std::span<uint8_t> Data() { return {buf_.get() + pos_, Buffered()}; }

  // How many bytes a Fill may leave buffered beyond what it needs (kReadAheadSize unless set):
  // a reader whose consumer is slow keeps only the frame it is reading, and with a limit below
  // kSmallReadAhead takes a small buffer instead of a pooled one.
  void SetLimit(size_t limit) { limit_ = limit; }
  size_t Limit() const { return limit_; }

  // For a reader whose payloads go on to a consumer that may fall behind: room() tells how many
  // bytes the consumer can take now, and each Fill that has to read sets the limit from it, so
  // the read-ahead grows while the consumer keeps up and holds only the frame being read once
  // it falls behind. Asked again only once what it last told has been mostly read, so a fast
  // consumer costs a call per few MiB.
  void SetRoom(std::function<size_t()> room) {
    room_ = std::move(room);
    known_ = 0;
  }

  // Reads from c until at least `need` bytes (at most kReadAheadSize) are buffered, taking in
  // whatever else the stream has ready, up to the buffer's size and the limit. n counts the bytes this call
  // added. A read error is returned as it is, even when it came with bytes; it is dropped only
  // when `need` was reached with it (the next read reports it again).
  net::IoResult Fill(net::StreamConn& c, size_t need);

  // Adds bytes read elsewhere behind the buffered ones (at most the free room: a caller never
  // has more, since it reads only while fewer than a frame's bytes are buffered).
  void Append(std::span<const uint8_t> bytes);

  // Drops the first n buffered bytes; gives the buffer back once it is empty.
  void Consume(size_t n);

  // Copies the first out.size() buffered bytes to out and consumes them.
  void Take(std::span<uint8_t> out);

 private:
  void Acquire();
  void Release();

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;  // buf_'s size: kReadAheadSize or kSmallReadAhead
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t limit_ = kReadAheadSize;
  std::function<size_t()> room_;
  size_t known_ = 0;  // of the room last told, what has not been read since
};

}  // namespace nv::tunnel
