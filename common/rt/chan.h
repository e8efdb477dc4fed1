// Chan<T>: Go's channel. Capacity N buffers N items; capacity 0 is a hand-over (Send returns once
// a receiver has taken the item). Close wakes every waiter: receivers drain what is buffered and
// then get nothing; senders fail. RecvReady() is the Waitable for WaitAny.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/rt/context.h"
#include "common/rt/waitable.h"

namespace nv::rt {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. Returns false (dropping v) when the channel is or becomes closed.
  bool Send(T v) { return SendUntil(std::move(v), nullptr); }
  // As Send, but gives up (false) when ctx is done.
  bool Send(T v, const ContextPtr& ctx) { return SendUntil(std::move(v), ctx.get()); }

  // Never blocks: true when the item was buffered (or, for capacity 0, handed to a receiver
  // that is already waiting).
  bool TrySend(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      if (cap_ == 0) {
        // Only a receiver blocked in Recv can take a hand-over without waiting.
        if (waiting_receivers_ <= q_.size()) return false;
      } else if (q_.size() >= cap_) {
        return false;
      }
      q_.emplace_back(++next_ticket_, std::move(v));
    }
    Changed();
    return true;
  }

  // For a capacity >= 1 channel used as a "latest value" slot: when full, the oldest unread
  // item is dropped to make room. Returns false only when closed.
  bool ReplaceUnread(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      while (cap_ > 0 && q_.size() >= cap_) q_.pop_front();
      q_.emplace_back(++next_ticket_, std::move(v));
    }
    Changed();
    return true;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() { return RecvUntil(nullptr, kNoDeadline); }
  // nullopt also when ctx is done first (check ctx->Err()).
  std::optional<T> Recv(const ContextPtr& ctx) { return RecvUntil(ctx.get(), kNoDeadline); }
  // nullopt also when the wall-clock deadline passes first.
  std::optional<T> RecvDeadline(Time until) { return RecvUntil(nullptr, until); }

  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front().second));
      q_.pop_front();
    }
    Changed();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    Changed();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

  // Ready when an item is buffered or the channel is closed.
  const Waitable& RecvReady() const { return recv_ready_; }

 private:
  class RecvReadyW : public Waitable {
   public:
    explicit RecvReadyW(const Chan* c) : c_(c) {}
    bool Ready() const override {
      std::lock_guard<std::mutex> l(c_->mu_);
      return !c_->q_.empty() || c_->closed_;
    }
    void Notify() const { NotifyWaiters(); }

   private:
    const Chan* c_;
  };

  void Changed() {
    cv_.notify_all();
    recv_ready_.Notify();
  }

  bool SendUntil(T v, Context* ctx) {
    std::function<bool()> unhook;
    if (ctx) unhook = ctx->AfterFunc([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    bool ok = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      auto done = [&] { return ctx && ctx->IsDone(); };
      if (cap_ > 0) {
        cv_.wait(l, [&] { return closed_ || q_.size() < cap_ || done(); });
        if (!closed_ && !done()) {
          q_.emplace_back(++next_ticket_, std::move(v));
          ok = true;
        }
      } else if (!closed_ && !done()) {
        // Hand-over: queue the item, wait until a receiver has taken it, withdraw it otherwise.
        uint64_t mine = ++next_ticket_;
        q_.emplace_back(mine, std::move(v));
        auto queued = [&] {
          for (auto& e : q_) {
            if (e.first == mine) return true;
          }
          return false;
        };
        l.unlock();
        Changed();
        l.lock();
        cv_.wait(l, [&] { return !queued() || closed_ || done(); });
        ok = !queued();
        if (!ok) {
          for (auto it = q_.begin(); it != q_.end(); ++it) {
            if (it->first == mine) {
              q_.erase(it);
              break;
            }
          }
        }
        l.unlock();
        if (unhook) unhook();
        return ok;
      }
    }
    if (unhook) unhook();
    if (ok) Changed();
    return ok;
  }

  std::optional<T> RecvUntil(Context* ctx, Time until) {
    std::function<bool()> unhook;
    if (ctx) unhook = ctx->AfterFunc([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::optional<T> v;
    {
      std::unique_lock<std::mutex> l(mu_);
      ++waiting_receivers_;
      auto pred = [&] { return !q_.empty() || closed_ || (ctx && ctx->IsDone()); };
      if (until == kNoDeadline) {
        cv_.wait(l, pred);
      } else {
        cv_.wait_until(l, until, pred);
      }
      --waiting_receivers_;
      if (!q_.empty()) {
        v.emplace(std::move(q_.front().second));
        q_.pop_front();
      }
    }
    if (unhook) unhook();
    if (v) Changed();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, T>> q_;  // (ticket, item)
  size_t cap_;
  bool closed_ = false;
  size_t waiting_receivers_ = 0;
  uint64_t next_ticket_ = 0;
  RecvReadyW recv_ready_{this};
};

}  // namespace nv::rt
