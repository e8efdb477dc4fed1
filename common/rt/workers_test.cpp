#include "common/rt/workers.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/rt/clock.h"
#include "common/rt/memory.h"

namespace nv::rt {
namespace {

using namespace std::chrono_literals;

// Long enough that no worker of these pools ends by itself while a test runs.
constexpr auto kKeep = std::chrono::hours(1);

TEST(WorkerPool, RunsATaskOnAnotherThreadAndDropsWhatItCapturedWhenItReturns) {
  WorkerPool pool(kWorkerStack, kKeep);
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> seen = captured;
  std::latch ran(1);
  std::thread::id on;
  pool.Go([&, captured = std::move(captured)] {
    on = std::this_thread::get_id();
    EXPECT_EQ(*captured, 7);
    ran.count_down();
  });
  ran.wait();
  pool.WaitUntil([](size_t, size_t idle) { return idle == 1; });
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_TRUE(seen.expired());  // gone before the worker waits for the next task
}

TEST(WorkerPool, AnIdleWorkerTakesTheNextTask) {
  WorkerPool pool(kWorkerStack, kKeep);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; i++) {
    std::latch ran(1);
    pool.Go([&] {
      ids.insert(std::this_thread::get_id());
      ran.count_down();
    });
    ran.wait();
    pool.WaitUntil([](size_t, size_t idle) { return idle == 1; });
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(WorkerPool, IdleWorkersEndAfterTheirWait) {
  WorkerPool pool(kWorkerStack, 1ms);
  std::latch ran(8), release(1);
  for (int i = 0; i < 8; i++) {
    pool.Go([&] {
      ran.count_down();
      release.wait();
    });
  }
  ran.wait();
  EXPECT_EQ(pool.Workers(), 8u);  // each blocked task holds a worker of its own
  release.count_down();
  pool.WaitUntil([](size_t workers, size_t) { return workers == 0; });
  EXPECT_EQ(pool.Idle(), 0u);
  // A task after that starts a worker again.
  std::latch again(1);
  pool.Go([&] { again.count_down(); });
  again.wait();
}

TEST(WorkerPool, ManyTasksAtOnceAllRunEachOnItsOwnWorkerWhileTheyBlock) {
  WorkerPool pool(kWorkerStack, kKeep);
  constexpr int kTasks = 200;
  std::latch all(kTasks), release(1);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kTasks; i++) {
    pool.Go([&] {
      {
        std::lock_guard<std::mutex> l(mu);
        ids.insert(std::this_thread::get_id());
      }
      all.count_down();
      release.wait();  // none returns before every one has started
    });
  }
  all.wait();
  EXPECT_EQ(ids.size(), size_t(kTasks));
  release.count_down();
  pool.WaitUntil([](size_t workers, size_t idle) { return idle == workers; });
  EXPECT_EQ(pool.Workers(), size_t(kTasks));
  // The second wave finds every worker idle and starts none.
  std::latch second(kTasks);
  for (int i = 0; i < kTasks; i++) pool.Go([&] { second.count_down(); });
  second.wait();
  pool.WaitUntil([](size_t workers, size_t idle) { return idle == workers; });
  EXPECT_EQ(pool.Workers(), size_t(kTasks));
}

TEST(WorkerPool, ATaskStartsATask) {
  WorkerPool pool(kWorkerStack, kKeep);
  std::latch inner(1), outer(1);
  std::atomic<int> order{0};
  int innerSaw = -1;
  pool.Go([&] {
    // The inner task runs while this one waits for it: it needs a worker of its own.
    pool.Go([&] {
      innerSaw = order.fetch_add(1);
      inner.count_down();
    });
    inner.wait();
    order.fetch_add(1);
    outer.count_down();
  });
  outer.wait();
  EXPECT_EQ(innerSaw, 0);
  EXPECT_EQ(order.load(), 2);
  pool.WaitUntil([](size_t workers, size_t idle) { return workers == 2 && idle == 2; });
}

TEST(WorkerPool, EachTaskStartsWithAnEmptyOpenSSLErrorQueue) {
  WorkerPool pool(kWorkerStack, kKeep);
  std::latch first(1);
  pool.Go([&] {
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);  // left behind by a failed call
    first.count_down();
  });
  first.wait();
  pool.WaitUntil([](size_t, size_t idle) { return idle == 1; });
  std::latch second(1);
  unsigned long left = 1;
  pool.Go([&] {
    left = ERR_peek_error();
    second.count_down();
  });
  second.wait();
  EXPECT_EQ(pool.Workers(), 1u);  // the same worker
  EXPECT_EQ(left, 0u);
}

// The calling thread's stack as the thread sees it: its lowest usable address and size.
std::pair<uintptr_t, size_t> OwnStack() {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return {reinterpret_cast<uintptr_t>(addr), size};
}

// The permissions ("rw-p", "---p") of the mapping that holds addr, or "" where nothing is mapped.
std::string MappingAt(uintptr_t addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi) {
      return perms;
    }
  }
  return "";
}

// A word well below any frame a short task uses, near the low end of its stack: a stack handed on
// as it was keeps what was written there; one unmapped, or given back with madvise, reads zero.
constexpr size_t kMarkAt = 64 * 1024;
constexpr uint64_t kMark = 0x6e76737461636b21;  // differs per stack: xor-ed with its address

__attribute__((no_sanitize("address", "thread"))) void MarkOwnStack() {
  const uintptr_t low = OwnStack().first;
  *reinterpret_cast<volatile uint64_t*>(low + kMarkAt) = kMark ^ low;
}
__attribute__((no_sanitize("address", "thread"))) bool OwnStackMarked() {
  const uintptr_t low = OwnStack().first;
  return *reinterpret_cast<volatile uint64_t*>(low + kMarkAt) == (kMark ^ low);
}

// Runs n tasks at once on pool (each with a worker of its own, since none returns before all
// have started), each calling f, and waits until the workers they started have all ended but
// `stay`. The lowest address of each task's stack.
std::set<uintptr_t> Burst(WorkerPool& pool, int n, const std::function<void()>& f, size_t stay) {
  std::latch all(n), release(1);
  std::mutex mu;
  std::set<uintptr_t> lows;
  for (int i = 0; i < n; i++) {
    pool.Go([&] {
      f();
      {
        std::lock_guard<std::mutex> l(mu);
        lows.insert(OwnStack().first);
      }
      all.count_down();
      release.wait();
    });
  }
  all.wait();
  release.count_down();
  pool.WaitUntil([&](size_t workers, size_t) { return workers == stay; });
  return lows;
}

// Stacks of 1 MiB: glibc keeps 40 MiB of the stacks of ended threads for reuse, so a burst of 64
// is more than its cache holds.
constexpr size_t kTestStack = 1024 * 1024;
constexpr int kStackBurst = 64;

// Holds one worker of pool until it goes: a pool with a live worker is not idle, so what it keeps
// for the next burst stays.
struct Anchor {
  explicit Anchor(WorkerPool& pool) {
    std::latch started(1);
    pool.Go([&, release = release] {
      low = OwnStack().first;
      started.count_down();
      release->wait();
    });
    started.wait();
  }
  ~Anchor() { Release(); }
  void Release() {
    if (!released) release->count_down();
    released = true;
  }
  uintptr_t low = 0;
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  bool released = false;
};

TEST(WorkerPool, StacksOfEndedWorkersAreHandedOnAsTheyWere) {
  WorkerPool pool(kTestStack, 1ms);
  Anchor anchor(pool);
  const auto first = Burst(pool, kStackBurst, MarkOwnStack, 1);
  std::atomic<int> marked{0};
  const auto second = Burst(pool, kStackBurst, [&] { marked += OwnStackMarked(); }, 1);
  // Every worker of the second burst ran on a stack of the first, neither unmapped nor cleared.
  EXPECT_EQ(marked.load(), kStackBurst);
  int reused = 0;
  for (uintptr_t low : second) reused += first.count(low) != 0;
  EXPECT_EQ(reused, kStackBurst);
}

TEST(WorkerPool, KeptStacksGoBackWithTheIdleMemory) {
  WorkerPool pool(kTestStack, 1ms);
  Anchor anchor(pool);
  const auto lows = Burst(pool, 8, [] {}, 1);
  ASSERT_EQ(lows.size(), 8u);
  int mapped = 0;
  for (uintptr_t low : lows) mapped += MappingAt(low) == "rw-p";
  EXPECT_EQ(mapped, 8);  // kept for the next burst
  ReturnIdleMemory();
  mapped = 0;
  for (uintptr_t low : lows) mapped += MappingAt(low) != "";
  EXPECT_EQ(mapped, 0);
  // The pool goes on as before.
  const auto again = Burst(pool, 4, [] {}, 1);
  EXPECT_EQ(again.size(), 4u);
}

TEST(WorkerPool, KeptStacksGoBackWhenTheLastWorkerEnds) {
  WorkerPool pool(kTestStack, 1ms);
  Anchor anchor(pool);
  auto lows = Burst(pool, 8, [] {}, 1);
  lows.insert(anchor.low);
  anchor.Release();
  pool.WaitUntil([](size_t workers, size_t) { return workers == 0; });
  // The last to end cannot unmap the stack it is running on; every other one goes.
  int mapped = 0;
  for (uintptr_t low : lows) mapped += MappingAt(low) != "";
  EXPECT_LE(mapped, 1);
}

// A pool kept alive by long connections (a download keeps a worker busy) never goes idle: what
// a burst's workers left goes back, all but a few stacks, when memory goes back after the burst.
TEST(WorkerPool, KeptStacksBeyondAFewGoBackWhenTheBurstHasEnded) {
  WorkerPool pool(kTestStack, 1ms);
  Anchor anchor(pool);
  const auto lows = Burst(pool, 40, [] {}, 1);
  auto mapped = [&] {
    int n = 0;
    for (uintptr_t low : lows) n += MappingAt(low) != "";
    return n;
  };
  ASSERT_EQ(mapped(), 40);
  FakeClock clock;  // no quiet spell: the connections below never all end
  MemoryReturn connections(clock, std::chrono::seconds(2), [] {}, ReturnBurstMemory);
  for (int i = 0; i < 100; i++) connections.Enter();
  for (int i = 0; i < 49; i++) connections.Leave();
  clock.Advance(MemoryReturn::kSettle);
  EXPECT_EQ(mapped(), 40) << "given back while the burst still ran";
  connections.Leave();  // half have ended
  EXPECT_EQ(mapped(), 40) << "given back before the count had stayed down";
  clock.Advance(MemoryReturn::kSettle);
  EXPECT_LE(mapped(), int(WorkerPool::kStacksKept));
  // The next burst starts on the stacks kept.
  const auto again = Burst(pool, int(WorkerPool::kStacksKept), [] {}, 1);
  int reused = 0;
  for (uintptr_t low : again) reused += lows.count(low) != 0;
  EXPECT_EQ(reused, int(WorkerPool::kStacksKept));
}

TEST(WorkerPool, AWorkersStackHasAGuardPageBelowIt) {
  WorkerPool pool(kTestStack, kKeep);
  std::latch ran(1);
  std::pair<uintptr_t, size_t> stack;
  pool.Go([&] {
    stack = OwnStack();
    ran.count_down();
  });
  ran.wait();
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  EXPECT_GE(stack.second, kTestStack - page);
  EXPECT_EQ(MappingAt(stack.first), "rw-p");
  EXPECT_EQ(MappingAt(stack.first - 1), "---p");  // an overflow faults instead of running on
}

TEST(WorkerPool, NoThreadForATaskThrowsAndCountsNoWorker) {
  // A stack no address space can hold: the thread cannot be started.
  WorkerPool pool(size_t{1} << 46, kKeep);
  bool ran = false;
  EXPECT_THROW(pool.Go([&] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.Workers(), 0u);
}

TEST(WorkerPool, SharedPoolRunsTasks) {
  std::latch ran(2);
  Go([&] { ran.count_down(); });
  WorkerPool::Shared().Go([&] { ran.count_down(); });
  ran.wait();
}

}  // namespace
}  // namespace nv::rt
