// Reused threads for per-connection work. Starting a thread for every task costs far more than
// the task when connections are short or move little at a time: the kernel builds and tears down
// a task, glibc maps and unmaps a stack (with a TLB shootdown to every CPU the process runs on)
// and gives the new thread an arena of its own. A worker that has finished a task waits a while
// for the next one instead, so a busy process keeps about as many threads as it has tasks
// running, and an idle one keeps none.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace nv::rt {

class WorkerPool {
 public:
  // stack: the size of each worker's stack, mapped and kept by the pool (0: the system's default,
  // mapped by glibc). idle: how long a worker with nothing to do waits for the next task before
  // it ends.
  WorkerPool(size_t stack, std::chrono::nanoseconds idle);
  // Ends the idle workers and waits until every worker has ended: every task given to the pool
  // must have returned or be about to.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker: the one that went idle last, else a new one. Each task starts as on a
  // thread of its own (the OpenSSL error queue empty) and its callable is destroyed on the
  // worker as soon as it has returned. An exception that leaves the task ends the process, as it
  // would leave a std::thread's. Throws std::system_error, as std::thread does, when no worker
  // is idle and no thread can be started; the task is then dropped without being run.
  void Go(std::function<void()> task);

  // Workers alive (running a task or idle), those idle, and those running a task.
  size_t Workers() const;
  size_t Idle() const;
  size_t Busy() const;
  // Blocks until done(workers, idle) holds; it is checked now and whenever a worker goes idle or
  // ends.
  void WaitUntil(const std::function<bool(size_t workers, size_t idle)>& done) const;

  // Unmaps the stacks every pool keeps for the workers to come. Workers run on stacks their pool
  // maps (when it was given a size), with a guard page below each, and hand each on as it was
  // when they end: a thread that ends on a stack glibc made unmaps it or gives most of it back
  // (madvise), either way a TLB shootdown to every CPU the process runs on. The last worker of a
  // pool to end gives back the others'; ReturnIdleMemory calls this after a quiet spell.
  static void ReturnIdleStacks();
  // Unmaps the stacks every pool keeps beyond kStacksKept: MemoryReturn calls this as a burst of
  // connections ends (with BufferPool::ShrinkAll), so a pool that never goes idle (a long
  // download keeps a worker busy) does not keep a burst's stacks for good.
  static void ShrinkIdleStacks();
  static constexpr size_t kStacksKept = 16;

  // The pool the process's connections run on: small stacks, workers kept a few seconds.
  static WorkerPool& Shared();

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the workers, which may outlive the pool by a little
};

// A worker's stack in the shared pool. The deepest paths it runs (TLS and QUIC handshakes through
// OpenSSL and ngtcp2, getaddrinfo and its NSS modules, log formatting) use a few tens of KiB;
// this is the size every secondary thread gets on macOS. The sanitizers' frames and runtime need
// more, so their builds keep the system default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kWorkerStack = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kWorkerStack = 0;
#else
inline constexpr size_t kWorkerStack = 512 * 1024;
#endif
#else
inline constexpr size_t kWorkerStack = 512 * 1024;
#endif

// How long an idle worker of the shared pool waits for the next task: longer than the gaps of a
// steady stream of connections, short enough that an idle process soon holds no worker.
inline constexpr std::chrono::seconds kWorkerIdle{1};

// Runs task on the shared pool (see WorkerPool::Go).
inline void Go(std::function<void()> task) { WorkerPool::Shared().Go(std::move(task)); }

}  // namespace nv::rt
