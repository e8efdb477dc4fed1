// One process-wide thread that waits, with epoll, for many sockets to become readable, so that a
// connection with nothing to read need not keep a thread of its own blocked in a read.
#pragma once

#include <cstdint>
#include <functional>

namespace nv::net {

class ReadableWatch {
 public:
  // Calls ready once, on the watch thread, when fd is readable, hung up or in error. The caller
  // keeps fd open until ready has been called or Fire has returned for the id. Returns 0 when
  // the watch cannot be set up (the caller then waits by itself).
  uint64_t Watch(int fd, std::function<void()> ready);
  // Stops watching and calls ready at once, on this thread, if it has not been called yet.
  // Safe with an id already fired. After it returns the watch thread no longer uses the fd.
  void Fire(uint64_t id);
  // Fire for a descriptor its owner closes next: the armed registration is left for that close
  // to take out of the kernel's set (no call of the system). A stale report of it before the
  // close finds no watch and is dropped.
  void FireBeforeClose(uint64_t id);

  // Calls ready once, on the watch thread, when fd can be written to (or is in error, or hung
  // up). Apart from the other kinds, as WatchError is; Fire and Cancel take its id too. Returns 0
  // when it cannot be set up.
  uint64_t WatchWritable(int fd, std::function<void()> ready);
  // WatchWritable for a socket whose connect is under way and that nothing else watches: in the
  // set the input watches use, so the watch for its first answer re-arms the same registration
  // and the connect's report costs no second wait.
  uint64_t WatchConnect(int fd, std::function<void()> ready);

  // Calls failed once, on the watch thread, when fd reports an error (a connection reset by its
  // peer): readiness to read or write does not count, nor does the peer ending its sending side.
  // Whatever else the fd is watched for (Watch), this watch is apart. The caller keeps fd open
  // until failed has been called or Cancel has returned. Returns 0 when it cannot be set up.
  uint64_t WatchError(int fd, std::function<void()> failed);
  // Stops a watch of either kind without calling it; a call already under way may still be
  // running. Safe with an id already fired. After it returns the watch thread no longer uses
  // the fd. The callback is destroyed on this thread, outside every lock of the watch.
  void Cancel(uint64_t id);

  // Calls ready on the watch thread each time fd is readable (level-triggered: a ready that
  // leaves input unread is called again on the next turn), until Cancel. ready must take what is
  // there without waiting: a listener's pending connections, say. Cancel, as for the other kinds,
  // may leave a call under way; Post's fn runs after it. Returns 0 when it cannot be set up.
  uint64_t WatchEach(int fd, std::function<void()> ready);

  // fd is about to be closed: the watch forgets the disarmed registrations it kept for it (the
  // close takes them out of the kernel's sets), so a new descriptor with its number is added
  // afresh. No call of the system; skipping it costs the next watch of that number one.
  void Forget(int fd);

  // Runs fn on the watch thread soon (for short work, such as joining a thread that is about
  // to end). False when it cannot. Posted from the watch's own thread, fn runs once the turn's
  // events have been served, with no wake-up to send.
  bool Post(std::function<void()> fn);

  static ReadableWatch& Shared();
  // Whether the caller runs on a watch thread: a callback that Fire may call on a closer's
  // thread, inside that close, learns here whether it may do its work at once or must Post it.
  static bool OnWatchThread();

 private:
  ReadableWatch();
  struct State;
  State* const s_;  // never freed: the watch thread uses it for the life of the process
};

}  // namespace nv::net
