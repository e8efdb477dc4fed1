#include "common/net/readable_watch.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nv::net {

namespace {
// The watch whose thread this is (null: none).
thread_local const void* tWatch = nullptr;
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
  // What the watch's own thread posted: run once the turn's events are done, with no wake-up
  // to send (that thread is awake). Touched by that thread only.
  std::vector<std::function<void()>> own;
  uint64_t next = 1;
  struct Entry {
    int fd;
    std::function<void()> ready;
    int set;  // the epoll set it is in: ep, errs or outs
    // WatchEach's: kept in the set and called on every turn it is ready, through this copy
    // (called outside the lock; a Cancel meanwhile only drops the entry's hold).
    std::shared_ptr<std::function<void()>> each;
  };
  std::unordered_map<uint64_t, Entry> entries;

  // Where each descriptor stands in each set, by Key. A one-shot watch that fired stays in its
  // set, disarmed, and the next watch of that descriptor re-arms it with one call instead of an
  // add after a delete: a connection parks again and again over its life. A descriptor closed
  // meanwhile left the set with its close (Forget says so; where no one did, the re-arm finds it
  // gone and adds it), and one still armed is not watched twice, as an add would refuse.
  enum class Reg { kArmed, kKept };
  std::unordered_map<uint64_t, Reg> regs;
  static uint64_t Key(int set, int fd) { return uint64_t(uint32_t(set)) << 32 | uint32_t(fd); }

  // Under mu: puts fd in set armed for events under id; false when it is armed there already or
  // cannot be added.
  // One report of room to write on fd, in the given set; 0 when it cannot be set up.
  uint64_t WatchOnce(int set, int fd, std::function<void()> ready) {
    std::lock_guard<std::mutex> l(mu);
    uint64_t id = next++;
    if (!Arm(set, fd, EPOLLOUT | EPOLLONESHOT, id)) return 0;
    entries.emplace(id, Entry{fd, std::move(ready), set, nullptr});
    return id;
  }

  bool Arm(int set, int fd, uint32_t events, uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    auto [it, fresh] = regs.try_emplace(Key(set, fd), Reg::kArmed);
    if (!fresh && it->second == Reg::kArmed) return false;
    bool ok;
    if (!fresh) {
      ok = ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) == 0 ||
           (errno == ENOENT && ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0);
    } else {
      ok = ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0 ||
           (errno == EEXIST && ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) == 0);
    }
    if (!ok) {
      regs.erase(it);
      return false;
    }
    it->second = Reg::kArmed;
    return true;
  }

  // Removes the entry under mu. One that epoll reported (fired: a one-shot registration, now
  // disarmed) stays in its set for the next watch; any other is taken out of the set before
  // anyone can close the fd.
  // closing: the owner closes the fd next, which takes it out of the set.
  std::function<void()> Take(uint64_t id, bool fired = false, bool closing = false) {
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    const uint64_t key = Key(it->second.set, it->second.fd);
    if (fired && !it->second.each) {
      regs[key] = Reg::kKept;
    } else {
      if (!closing) ::epoll_ctl(it->second.set, EPOLL_CTL_DEL, it->second.fd, nullptr);
      regs.erase(key);
    }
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

  void RunOwn() {
    while (!own.empty()) {
      std::vector<std::function<void()>> run;
      run.swap(own);
      for (auto& fn : run) fn();
    }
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
        fn = Take(evs[i].data.u64, true);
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
        std::shared_ptr<std::function<void()>> each;
        {
          std::lock_guard<std::mutex> l(mu);
          if (auto it = entries.find(evs[i].data.u64); it != entries.end() && it->second.each) {
            each = it->second.each;
          } else {
            ready = Take(evs[i].data.u64, true);
          }
        }
        if (each) (*each)();
        if (ready) ready();
      }
      RunOwn();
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
      tWatch = s;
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
  if (!s->Arm(s->ep, fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, id)) return 0;
  s->entries.emplace(id, State::Entry{fd, std::move(ready), s->ep, nullptr});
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

void ReadableWatch::FireBeforeClose(uint64_t id) {
  State* s = s_;
  if (s->ep < 0 || id == 0) return;
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ready = s->Take(id, false, true);
  }
  if (ready) ready();
}

uint64_t ReadableWatch::WatchError(int fd, std::function<void()> failed) {
  State* s = s_;
  if (s->ep < 0 || s->errs < 0) return 0;
  std::lock_guard<std::mutex> l(s->mu);
  uint64_t id = s->next++;
  // Errors and hang-ups are always reported; nothing else is asked.
  if (!s->Arm(s->errs, fd, EPOLLONESHOT, id)) return 0;
  s->entries.emplace(id, State::Entry{fd, std::move(failed), s->errs, nullptr});
  return id;
}

uint64_t ReadableWatch::WatchEach(int fd, std::function<void()> ready) {
  State* s = s_;
  if (s->ep < 0) return 0;
  std::lock_guard<std::mutex> l(s->mu);
  uint64_t id = s->next++;
  if (!s->Arm(s->ep, fd, EPOLLIN, id)) return 0;
  s->entries.emplace(id, State::Entry{fd, nullptr, s->ep,
                                      std::make_shared<std::function<void()>>(std::move(ready))});
  return id;
}

uint64_t ReadableWatch::WatchWritable(int fd, std::function<void()> ready) {
  State* s = s_;
  if (s->ep < 0 || s->outs < 0) return 0;
  return s->WatchOnce(s->outs, fd, std::move(ready));
}

uint64_t ReadableWatch::WatchConnect(int fd, std::function<void()> ready) {
  State* s = s_;
  if (s->ep < 0) return 0;
  return s->WatchOnce(s->ep, fd, std::move(ready));
}

void ReadableWatch::Cancel(uint64_t id) {
  State* s = s_;
  if (s->ep < 0 || id == 0) return;
  std::function<void()> dropped;  // declared first: destroyed after the lock is released
  std::lock_guard<std::mutex> l(s->mu);
  dropped = s->Take(id);
}

void ReadableWatch::Forget(int fd) {
  State* s = s_;
  if (s->ep < 0) return;
  std::lock_guard<std::mutex> l(s->mu);
  for (int set : {s->ep, s->errs, s->outs}) {
    auto it = s->regs.find(State::Key(set, fd));
    // One still armed belongs to a watch its owner has yet to cancel: left as it is.
    if (it != s->regs.end() && it->second == State::Reg::kKept) s->regs.erase(it);
  }
}

bool ReadableWatch::Post(std::function<void()> fn) {
  State* s = s_;
  if (s->ep < 0 || s->wake < 0) return false;
  if (tWatch == s) {
    s->own.push_back(std::move(fn));
    return true;
  }
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->posted.push_back(std::move(fn));
  }
  static const uint64_t kOne = 1;
  (void)::write(s->wake, &kOne, sizeof kOne);  // EAGAIN: a wake is pending anyway
  return true;
}

bool ReadableWatch::OnWatchThread() { return tWatch != nullptr; }

ReadableWatch& ReadableWatch::Shared() {
  static ReadableWatch* w = new ReadableWatch();  // never destroyed: relays may end during exit
  return *w;
}

}  // namespace nv::net
