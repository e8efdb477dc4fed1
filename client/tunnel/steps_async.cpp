#include "client/tunnel/steps_async.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "common/encoding.h"
#include "common/net/readable_watch.h"
#include "common/rt/workers.h"

namespace nv::tunnel {

namespace {

// One run of steps. Steps never overlap: the next read starts only from the watch's callback
// (registered as the last thing a step does) or on the worker that took the run over. The timer
// only closes the connection; the step that was waiting sees the close and ends the run, so one
// thread at a time touches the steps and exactly one calls done.
struct Run : std::enable_shared_from_this<Run> {
  ConnPtr conn;
  std::shared_ptr<auth::PayloadSteps> steps;
  std::function<void(Error)> done;
  rt::TimerPtr limit;
  // Running, ended, or expired: the timer closes the connection only while the run has not
  // ended, so a set-up that succeeded at the last moment is never closed under its new owner.
  enum State { kRunning, kEnded, kExpired };
  std::atomic<int> state{kRunning};

  // What a failure says: after the limit, the closed stream is a passed deadline.
  Error Why(const Error& e) const { return state.load() == kExpired ? ErrTimeout : e; }

  void Expire() {
    int s = kRunning;
    if (state.compare_exchange_strong(s, kExpired)) conn->Close();
  }

  void End(Error e) {
    int s = kRunning;
    // The steps ended well just as the limit closed the connection: too late all the same.
    if (!state.compare_exchange_strong(s, kEnded) && !e) e = ErrTimeout;
    if (limit) limit->Stop();
    auto d = std::move(done);
    d(std::move(e));
  }

  // Sends what the step asks for; true when it then wants a payload read. `mayWait`: this
  // thread may wait out a frame's delay; else a worker does, and goes on with the steps.
  bool Do(const auth::PayloadStep& step, bool mayWait = false) {
    if (step.send) {
      if (!mayWait && conn->WritesWait()) {
        OnWorker([step](Run& r) {
          if (r.Do(step, true)) r.Read(false, true);
        });
        return false;
      }
      if (Error e = conn->WriteFrame(AsBytes(*step.send))) {
        End(steps->SendFailed(Why(e)));
        return false;
      }
    }
    switch (step.then) {
      case auth::PayloadStep::Then::kDone:
        End(Error());
        return false;
      case auth::PayloadStep::Then::kFail:
        End(step.err);
        return false;
      case auth::PayloadStep::Then::kRead:
        break;
    }
    return true;
  }

  // `asked`: a step has just sent what the next payload answers. Its answer cannot be there
  // yet, so the run parks without trying a read that would fail.
  void Read(bool woke, bool asked) {
    bool looked = false;  // read once more after a park the stream refused
    for (;;) {
      auto got = conn->TryReadFrame(std::exchange(woke, false), asked);
      if (!got.ok()) return End(steps->ReadFailed(Why(got.error())));
      if (!*got) {
        if (conn->NotifyReadable([self = shared_from_this()] { self->Woken(); })) return;
        // A stream that reads without waiting refuses a park when input is there already (a
        // TLS record that came with the last one, unread after a send): read it here.
        if (!std::exchange(looked, true) && conn->ReadsWithoutWaiting()) {
          woke = true;
          continue;
        }
        // The stream cannot park (or was closed meanwhile: the blocking read says so at once).
        return Hand();
      }
      auto step = steps->Feed(**got);
      if (!Do(step)) return;
      asked = step.send.has_value();
      looked = false;
    }
  }

  // The watch calls this when input came; a close calls it too, on the closer's thread and
  // inside that close, where the next step (which may close the connection itself) must not
  // run: it goes to the watch.
  void Woken() {
    // A stream whose read may wait for the rest of a record: never read on the watch, where
    // it would stall every other connection for as long as the server holds that rest back.
    if (!conn->ReadsWithoutWaiting()) return Continue();
    if (net::ReadableWatch::OnWatchThread()) return Read(true, false);
    auto self = shared_from_this();
    if (!net::ReadableWatch::Shared().Post([self] { self->Read(true, false); })) {
      Hand();
    }
  }

  // Goes on reading on a worker, parking again once nothing more has come.
  void Continue() {
    OnWorker([](Run& r) { r.Read(true, false); });
  }

  // Waits for the rest on a worker, for a stream that cannot park.
  void Hand() {
    OnWorker([](Run& r) { r.Block(); });
  }

  template <typename F>
  void OnWorker(F step) {
    try {
      rt::Go([self = shared_from_this(), step] { step(*self); });
    } catch (const std::system_error& e) {
      conn->Close();
      End(steps->ReadFailed(Error::FromErrno("no thread to wait for the server", e.code().value())));
    }
  }

  void Block() {
    for (;;) {
      auto got = conn->ReadFrame();
      if (!got.ok()) return End(steps->ReadFailed(Why(got.error())));
      if (!Do(steps->Feed(*got), true)) return;
    }
  }
};

}  // namespace

void RunStepsAsync(ConnPtr conn, std::shared_ptr<auth::PayloadSteps> steps, rt::Clock& clock,
                   Duration limit, std::function<void(Error)> done) {
  auto run = std::make_shared<Run>();
  run->conn = std::move(conn);
  run->steps = std::move(steps);
  run->done = std::move(done);
  // The timer does not keep the run: the watch (or the worker) does while it waits, and once
  // the run has ended there is nothing left to close.
  run->limit = clock.AfterFunc(limit, [weak = std::weak_ptr<Run>(run)] {
    if (auto self = weak.lock()) self->Expire();
  });

  auto first = run->steps->Start();
  if (run->Do(first)) run->Read(false, first.send.has_value());
}

}  // namespace nv::tunnel
