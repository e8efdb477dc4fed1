#include "common/net/readable_watch.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nv::net {

namespace {
thread_local bool tOnWatch = false;
}  // namespace

struct ReadableWatch::State {
  std::mutex mu;
  int ep = -1;
  int wake = -1;  // eventfd in the epoll set with id 0: work was posted
  // An epoll set of its own for the error watches, in ep under kErrors: the same fd may then be
  // watched for both (a stream parked for input and watched for a reset while it writes).
  int errs = -1;
  static constexpr uint64_t kErrors = ~uint64_t{0};
  // The same for the write watches: a stream may be parked for input and for room at once.
  int outs = -1;
  static constexpr uint64_t kWrites = ~uint64_t{0} - 1;
  std::vector<std::function<void()>> posted;
  uint64_t next = 1;
  struct Entry {
    int fd;
    std::function<void()> ready;
    int set;  // the epoll set it is in: ep, errs or outs
  };
  std::unordered_map<uint64_t, Entry> entries;

  // Removes the entry under mu, taking the fd out of the epoll set before anyone can close it.
  std::function<void()> Take(uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    ::epoll_ctl(it->second.set, EPOLL_CTL_DEL, it->second.fd, nullptr);
    auto ready = std::move(it->second.ready);
    entries.erase(it);
    return ready;
  }

  void RunPosted() {
    uint64_t drain;
    (void)::read(wake, &drain, sizeof drain);
    std::vector<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> l(mu);
      run.swap(posted);
    }
    for (auto& fn : run) fn();
  }

  // The error and write sets are level-triggered in ep: each stays ready until its fired
  // entries are taken. Every fired entry is called, an error entry only for an error: a hang-up
  // alone (a Unix socket whose peer closed) leaves input to read, which is not a failure.
  void RunSet(int set, bool errors) {
    epoll_event evs[64];
    int n = ::epoll_wait(set, evs, 64, 0);
    for (int i = 0; i < n; i++) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu);
        fn = Take(evs[i].data.u64);
      }
      if (fn && (!errors || (evs[i].events & EPOLLERR))) fn();
    }
  }

  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep, evs, 64, -1);
      for (int i = 0; i < n; i++) {
        if (evs[i].data.u64 == 0) {
          RunPosted();
          continue;
        }
        if (evs[i].data.u64 == kErrors) {
          RunSet(errs, true);
          continue;
        }
        if (evs[i].data.u64 == kWrites) {
          RunSet(outs, false);
          continue;
        }
        std::function<void()> ready;
        {
          std::lock_guard<std::mutex> l(mu);
          ready = Take(evs[i].data.u64);
        }
        if (ready) ready();
      }
    }
  }
};

ReadableWatch::ReadableWatch() : s_(new State()) {
  s_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (s_->ep < 0) return;
  s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (s_->wake >= 0 && ::epoll_ctl(s_->ep, EPOLL_CTL_ADD, s_->wake, &ev) != 0) {
    ::close(s_->wake);
    s_->wake = -1;
  }
  s_->errs = ::epoll_create1(EPOLL_CLOEXEC);
  ev.events = EPOLLIN;
  ev.data.u64 = State::kErrors;
  if (s_->errs >= 0 && ::epoll_ctl(s_->ep, EPOLL_CTL_ADD, s_->errs, &ev) != 0) {
    ::close(s_->errs);
    s_->errs = -1;
  }
  s_->outs = ::epoll_create1(EPOLL_CLOEXEC);
  ev.events = EPOLLIN;
  ev.data.u64 = State::kWrites;
  if (s_->outs >= 0 && ::epoll_ctl(s_->ep, EPOLL_CTL_ADD, s_->outs, &ev) != 0) {
    ::close(s_->outs);
    s_->outs = -1;
  }
  try {
    std::thread([s = s_] {
      (void)::pthread_setname_np(::pthread_self(), "nv-watch");
      tOnWatch = true;
      s->Loop();
    }).detach();
  } catch (const std::system_error&) {
    ::close(s_->ep);
    s_->ep = -1;
  }
}

uint64_t ReadableWatch::Watch(int fd, std::function<void()> ready) {
  State* s = s_;
  if (s->ep < 0) return 0;
  std::lock_guard<std::mutex> l(s->mu);
  uint64_t id = s->next++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(s->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  s->entries.emplace(id, State::Entry{fd, std::move(ready), s->ep});
  return id;
}

void ReadableWatch::Fire(uint64_t id) {
  State* s = s_;
  if (s->ep < 0 || id == 0) return;
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ready = s->Take(id);
  }
  if (ready) ready();
}

uint64_t ReadableWatch::WatchError(int fd, std::function<void()> failed) {
  State* s = s_;
  if (s->ep < 0 || s->errs < 0) return 0;
  std::lock_guard<std::mutex> l(s->mu);
  uint64_t id = s->next++;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // errors and hang-ups are always reported; nothing else is asked
  ev.data.u64 = id;
  if (::epoll_ctl(s->errs, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  s->entries.emplace(id, State::Entry{fd, std::move(failed), s->errs});
  return id;
}

uint64_t ReadableWatch::WatchWritable(int fd, std::function<void()> ready) {
  State* s = s_;
  if (s->ep < 0 || s->outs < 0) return 0;
  std::lock_guard<std::mutex> l(s->mu);
  uint64_t id = s->next++;
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(s->outs, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  s->entries.emplace(id, State::Entry{fd, std::move(ready), s->outs});
  return id;
}

void ReadableWatch::Cancel(uint64_t id) {
  State* s = s_;
  if (s->ep < 0 || id == 0) return;
  std::function<void()> dropped;  // declared first: destroyed after the lock is released
  std::lock_guard<std::mutex> l(s->mu);
  dropped = s->Take(id);
}

bool ReadableWatch::Post(std::function<void()> fn) {
  State* s = s_;
  if (s->ep < 0 || s->wake < 0) return false;
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->posted.push_back(std::move(fn));
  }
  static const uint64_t kOne = 1;
  (void)::write(s->wake, &kOne, sizeof kOne);  // EAGAIN: a wake is pending anyway
  return true;
}

bool ReadableWatch::OnWatchThread() { return tOnWatch; }

ReadableWatch& ReadableWatch::Shared() {
  static ReadableWatch* w = new ReadableWatch();  // never destroyed: relays may end during exit
  return *w;
}

}  // namespace nv::net
