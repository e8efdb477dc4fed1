#include "common/rt/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nv::rt {
namespace {

// Resident pages of this thread's stack below `above`.
size_t ResidentStackPagesBelow(uintptr_t above) {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t low = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t high = above & ~(page - 1);
  std::vector<unsigned char> vec((high - low) / page);
  if (mincore(addr, high - low, vec.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// Touches `depth` KiB of stack and returns a sum that depends on every byte written.
__attribute__((noinline)) uint64_t Deep(int depth) {
  volatile uint8_t block[1024];
  std::memset(const_cast<uint8_t*>(block), depth & 0xff, sizeof block);
  uint64_t sum = block[0] + block[1023];
  if (depth > 1) sum += Deep(depth - 1);
  return sum + block[512];
}

TEST(ReleaseUnusedStack, GivesBackWhatADeepCallTouchedAndTheThreadGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps the arrays of Deep on its own fake stacks";
#endif
  std::thread t([] {
    // The frame address, not a local's: a sanitizer may keep locals on a heap-made fake stack.
    const auto mark = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uint64_t want = Deep(256);  // 256 KiB below this frame
    const size_t before = ResidentStackPagesBelow(mark);
    EXPECT_GE(before, 32u);
    ReleaseUnusedStack();
    // Only the pages of the frame and its margin stay (and what the calls since faulted back in).
    EXPECT_LE(ResidentStackPagesBelow(mark), 4u);
    EXPECT_EQ(Deep(256), want);  // pages come back zeroed and usable
  });
  t.join();
}

// A burst's returns, counted: what the counter hands its burst_return (heap or pools only).
struct Returns {
  std::vector<bool> calls;
  MemoryReturn::BurstReturn Fn() {
    return [this](bool heap) { calls.push_back(heap); };
  }
  int Heap() const { return int(std::count(calls.begin(), calls.end(), true)); }
};

// With a peak of 100 live connections, memory goes back once the count has fallen to half and
// stayed there for the settling spell: at 50, then 25, then (16 having ended since) 9, each
// after its spell; not at 8 (too few ended since), and not again until a new burst.
TEST(MemoryReturn, ReturnsAtEachHalvingOfTheBurstOnceItHasSettled) {
  FakeClock clock;
  Returns r;
  MemoryReturn m(clock, std::chrono::seconds(2), [] {}, r.Fn());
  for (int i = 0; i < 100; i++) m.Enter();
  std::vector<int> returnedAt;
  for (int live = 99; live >= 1; live--) {
    m.Leave();
    const size_t before = r.calls.size();
    clock.Advance(MemoryReturn::kSettle);
    if (r.calls.size() > before) returnedAt.push_back(live);
  }
  EXPECT_EQ(returnedAt, (std::vector<int>{50, 25, 9}));
  EXPECT_EQ(r.Heap(), 3);

  // Steady churn around a small count never returns.
  r.calls.clear();
  for (int i = 0; i < 10; i++) m.Enter();
  for (int i = 0; i < 1000; i++) {
    m.Enter();
    m.Leave();
  }
  clock.Advance(MemoryReturn::kSettle);
  EXPECT_EQ(r.calls.size(), 0u);
}

// The halvings of a burst that winds down faster than the spell are one return, made once the
// count has stayed down; a count that rises above the half again within the spell, or new
// connections that keep starting (the burst goes on), return nothing until a whole spell has
// passed without either.
TEST(MemoryReturn, TheHalvingsOfABurstComeBackAsOneReturn) {
  using std::chrono::milliseconds;
  struct Step {
    char op;  // 'e' n Enters, 'l' n Leaves, 't' clock moves by n ms
    int n;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> returns;  // heap, per return
  };
  const std::vector<Case> cases = {
      {"1000 end within the spell", {{'e', 1000}, {'l', 990}, {'t', 999}}, {}},
      {"then the spell passes", {{'e', 1000}, {'l', 990}, {'t', 1000}, {'t', 5000}}, {true}},
      {"all end: one return before the quiet spell's", {{'e', 1000}, {'l', 1000}, {'t', 1000}}, {true}},
      {"the count rises again within the spell",
       {{'e', 100}, {'l', 60}, {'t', 500}, {'e', 30}, {'t', 500}, {'t', 5000}},
       {}},
      {"and comes down again to stay",
       {{'e', 100}, {'l', 60}, {'t', 500}, {'e', 30}, {'l', 30}, {'t', 500}, {'t', 1000}},
       {true}},
      {"a new spell starts where the last would have ended",
       {{'e', 100}, {'l', 60}, {'t', 500}, {'e', 30}, {'l', 30}, {'t', 500}, {'t', 999}},
       {}},
      {"at most one return per spell while bursts come and go",
       {{'e', 100}, {'l', 100}, {'t', 200}, {'e', 100}, {'l', 100}, {'t', 200}, {'e', 100},
        {'l', 100}, {'t', 600}, {'t', 5000}},
       {true}},
      {"connections still start while the count stays low",
       {{'e', 100}, {'l', 60}, {'t', 500}, {'e', 1}, {'l', 1}, {'t', 500}, {'e', 1}, {'l', 1},
        {'t', 500}, {'e', 1}, {'l', 1}, {'t', 500}, {'e', 1}, {'l', 1}, {'t', 999}},
       {}},
      {"then none for a spell",
       {{'e', 100}, {'l', 60}, {'t', 500}, {'e', 1}, {'l', 1}, {'t', 500}, {'e', 1}, {'l', 1},
        {'t', 500}, {'t', 1500}},
       {true}},
      {"a small burst ends at zero: the pools only", {{'e', 10}, {'l', 10}, {'t', 1000}}, {false}},
      {"a small burst with some left: nothing", {{'e', 10}, {'l', 8}, {'t', 5000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Returns r;
    MemoryReturn m(clock, milliseconds(2000), [] {}, r.Fn());
    for (const auto& s : c.steps) {
      for (int i = 0; s.op == 'e' && i < s.n; i++) m.Enter();
      for (int i = 0; s.op == 'l' && i < s.n; i++) m.Leave();
      if (s.op == 't') clock.Advance(milliseconds(s.n));
    }
    EXPECT_EQ(r.calls, c.returns);
  }
}

// A pool that keeps more while busy hands the same buffers round again however many holders gave
// them back at once (none freed and allocated afresh), and frees all but its idle share once the
// burst has ended: when memory goes back to the system, or the last connection has gone.
TEST(BufferPool, KeepsWhatBusyHoldersGaveBackUntilTheBurstEnds) {
  for (bool allGone : {false, true}) {
    SCOPED_TRACE(allGone ? "last connection gone" : "memory returned at a halving");
    BufferPool pool(4096, 16, 4);
    BufferPool plain(4096, 8);
    std::set<uint8_t*> first;
    std::vector<std::unique_ptr<uint8_t[]>> held;
    for (int i = 0; i < 16; i++) {
      held.push_back(pool.Get());
      first.insert(held.back().get());
    }
    for (auto& b : held) pool.Put(std::move(b));
    held.clear();
    EXPECT_EQ(pool.Idle(), 16u);
    for (int i = 0; i < 16; i++) {
      held.push_back(pool.Get());
      EXPECT_TRUE(first.count(held.back().get())) << "buffer " << i << " was allocated afresh";
    }
    for (auto& b : held) pool.Put(std::move(b));
    for (int i = 0; i < 8; i++) held.push_back(plain.Get());
    for (auto& b : held) plain.Put(std::move(b));
    held.clear();
    ASSERT_EQ(plain.Idle(), 8u);

    FakeClock clock;  // the quiet spell's return, which would empty every pool, never comes
    MemoryReturn m(clock, std::chrono::seconds(2), [] {}, ReturnBurstMemory);
    const int peak = allGone ? 10 : 100;  // 10: too few ended for a trim, but none left
    for (int i = 0; i < peak; i++) m.Enter();
    int live = peak;
    while (live > (allGone ? 1 : peak / 2 + 1)) {
      m.Leave();
      live--;
    }
    clock.Advance(MemoryReturn::kSettle);
    EXPECT_EQ(pool.Idle(), 16u) << "shrunk while the burst still ran";
    m.Leave();
    EXPECT_EQ(pool.Idle(), 16u) << "shrunk before the count had stayed down";
    clock.Advance(MemoryReturn::kSettle);
    EXPECT_EQ(pool.Idle(), 4u);
    EXPECT_EQ(plain.Idle(), 8u) << "a pool without an idle share is left alone";
  }
}

// What the connections left goes back once the count has stayed at zero for the quiet spell:
// once per time it gets there, never while connections come and go.
TEST(MemoryReturn, ReturnsOnceTheCountStaysAtZeroForTheQuietSpell) {
  using std::chrono::milliseconds;
  struct Step {
    char op;  // 'e' Enter, 'l' Leave, 't' clock moves by ms
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int returns;
  };
  const std::vector<Case> cases = {
      {"a burst ends, the spell passes", {{'e'}, {'e'}, {'e'}, {'l'}, {'l'}, {'l'}, {'t', 2000}}, 1},
      {"the spell has not passed yet", {{'e'}, {'l'}, {'t', 1999}}, 0},
      {"a connection that is still open", {{'e'}, {'e'}, {'l'}, {'t', 10000}}, 0},
      {"nothing ever ended", {{'t', 10000}}, 0},
      {"a connection within the spell puts it off",
       {{'e'}, {'l'}, {'t', 1500}, {'e'}, {'t', 1000}, {'l'}, {'t', 1999}},
       0},
      {"then the count stays at zero", {{'e'}, {'l'}, {'t', 1500}, {'e'}, {'l'}, {'t', 2000}}, 1},
      {"short connections one after another",
       {{'e'}, {'l'}, {'t', 500}, {'e'}, {'l'}, {'t', 500}, {'e'}, {'l'}, {'t', 500}, {'t', 1500}},
       1},
      {"once per time at zero",
       {{'e'}, {'l'}, {'t', 2000}, {'t', 10000}, {'e'}, {'l'}, {'t', 2000}, {'t', 10000}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::atomic<int> returns{0};
    MemoryReturn m(clock, milliseconds(2000), [&] { returns++; });
    for (const auto& s : c.steps) {
      if (s.op == 'e') m.Enter();
      if (s.op == 'l') m.Leave();
      if (s.op == 't') clock.Advance(milliseconds(s.ms));
    }
    EXPECT_EQ(returns.load(), c.returns);
  }
}

// Steady traffic that never lets the count halve or reach zero (a few long downloads while
// short requests come and go) still gives freed memory back, at most once per interval.
TEST(MemoryReturn, SteadyTrafficReturnsOncePerInterval) {
  FakeClock clock;
  Returns r;
  MemoryReturn m(clock, std::chrono::seconds(2), [] {}, r.Fn());
  for (int i = 0; i < 4; i++) m.Enter();  // the long downloads
  auto returned = [&] { return r.Heap(); };
  // 10 short requests a second for 5 intervals.
  const int per_interval = int(MemoryReturn::kSteadyInterval / std::chrono::milliseconds(100));
  for (int i = 0; i < 5 * per_interval; i++) {
    m.Enter();
    clock.Advance(std::chrono::milliseconds(100));
    m.Leave();
  }
  EXPECT_GE(returned(), 4);
  EXPECT_LE(returned(), 5);

  // Fewer than kMinDrop ended in an interval: nothing to give back.
  r.calls.clear();
  for (int i = 0; i < 3; i++) {
    m.Enter();
    clock.Advance(MemoryReturn::kSteadyInterval);
    m.Leave();
  }
  EXPECT_EQ(returned(), 0);
}

TEST(MemoryReturn, NoReturnOnceTheCounterIsGone) {
  FakeClock clock;
  std::atomic<int> returns{0};
  {
    MemoryReturn m(clock, std::chrono::seconds(2), [&] { returns++; }, [&](bool) { returns++; });
    m.Enter();
    m.Leave();
  }
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(returns.load(), 0);
}

// Connections of many threads at once on the system clock: when the last has ended, the return
// comes from the timer thread while nobody enters again.
TEST(MemoryReturn, ReturnsAfterConnectionsOnManyThreadsEnd) {
  std::mutex mu;
  std::condition_variable cv;
  int returns = 0;
  MemoryReturn m(SystemClock(), std::chrono::milliseconds(20), [&] {
    std::lock_guard<std::mutex> l(mu);
    returns++;
    cv.notify_all();
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        m.Enter();
        m.Leave();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return returns > 0; }));
}

TEST(BufferPool, IdleBuffersOfEveryPoolAreFreedOnRequest) {
  BufferPool a(4096, 4), b(1024, 8);
  std::vector<std::unique_ptr<uint8_t[]>> from_a, from_b;
  for (int i = 0; i < 6; i++) from_a.push_back(a.Get());
  for (int i = 0; i < 3; i++) from_b.push_back(b.Get());
  for (auto& x : from_a) a.Put(std::move(x));
  for (auto& x : from_b) b.Put(std::move(x));
  EXPECT_EQ(a.Idle(), 4u);  // bounded by keep
  EXPECT_EQ(b.Idle(), 3u);
  BufferPool::DropIdleEverywhere();
  EXPECT_EQ(a.Idle(), 0u);
  EXPECT_EQ(b.Idle(), 0u);
  auto again = a.Get();  // the pool goes on as before
  ASSERT_NE(again, nullptr);
  a.Put(std::move(again));
  EXPECT_EQ(a.Idle(), 1u);
}

// Heap arenas of this process, from glibc's own account (the main arena included).
int HeapArenas() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = buf; (p = std::strstr(p, "<heap nr=")) != nullptr; p++) n++;
  std::free(buf);
  return n;
}

// Many threads allocating at once (as hundreds of workers at a burst's start) share at most one
// arena per CPU beside the main one; glibc's default would give each its own, up to 8 per CPU.
TEST(LimitHeapArenas, ManyThreadsShareOneArenaPerCpu) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no arenas made yet
  const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
  const int threads = std::min(4 * cpus, 256);
  EXPECT_EXIT(
      {
        LimitHeapArenas();
        std::barrier sync(threads);
        std::vector<std::thread> ts;
        for (int i = 0; i < threads; i++) {
          ts.emplace_back([&] {
            sync.arrive_and_wait();  // all at once, so that arenas are busy when each asks
            void* volatile p = std::malloc(256);
            sync.arrive_and_wait();  // none ends (and frees its arena for the next) before all allocated
            std::free(p);
          });
        }
        for (auto& t : ts) t.join();
        const int arenas = HeapArenas();
        std::fprintf(stderr, "arenas %d for %d threads on %d CPUs\n", arenas, threads, cpus);
        std::exit(arenas >= 1 && arenas <= cpus + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "arenas");
}

}  // namespace
}  // namespace nv::rt
