// Giving memory back to the system after bursts of connections. A thread per connection leaves
// two kinds of residue once its work is done: stack pages that a deep set-up touched and a long
// quiet wait never uses again, and heap pages freed in the middle of malloc's arenas, which
// glibc only hands back when asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rt/clock.h"

namespace nv::rt {

// Returns to the system the calling thread's stack pages below the current frame (keeping a
// margin of 1 KiB for the call itself), so a thread about to block for a long time holds only the stack it is using.
// Pages are faulted in again, zeroed, when the thread next goes deeper. Does nothing on the
// main thread, whose stack the kernel grows on demand.
[[gnu::noinline]] void ReleaseUnusedStack();

// Counts live connections (or any per-connection holder of memory). When the count has fallen
// to half its peak since the last return, with at least kMinDrop ended since, and stayed at or
// below that half for kSettle with no connection started meanwhile, freed heap memory goes back
// to the system (malloc_trim): a burst
// of connections that has ended then leaves the process near the size it had before. The return
// runs on a worker, never on the thread that ends a connection (often the process-wide watch):
// a trim sends a TLB shootdown to every CPU for each range it gives back, and the next set-ups
// fault the pages in again. Waiting for the count to stay down coalesces the halvings of a burst
// that winds down into one return, and a count that rises again within the spell, or connections
// that still start (the burst goes on: its set-ups are not counted), put the return off to a
// spell without them; so memory goes back at most once per kSettle, and not while a burst's
// connections still come in. Steady traffic trims at
// most once per kSteadyInterval (with kMinDrop ended since), so what connections that came and
// went freed does not pile up while others stay open. Buffer pools that keep more while busy
// give the extra back first, and also when the count has fallen to zero and stayed there for
// kSettle; so do the worker pools, of the stacks they keep.
// Once the count has then stayed at zero for a quiet spell, what the connections left behind
// goes back as well (by default ReturnIdleMemory, run on a worker of the shared pool): the
// halvings stop short of zero, and the last connections' memory is what an idle process would
// otherwise keep for good. A connection that starts within the spell puts the return off until
// the count is next back at zero.
class MemoryReturn {
 public:
  static constexpr int64_t kMinDrop = 16;
  static constexpr std::chrono::seconds kQuiet{2};
  static constexpr std::chrono::seconds kSettle{1};
  static constexpr std::chrono::seconds kSteadyInterval{60};

  // What goes back after a burst: heap true when freed heap pages go back too (malloc_trim),
  // false when only the pools' extra does (a burst of fewer than kMinDrop that ended at zero).
  using BurstReturn = std::function<void(bool heap)>;

  // On the system clock, with ReturnIdleMemory handed to a worker after kQuiet and
  // ReturnBurstMemory to a worker once a burst has settled.
  MemoryReturn();
  // quiet_return: what runs, on the clock's timer thread (keep it short), once the count has
  // been zero for `quiet` after connections ended. burst_return: what runs once the count has
  // halved and stayed so for kSettle (on the clock's timer thread), or once the steady interval
  // has passed (on the thread of the Leave that found it so); keep it short as well.
  MemoryReturn(Clock& clock, Duration quiet, std::function<void()> quiet_return,
               BurstReturn burst_return = ReturnBurstOnWorker);
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  void Enter();
  void Leave();

  // The process-wide counter the relays use.
  static MemoryReturn& Connections();

  // The default burst_return: ReturnBurstMemory on a worker of the shared pool.
  static void ReturnBurstOnWorker(bool heap);

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the timers' callbacks
};

// Gives back what the pools kept for busy holders beyond their idle share (BufferPool::ShrinkAll,
// WorkerPool::ShrinkIdleStacks), then, with heap, freed heap pages (malloc_trim).
void ReturnBurstMemory(bool heap);

// Gives back what the process keeps for connections that may come: the stacks the worker pools
// keep for workers to come, the idle buffers every BufferPool holds, then freed heap pages
// (malloc_trim).
void ReturnIdleMemory();

// Caps glibc's heap arenas at one per CPU. By default glibc gives new threads new arenas, up to
// eight per CPU; a burst of connections on hundreds of workers then leaves dozens of arenas, each keeping the freed top of its heap (which malloc_trim does not
// touch outside the main arena) for the rest of the process's life. Call it early in main,
// before threads start: glibc settles the limit once it first needs more than eight arenas.
void LimitHeapArenas();

// Buffers of one size that holders gave back while idle, kept for the next holder with data.
// Handing one over costs a lock, where freeing it could trim the heap and the next allocation
// would fault fresh pages in. Bounded: beyond `keep` buffers, idle memory is freed. A pool may
// keep more while connections are busy than it leaves behind once a burst has ended: when memory
// goes back to the system (MemoryReturn), or the last connection has gone, it frees all but
// `idle_keep`. ReturnIdleMemory, after a quiet spell, frees those too.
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
  // Buffers kept idle now.
  size_t Idle();
  // Frees the idle buffers of every pool alive.
  static void DropIdleEverywhere();
  // Frees the idle buffers beyond idle_keep, in every pool that keeps more while busy.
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
