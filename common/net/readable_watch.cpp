#include "common/net/readable_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nv::net {

struct ReadableWatch::State {
  std::mutex mu;
  int ep = -1;
  int wake = -1;  // eventfd in the epoll set with id 0: work was posted
  std::vector<std::function<void()>> posted;
  uint64_t next = 1;
  struct Entry {
    int fd;
    std::function<void()> ready;
  };
  std::unordered_map<uint64_t, Entry> entries;

  // Removes the entry under mu, taking the fd out of the epoll set before anyone can close it.
  std::function<void()> Take(uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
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

  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep, evs, 64, -1);
      for (int i = 0; i < n; i++) {
        if (evs[i].data.u64 == 0) {
          RunPosted();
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
  try {
    std::thread([s = s_] { s->Loop(); }).detach();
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
  s->entries.emplace(id, State::Entry{fd, std::move(ready)});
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

ReadableWatch& ReadableWatch::Shared() {
  static ReadableWatch* w = new ReadableWatch();  // never destroyed: relays may end during exit
  return *w;
}

}  // namespace nv::net
