// BatchPipe: lets one producer thread go on reading while another thread sends what it read.
//
// The producer fills a slot (Next), then gives it away (Put). A slot given while nothing is in
// flight and marked direct is sent on the producer's own thread at once: a lone packet (a ping,
// an ACK) takes no hand-over between threads. Everything else is queued, in order, for the
// pipe's sender thread, which starts with the first queued slot. The ring of slots is small and
// reused: a producer that runs ahead of the sender waits in Next for a slot to come back, so
// nothing queues without bound and no buffer is allocated per batch.
//
// The first error of the sink stops the pipe: onError is called once (on whichever thread met
// it), later Next calls return null and later Put calls false. Stop discards what is queued and
// joins the sender; a sink blocked in a write must be unblocked by its owner (closing the
// connection) before Stop can return.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nv::tun {

template <class Slot>
class BatchPipe {
 public:
  using Sink = std::function<Error(Slot&)>;
  using OnError = std::function<void(const Error&)>;

  BatchPipe(size_t slots, Sink sink, OnError onError)
      : slots_(slots < 2 ? 2 : slots), sink_(std::move(sink)), onError_(std::move(onError)) {}
  ~BatchPipe() { Stop(); }
  BatchPipe(const BatchPipe&) = delete;
  BatchPipe& operator=(const BatchPipe&) = delete;

  // The slot to fill next (it still holds what it held before, for reuse); waits while every
  // slot is queued. Null once the pipe has failed or stopped.
  Slot* Next() {
    std::unique_lock<std::mutex> l(mu_);
    freed_.wait(l, [&] { return inFlight_ < slots_.size() || ended_; });
    return ended_ ? nullptr : &slots_[tail_];
  }

  // Sends the slot Next returned. False once the pipe has failed or stopped.
  bool Put(bool direct) {
    std::unique_lock<std::mutex> l(mu_);
    if (ended_) return false;
    if (direct && inFlight_ == 0) {
      // The sender is idle and nothing waits before this slot: order holds without it.
      l.unlock();
      if (Error err = sink_(slots_[tail_])) {
        fail(err);
        return false;
      }
      return true;
    }
    ++inFlight_;
    tail_ = (tail_ + 1) % slots_.size();
    if (!sender_.joinable()) sender_ = std::thread([this] { send(); });
    queued_.notify_one();
    return true;
  }

  // Waits until the sender has sent every queued slot; false once the pipe has failed or
  // stopped.
  bool Drain() {
    std::unique_lock<std::mutex> l(mu_);
    freed_.wait(l, [&] { return inFlight_ == 0 || ended_; });
    return !ended_;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ended_ = true;
    }
    queued_.notify_all();
    freed_.notify_all();
    if (sender_.joinable()) sender_.join();
  }

 private:
  void send() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      queued_.wait(l, [&] { return inFlight_ > 0 || ended_; });
      if (ended_) return;
      Slot& s = slots_[head_];
      l.unlock();
      Error err = sink_(s);
      l.lock();
      head_ = (head_ + 1) % slots_.size();
      --inFlight_;
      freed_.notify_all();
      if (err) {
        l.unlock();
        fail(err);
        return;
      }
    }
  }

  void fail(const Error& err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (failed_) return;
      failed_ = ended_ = true;
    }
    queued_.notify_all();
    freed_.notify_all();
    if (onError_) onError_(err);
  }

  std::mutex mu_;
  std::condition_variable queued_, freed_;
  std::vector<Slot> slots_;
  size_t head_ = 0, tail_ = 0, inFlight_ = 0;  // under mu_
  bool ended_ = false, failed_ = false;        // under mu_
  const Sink sink_;
  const OnError onError_;
  std::thread sender_;  // started by the producer's first queued slot; joined by Stop
};

}  // namespace nv::tun
