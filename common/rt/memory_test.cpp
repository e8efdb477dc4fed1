#include "common/rt/memory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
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

// With a peak of 100 live connections, memory goes back when the count falls to 50, then 25,
// then (16 having ended since) 9, and not again until a new burst.
TEST(MemoryReturn, ReturnsAtEachHalvingOfTheBurstOnly) {
  MemoryReturn m;
  for (int i = 0; i < 100; i++) m.Enter();
  std::vector<int> returnedAt;
  for (int live = 99; live >= 0; live--) {
    if (m.Leave()) returnedAt.push_back(live);
  }
  EXPECT_EQ(returnedAt, (std::vector<int>{50, 25, 9}));

  // Steady churn around a small count never trims.
  for (int i = 0; i < 10; i++) m.Enter();
  for (int i = 0; i < 1000; i++) {
    m.Enter();
    EXPECT_FALSE(m.Leave());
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
    EXPECT_EQ(pool.Kept(), 16u);
    for (int i = 0; i < 16; i++) {
      held.push_back(pool.Get());
      EXPECT_TRUE(first.count(held.back().get())) << "buffer " << i << " was allocated afresh";
    }
    for (auto& b : held) pool.Put(std::move(b));
    for (int i = 0; i < 8; i++) held.push_back(plain.Get());
    for (auto& b : held) plain.Put(std::move(b));
    held.clear();
    ASSERT_EQ(plain.Kept(), 8u);

    MemoryReturn m;
    const int peak = allGone ? 10 : 100;  // 10: too few ended for a trim, but none left
    for (int i = 0; i < peak; i++) m.Enter();
    int live = peak;
    while (live > (allGone ? 1 : peak / 2 + 1)) {
      m.Leave();
      live--;
    }
    EXPECT_EQ(pool.Kept(), 16u) << "shrunk while the burst still ran";
    m.Leave();
    EXPECT_EQ(pool.Kept(), 4u);
    EXPECT_EQ(plain.Kept(), 8u) << "a pool without an idle share is left alone";
  }
}

}  // namespace
}  // namespace nv::rt
