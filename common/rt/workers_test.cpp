#include "common/rt/workers.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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
