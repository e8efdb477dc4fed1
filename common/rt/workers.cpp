#include "common/rt/workers.h"

#include <openssl/err.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace nv::rt {

struct WorkerPool::State {
  State(size_t stack, std::chrono::nanoseconds idle) : stack(stack), idle(idle) {}

  struct Worker {
    pthread_t tid{};
    bool started = false;        // tid is set (by Go, once the thread exists)
    std::condition_variable wake;
    std::function<void()> task;  // handed over by Go while the worker is idle
  };

  const size_t stack;
  const std::chrono::nanoseconds idle;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a worker went idle or ended
  // Most recently idle last: Go takes from the back, so under a steady load the same few
  // workers stay busy and the rest run out their wait and end.
  std::vector<Worker*> waiting;
  // Every worker that has not ended by itself. One that runs out its wait detaches itself and
  // leaves; the rest are joined when the pool goes, so that none is still ending (and running
  // the thread-exit handlers of the libraries it used) once the destructor has returned.
  std::unordered_set<Worker*> all;
  bool closing = false;  // the pool is being destroyed
  // The process is exiting: idle workers wait on without end rather than end now, while the
  // libraries' exit handlers may be tearing down what their thread-exit handlers use.
  bool exiting = false;

  void Run(Worker* self, std::function<void()> task) noexcept {
    for (bool first = true;; first = false) {
      // A task that failed in OpenSSL may leave errors queued, which the next task's first
      // failure would report as its own. Cleared as each later task starts, not as one ends:
      // after the last task the process may be exiting, and OpenSSL cleaning up.
      if (!first) ERR_clear_error();
      task();
      task = nullptr;  // what the task captured goes now, as a thread's would when it ends
      std::unique_lock<std::mutex> l(mu);
      if (closing) return;
      waiting.push_back(self);
      changed.notify_all();
      const auto until = std::chrono::steady_clock::now() + idle;
      while (!self->task && !closing) {
        // Until Go has recorded the thread, it cannot detach itself.
        if (exiting || !self->started) {
          self->wake.wait(l);
        } else if (self->wake.wait_until(l, until) == std::cv_status::timeout && !exiting) {
          break;
        }
      }
      if (self->task) {  // Go has taken this worker off the list
        task = std::move(self->task);
        self->task = nullptr;
        continue;
      }
      waiting.erase(std::find(waiting.begin(), waiting.end(), self));
      if (closing) return;  // joined by the destructor
      all.erase(self);
      changed.notify_all();
      ::pthread_detach(self->tid);
      l.unlock();
      delete self;
      return;
    }
  }
};

namespace {

struct Start {
  std::shared_ptr<WorkerPool::State> s;
  WorkerPool::State::Worker* self;
  std::function<void()> task;
};

void* WorkerMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  auto s = std::move(start->s);
  auto* self = start->self;
  auto task = std::move(start->task);
  start.reset();
  s->Run(self, std::move(task));
  return nullptr;
}

}  // namespace

WorkerPool::WorkerPool(size_t stack, std::chrono::nanoseconds idle)
    : s_(std::make_shared<State>(stack, idle)) {}

WorkerPool::~WorkerPool() {
  std::unordered_set<State::Worker*> all;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closing = true;
    for (auto* w : s_->waiting) w->wake.notify_one();
    all.swap(s_->all);
  }
  for (auto* w : all) {
    ::pthread_join(w->tid, nullptr);
    delete w;
  }
}

void WorkerPool::Go(std::function<void()> task) {
  auto* w = new State::Worker();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->waiting.empty()) {
      delete w;
      State::Worker* idle = s_->waiting.back();
      s_->waiting.pop_back();
      idle->task = std::move(task);
      idle->wake.notify_one();
      return;
    }
    s_->all.insert(w);
  }
  auto start = std::make_unique<Start>(Start{s_, w, std::move(task)});
  pthread_attr_t attr;
  pthread_t tid{};
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    if (s_->stack > 0) rc = ::pthread_attr_setstacksize(&attr, s_->stack);
    if (rc == 0) rc = ::pthread_create(&tid, &attr, WorkerMain, start.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc == 0) {
    (void)start.release();  // the worker owns it now
    std::lock_guard<std::mutex> l(s_->mu);
    w->tid = tid;
    w->started = true;  // from now on it may end by itself
    w->wake.notify_one();
    return;
  }
  start.reset();  // the task is dropped here, before the worker is taken off the books
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->all.erase(w);
    s_->changed.notify_all();
  }
  delete w;
  throw std::system_error(rc, std::generic_category(), "worker thread");
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->all.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->waiting.size();
}

size_t WorkerPool::Busy() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->all.size() - s_->waiting.size();
}

void WorkerPool::WaitUntil(const std::function<bool(size_t workers, size_t idle)>& done) const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->changed.wait(l, [&] { return done(s_->all.size(), s_->waiting.size()); });
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: tasks may end during exit.
  static WorkerPool* p = [] {
    auto* pool = new WorkerPool(kWorkerStack, kWorkerIdle);
    // Registered after the libraries the first task's owner has set up (OpenSSL among them),
    // so it runs before their exit handlers.
    std::atexit([] {
      std::lock_guard<std::mutex> l(p->s_->mu);
      p->s_->exiting = true;
    });
    return pool;
  }();
  return *p;
}

}  // namespace nv::rt
