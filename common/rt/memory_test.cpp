#include "common/rt/memory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace
}  // namespace nv::rt
