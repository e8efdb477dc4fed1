// Giving memory back to the system after bursts of connections. A thread per connection leaves
// two kinds of residue once its work is done: stack pages that a deep set-up touched and a long
// quiet wait never uses again, and heap pages freed in the middle of malloc's arenas, which
// glibc only hands back when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nv::rt {

// Returns to the system the calling thread's stack pages below the current frame (keeping a
// margin of 1 KiB for the call itself), so a thread about to block for a long time holds only the stack it is using.
// Pages are faulted in again, zeroed, when the thread next goes deeper. Does nothing on the
// main thread, whose stack the kernel grows on demand.
[[gnu::noinline]] void ReleaseUnusedStack();

// Counts live connections (or any per-connection holder of memory). When the count has fallen
// to half its peak since the last return, with at least kMinDrop ended since, freed heap memory
// goes back to the system (malloc_trim): a burst of connections that has ended then leaves the
// process near the size it had before, while steady traffic never trims. Buffer pools that keep
// more while busy give the extra back first, and also when the count falls to zero.
class MemoryReturn {
 public:
  static constexpr int64_t kMinDrop = 16;

  void Enter();
  // True when this call returned memory.
  bool Leave();

  // The process-wide counter the relays use.
  static MemoryReturn& Connections();

 private:
  std::mutex mu_;
  int64_t live_ = 0;
  int64_t peak_ = 0;
};

// Buffers of one size that holders gave back while idle, kept for the next holder with data.
// Handing one over costs a lock, where freeing it could trim the heap and the next allocation
// would fault fresh pages in. Bounded: beyond `keep` buffers, idle memory is freed. A pool may
// keep more while connections are busy than it leaves behind once a burst has ended: when memory
// goes back to the system (MemoryReturn), or the last connection has gone, it frees all but
// `idle_keep`.
class BufferPool {
 public:
  BufferPool(size_t size, size_t keep) : BufferPool(size, keep, keep) {}
  BufferPool(size_t size, size_t keep, size_t idle_keep);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  size_t Size() const { return size_; }
  std::unique_ptr<uint8_t[]> Get();
  void Put(std::unique_ptr<uint8_t[]> b);
  // How many buffers are kept now.
  size_t Kept();

  // Frees the kept buffers beyond idle_keep, in every pool that keeps more while busy.
  static void ShrinkAll();

 private:
  void Shrink();

  const size_t size_;
  const size_t keep_;
  const size_t idle_keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

}  // namespace nv::rt
