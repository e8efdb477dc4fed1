/*
 * Implements a tree of cancellable contexts. A child hooks itself into its parent through
 * AfterFunc, so cancelling a parent runs CancelWith in the child, which in turn runs the child's
 * own hooks. Cancel functions, deadline timers and parents all end a context through CancelWith,
 * where the first error wins.
 */
#include "common/rt/context.h"

namespace nv::rt {

Context::Context(ContextPtr parent, Time deadline)
    : parent_(std::move(parent)), deadline_(deadline) {
  if (parent_ && parent_->Deadline() != kNoDeadline &&
      (deadline_ == kNoDeadline || parent_->Deadline() < deadline_)) {
    deadline_ = parent_->Deadline();
  }
}

Context::~Context() {
  if (parent_unhook_) parent_unhook_();
  if (timer_) timer_->Stop();
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

void Context::CancelWith(const Error& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  TimerPtr timer;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return;
    err_ = why;
    // Taking the hooks out under the lock settles who owns each one: an unhook call that comes
    // later finds nothing and returns false, though the hook may still be running. They run after
    // the lock is released, so a hook may call Err or AfterFunc here.
    hooks.swap(hooks_);
    timer = timer_;
  }
  done_.Fire();
  if (timer) timer->Stop();
  for (auto& h : hooks) h.second();
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) {
      id = ++next_hook_;
      hooks_.emplace_back(id, std::move(fn));
      std::weak_ptr<Context> self = weak_from_this();
      return [self, id]() -> bool {
        auto c = self.lock();
        if (!c) return false;
        std::lock_guard<std::mutex> l(c->mu_);
        for (auto it = c->hooks_.begin(); it != c->hooks_.end(); ++it) {
          if (it->first == id) {
            c->hooks_.erase(it);
            return true;
          }
        }
        return false;
      };
    }
  }
  fn();
  return [] { return false; };
}

ContextPtr Background() {
  static ContextPtr bg = std::make_shared<Context>(nullptr, kNoDeadline);
  return bg;
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Time deadline,
                                               Clock& clock) {
  auto c = std::make_shared<Context>(parent, deadline);
  std::weak_ptr<Context> weak = c;
  if (parent) {
    // The weak pointer keeps the parent's hook list from holding the child alive. The raw parent
    // pointer is good once the lock succeeds, since the child owns its parent.
    c->parent_unhook_ = parent->AfterFunc([weak, parent_raw = parent.get()] {
      if (auto cc = weak.lock()) cc->CancelWith(parent_raw->Err());
    });
  }
  // A deadline taken over from the parent ends this context through the parent's own timer, on
  // the parent's clock; a timer here would read it on another clock.
  const bool inherited = parent && c->deadline_ == parent->Deadline() &&
                         (deadline == kNoDeadline || deadline >= parent->Deadline());
  // With a parent deadline of 10 s, asking for 30 s inherits 10 s and sets no timer; asking for 5
  // s sets one. The context may already be done here, because AfterFunc runs the hook at once on a
  // done parent.
  if (!inherited && !c->IsDone() && c->deadline_ != kNoDeadline) {
    Duration left = c->deadline_ - clock.Now();
    if (left <= Duration::zero()) {
      c->CancelWith(ErrDeadlineExceeded);
    } else {
      auto t = clock.AfterFunc(left, [weak] {
        if (auto cc = weak.lock()) cc->CancelWith(ErrDeadlineExceeded);
      });
      std::lock_guard<std::mutex> l(c->mu_);
      c->timer_ = t;
    }
  }
  return {c, [weak] {
            if (auto cc = weak.lock()) cc->CancelWith(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, kNoDeadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

Error SleepCtx(const ContextPtr& ctx, Duration d, Clock& clock) {
  if (ctx->IsDone()) return ctx->Err();
  if (d <= Duration::zero()) return Error();
  auto t = clock.NewTimer(d);
  // Index 1 is the context's place in the list.
  if (WaitAny({t.get(), &ctx->Done()}) == 1) {
    t->Stop();
    return ctx->Err();
  }
  return Error();
}

}  // namespace nv::rt
