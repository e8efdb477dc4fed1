#include "client/tunnel/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/net/fd_conn.h"
#include "common/net/readable_watch.h"
#include "common/rt/context.h"
#include "common/rt/memory.h"
#include "common/rt/workers.h"

namespace nv::tunnel {

namespace {

class Relay;

// Closes the local stream when the tunnel connection closes: whoever closes the tunnel to end the
// relay early then also frees a downlink blocked writing to a local client that reads nothing.
class CloseOnDone : public rt::Waiter {
 public:
  CloseOnDone(const rt::Event& done, Relay& relay) : done_(done), relay_(relay) {
    done_.AddWaiter(this);
    if (done_.Fired()) Notify();
  }
  ~CloseOnDone() override { done_.RemoveWaiter(this); }
  void Notify() override;

 private:
  const rt::Event& done_;
  Relay& relay_;
};

// How a leg ended, which decides how the local stream ends.
enum class LegEnd {
  kCut,          // the tunnel failed or was closed here (a stop, a keepalive): the local side
                 // gets a reset, so that a transfer cut short is never taken for a whole one
  kEnded,        // an end of stream, from the local client or the far end: passed on as one
  kLocalFailed,  // the local stream failed (reset, a write refused): the tunnel is abandoned
};

// A tunnel stream with a window of its own (a multiplexed one) lets its peer send a first
// window unasked; the local socket takes that much, so a client that reads slowly leaves it in
// the kernel's buffers, as it would over a connection of its own, rather than in this process.
size_t UnsentLimit(const Conn& enc) {
  return std::max(net::kLocalUnsentLimit, enc.FirstWindow());
}

void LimitUnsent(net::StreamConn& plain, size_t limit) {
  if (auto* fd = dynamic_cast<net::FdConn*>(&plain)) fd->LimitUnsent(limit);
}

// Uplink buffers that relays gave back while idle. A relay in a burst gives its buffer back
// after every short read; a few cover the relays that are busy at one time.
rt::BufferPool& UplinkBuffers() {
  // Never destroyed: relays may end during exit.
  static rt::BufferPool* p = new rt::BufferPool(kRelayBufferSize, 16);
  return *p;
}

// How long a quiet stream keeps its worker: the gaps of a live stream (a paced upload, an
// interactive session) are shorter, so they cost no watch and hand-over each.
constexpr std::chrono::milliseconds kQuietSpell{250};

// One direction of a relay. While its source has nothing to read it holds no thread: the
// source's readiness is watched by the process-wide watch, and a task of the process-wide worker
// pool takes the direction up again when input (or the end) comes. Where the source cannot be
// watched, the task waits itself.
class Leg {
 public:
  Leg(Relay& relay, const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats,
      Throttle* throttle, const rt::ContextPtr& ctx)
      : relay_(relay), enc_(enc), plain_(plain), stats_(stats), throttle_(throttle), ctx_(ctx) {}
  virtual ~Leg() = default;

  // On the thread that found the source readable (or that started the relay or closed the
  // source). The task before has given the leg up, or is about to return.
  void Resume();
  // A run of the leg on the calling thread, in place of a task that Resume would start.
  void RunHere();
  // The leg's first wait, without a run: a relay that starts on the watch hands both legs
  // straight to it, and one whose source has something already (or cannot be watched) runs.
  void StartParked();

 protected:
  // Moves data until the leg parks (false) or ends (true).
  virtual bool Pump() = 0;
  // Registers ready with the source's watch; false when the source cannot be watched.
  virtual bool Watch(std::function<void()> ready) = 0;
  // On the watch's thread, woken: a turn that cannot wait, in place of a task. true when the
  // leg has parked again (the caller is then done with it); false: a task takes it on.
  virtual bool TurnOnWatch() { return false; }
  // Woken off the watch (by a QUIC or HTTP/2 connection's own thread): whether a turn on the
  // watch may take it, which is then posted there rather than started as a task. A burst of
  // answers woken by one connection thread would otherwise wake a worker each, and grow the
  // pool by as many threads as were woken at once.
  virtual bool TurnsOnWatch() const { return false; }
  // After a turn on the watch that did not park: whether what the task would do is only to end
  // the relay (the turn found the end or a failure), and that end cannot wait (a plain socket
  // tunnel: no goodbye to send, no sender to join).
  // *closed: the stream was closed under the leg (rather than ending or failing by itself).
  virtual bool EndsOnWatch(bool* closed) const { return false; }

  // Hands the wait over to the watch; true when this task is then done with the leg (and returns
  // at once: a new task may already be running it).
  bool Park() { return Watch([this] { Resume(); }); }

  // Set by Pump when it ends; endErr_ the failure it ended on, where it has one.
  LegEnd end_ = LegEnd::kCut;
  Error endErr_;

  Relay& relay_;
  const ConnPtr& enc_;
  const net::StreamConnPtr& plain_;
  const RelayStats* const stats_;
  Throttle* const throttle_;
  const rt::ContextPtr& ctx_;

 private:
  void Run();
};

// The uplink: local stream to tunnel. A tunnel that takes nothing more (a server that stops
// reading) is waited for without a thread: the part of the frame the tunnel had no room for
// stays queued in the tunnel connection, and the leg parks until the tunnel has room again.
// Nothing more is read from the local stream meanwhile, so its own buffers hold the client back.
class Uplink : public Leg {
 public:
  Uplink(Relay& relay, const ConnPtr& enc, const net::StreamConnPtr& plain,
         const RelayStats* stats, Throttle* throttle, const rt::ContextPtr& ctx)
      : Leg(relay, enc, plain, stats, throttle, ctx) {
    auto* fd = dynamic_cast<net::FdConn*>(plain.get());
    if (!throttle && fd && fd->IsSocket()) plainFd_ = fd;
  }

 protected:
  bool Pump() override;
  bool Watch(std::function<void()> ready) override;
  bool TurnOnWatch() override;
  bool EndsOnWatch(bool* closed) const override {
    if (!OnlyEnds() || !enc_->ClosesWithoutWaiting()) return false;
    *closed = early_ && early_->err.Is(ErrClosed);
    return true;
  }

 private:
  // A run now would only end the relay: the tunnel was cut, or the local stream ended or failed
  // with nothing left queued for the tunnel.
  bool OnlyEnds() const { return cut_ || (early_ && early_->err && !queued_); }

  // Sends the queued rest on as the tunnel takes it, waiting for room (parking where it can).
  // false: the relay ends. parked: the leg was handed to the watch.
  bool Drain(bool* parked);

  bool queued_ = false;   // the tunnel holds part of a frame that it has not sent yet
  bool forRoom_ = false;  // the next Park waits for room in the tunnel, not for local input
  bool ending_ = false;   // the local stream has ended: the leg ends once the queue has gone
  // A local socket read without waiting on the watch (TurnOnWatch); null: never there.
  net::FdConn* plainFd_ = nullptr;
  // What a turn on the watch read last and left to the task: the end of the stream or a
  // failure (a reset is told once only), or a tunnel that refused the frame.
  std::optional<net::IoResult> early_;
  std::unique_ptr<uint8_t[]> earlyBuf_;  // early_'s bytes, when it has any
  bool cut_ = false;
};

// The downlink: tunnel to local stream. A quiet tunnel's next frame is waited for above the
// frame reader's buffers, which hold nothing between frames. A local client that does not take
// what it is sent (a slow reader) is waited for the same way: the part of the payload its socket
// had no room for is kept, and the leg holds no thread until the socket has room again.
//
// While it waits for a frame, the frames that come whole are written to the local socket by
// the thread that receives them, where that write cannot wait (a socket, no throttle): a busy
// download then costs no wake-up per frame. What the socket does not take (or its failure) is
// left to the leg, which is woken for it, exactly as if it had written that payload itself.
class Downlink : public Leg {
 public:
  Downlink(Relay& relay, const ConnPtr& enc, const net::StreamConnPtr& plain,
           const RelayStats* stats, Throttle* throttle, const rt::ContextPtr& ctx)
      : Leg(relay, enc, plain, stats, throttle, ctx) {
    auto* fd = dynamic_cast<net::FdConn*>(plain.get());
    direct_ = !throttle && fd && fd->IsSocket() && enc->DeliversFrames();
    onWatch_ = !throttle && fd && fd->IsSocket() && !direct_ && enc->ReadsWithoutWaiting();
  }

 protected:
  bool Pump() override;
  bool Watch(std::function<void()> ready) override;
  bool TurnOnWatch() override;
  bool TurnsOnWatch() const override {
    return onWatch_ && !forRoom_ && !unsent_ && !early_ && !deliverErr_;
  }
  bool EndsOnWatch(bool* closed) const override {
    if (!(deliverErr_ || (early_ && !unsent_)) || !enc_->ClosesWithoutWaiting()) return false;
    *closed = deliverErr_ ? deliverErr_.Is(ErrClosed) : early_->Is(ErrClosed);
    return true;
  }

 private:
  // A payload handed over while the leg waits for a frame; false: the leg must take it up.
  bool Deliver(Payload& p);
  // Keeps what the local socket did not take of p (it took `sent` bytes) as unsent_.
  void KeepRest(Payload& p, size_t sent);

  // Writes what is left of unsent_ as far as the local socket takes it, then waits for room
  // (parking where it can). false: the relay ends. parked: the leg was handed to the watch.
  bool Flush(bool* parked);

  std::optional<Payload> unsent_;  // a payload the local client has not taken all of
  size_t sent_ = 0;                // of unsent_, the bytes written
  bool ownSize_ = false;           // unsent_ is a copy of a rest, not the frame it came in
  bool forRoom_ = false;           // the next Park waits for room, not for a frame
  bool direct_ = false;            // payloads may be delivered while it waits (Deliver)
  bool behind_ = false;            // the local socket had no room for the last payload whole
  Error deliverErr_;               // the local socket refused a delivered payload
  // Woken on the watch, whole frames are read and written on there (TurnOnWatch): a tunnel
  // socket's reads do not wait, nor do the local socket's writes.
  bool onWatch_ = false;
  std::optional<Error> early_;  // what a read on the watch failed with, for the task to end on
};

// Whichever direction stops first ends the other by closing both connections (a blocked read or
// write then fails, a watched stream fires) and cancelling the context (a throttle wait then
// fails); the tunnel connection closing from elsewhere closes the local stream, which ends both.
//
// Each run of a leg (from a start or a wake-up until it parks or ends) is one task of the
// process-wide worker pool; the relay is freed once both legs have ended and every task that ran
// any of it has returned.
std::function<void(std::function<void()>)>& TaskStarter() {
  static std::function<void(std::function<void()>)> starter;
  return starter;
}

void StartTask(std::function<void()> task) {
  if (const auto& starter = TaskStarter()) {
    starter(std::move(task));
  } else {
    rt::Go(std::move(task));
  }
}

class Relay {
 public:
  Relay(ConnPtr enc, net::StreamConnPtr plain, const RelayStats* stats, std::function<void()> done,
        std::function<void()> gone)
      : enc_(std::move(enc)),
        plain_(std::move(plain)),
        stats_(stats ? *stats : RelayStats{}),
        throttle_(stats_.Throttle.get()),
        done_(std::move(done)),
        gone_(std::move(gone)),
        closeOnDone_(std::in_place, enc_->Done(), *this),
        up_(*this, enc_, plain_, &stats_, throttle_, ctx_),
        down_(*this, enc_, plain_, &stats_, throttle_, ctx_) {
    // Only a throttle waits on the context; without one the relay needs none.
    if (throttle_) std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
  }

  // here: the calling thread runs the downlink's first turn (see StartRelayHere).
  void Start(bool here = false) {
    const size_t unsent = UnsentLimit(*enc_);
    LimitUnsent(*plain_, unsent);
    // Whatever ends the process while the relay runs (a signal, a crash) cuts the transfer.
    plain_->CutIfLeftOpen(true);
    // The frame reader reads ahead only as far as the local client can take: a slow reader
    // then leaves the rest in the kernel's socket buffers instead of holding up to a megabyte.
    if (auto fd = std::dynamic_pointer_cast<net::FdConn>(plain_)) {
      enc_->SetReadAheadRoom([fd, unsent] { return fd->SendRoom(unsent); });
    }
    rt::MemoryReturn::Connections().Enter();
    // The watch thread starts with the first relay rather than at some later, random point.
    (void)net::ReadableWatch::Shared();
    if (here) {
      up_.Resume();
      down_.RunHere();
    } else {
      // Nothing has been read from either side yet: a task for either would most likely find
      // nothing and park, a worker's wake-up and a hand-over each for nothing.
      up_.StartParked();
      down_.StartParked();
    }
  }

  // A leg that cannot go on for want of a thread (the system's task limit, memory): the
  // connection is cut short, so neither side may take it for a whole one. The local client gets
  // a reset instead of an end of stream, the tunnel stream is abandoned, and the log says so,
  // once a minute at most, since a shortage hits many connections at once.
  void Break(const std::system_error& e) {
    Why(LegEnd::kCut, Error::FromErrno("no thread to carry the connection", e.code().value()));
    abandon_.store(true);
    stopping_.store(true);
    if (cancel_) cancel_();
    // The local stream first, before the tunnel's end closes it on its way.
    ResetLocal();
    enc_->Abort();
    static std::mutex mu;
    static std::chrono::steady_clock::time_point told;
    static uint64_t untold = 0;
    std::lock_guard<std::mutex> l(mu);
    ++untold;
    const auto now = std::chrono::steady_clock::now();
    if (told != std::chrono::steady_clock::time_point{} && now - told < std::chrono::minutes(1)) {
      return;
    }
    log::Printf("relay: no thread to carry a connection ({}): {} connection(s) reset", e.what(),
                untold);
    told = now;
    untold = 0;
  }

  // Called without any lock held: closing a watched stream calls its leg's Resume. A local
  // client that went away without ending its stream (a reset, a socket that takes no more) has
  // the tunnel abandoned: a lingering close would wait for a server that may never read again.
  void Stop(LegEnd end, const Error& err) {
    Why(end, err);
    const bool first = !stopping_.exchange(true);
    if (cancel_) cancel_();
    // A stop for a local failure that came first may not have closed the tunnel yet: closing it
    // here would close it lingering before that stop could abandon it.
    if ((end == LegEnd::kLocalFailed && first) || abandon_.load()) {
      enc_->Abort();
    } else {
      enc_->Close();
    }
    CloseLocal();
  }

  // The local stream's end: clean when the relay ends by an end of stream (the local client's,
  // or the far end's own close of the tunnel), a reset for every other reason.
  void CloseLocal() {
    if (why_.load() == int(LegEnd::kEnded) || enc_->CloseCause().Is(ErrEOF)) {
      localEnded_.store(true);
      (void)plain_->Close();
    } else {
      ResetLocal();
    }
  }

  // A local client that reads a reset learns nothing of why: the line says it, for whoever
  // looks into a transfer that was cut. Once: the stream ends by its first close or reset only.
  // Not when the local stream failed first: its client knows, and a browser that resets the
  // connections it gives up on would fill the log.
  void ResetLocal() {
    if (!localEnded_.exchange(true) && why_.load() != int(LegEnd::kLocalFailed)) {
      log::Printf("norvane-debug: relay: reset {}: {}", plain_->RemoteAddr().String(),
                  ResetWhy());
    }
    (void)plain_->Reset();
  }

  std::string ResetWhy() {
    const Error cause = enc_->CloseCause();
    const bool closed = enc_->Done().Fired();
    std::string why;
    switch (why_.load()) {
      case int(LegEnd::kCut):
        why = "tunnel cut";
        break;
      default:
        // The tunnel closed before either leg ended: on its own failure (inside the read or
        // write that found it), or closed here from elsewhere.
        if (!closed) return "relay stopped";
        return cause ? "tunnel failed: " + cause.Message() : "tunnel closed here";
    }
    Error err;
    {
      std::lock_guard<std::mutex> l(whyMu_);
      err = whyErr_;
    }
    // The tunnel's own words for a failure it closed on name the step too ("read: ...").
    if (err && cause.Is(err)) err = cause;
    if (err) why += ": " + err.Message();
    if (!closed) {
      why += " (tunnel open)";
    } else if (!cause) {
      why += " (tunnel closed here)";
    } else if (!(cause == err)) {
      why += " (tunnel failed: " + cause.Message() + ")";
    }
    return why;
  }

  // The failure watch below, from the first time the uplink leaves the watch (a task): while
  // it is parked for local input, or takes a turn on the watch, a reset wakes it and its read
  // finds the failure, so a short relay never needs the watch of its own.
  void WatchLocalFailureOnce() {
    if (!failWatched_.exchange(true)) WatchLocalFailure();
  }

  // A local stream that is reset ends the relay whatever both directions are doing: the uplink
  // may be blocked writing into a full tunnel and the downlink waiting for a quiet one, and then
  // neither would ever read or write the local stream to learn that it has gone, and the relay
  // would keep its threads, descriptors and buffers for as long as the tunnel stays blocked.
  void WatchLocalFailure() {
    Hold();  // the watch's hold: the relay outlives every call of LocalFailed
    struct Held {
      Relay* r;
      ~Held() { r->Release(); }
    };
    std::shared_ptr<Held> hold(new Held{this});
    // When the watch cannot be set up, or once it is dropped or has run, the hold goes.
    (void)plain_->NotifyFailed([this, hold] {
      // Not on the watch thread, which every parked relay needs: closing a tunnel may wait
      // (a TLS goodbye, a multiplexer's FIN on a busy carrier).
      try {
        rt::Go([this, hold] { LocalFailed(); });
      } catch (const std::system_error&) {
        LocalFailed();
      }
    });
  }

  // Possibly while the relay is ending for another reason. Closing the
  // tunnel may end a parked leg right here, inside the tunnel's Close, and with it the relay:
  // its done (which closes the tunnel again) then waits until that Close has returned.
  void LocalFailed() {
    ConnPtr enc;
    net::StreamConnPtr plain;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_ == 2 || stopping_.load()) return;  // the connections are closed or going
      enc = enc_;
      plain = plain_;
      closing_ = true;
    }
    Why(LegEnd::kLocalFailed);
    abandon_.store(true);  // before stopping_: a leg that sees the stop also sees why
    stopping_.store(true);
    if (cancel_) cancel_();
    // Abandoned, not ended: a QUIC peer can then free the stream (and grant the next one) at
    // once, though its own side may stay blocked on a destination that never reads.
    enc->Abort();
    localEnded_.store(true);
    (void)plain->Close();
    bool finish;
    {
      std::lock_guard<std::mutex> l(mu_);
      closing_ = false;
      finish = std::exchange(finishLater_, false);
    }
    if (finish) Finish();
  }

  // Records why the relay ends, unless a reason came first. Before stopping_, which other
  // threads read as "the relay is ending".
  void Why(LegEnd end, const Error& err = Error()) {
    int unset = kNoReason;
    if (why_.compare_exchange_strong(unset, int(end)) && err) {
      std::lock_guard<std::mutex> l(whyMu_);
      whyErr_ = err;
    }
  }

  // Once both legs have ended: what the connection held goes back at once, on this thread.
  void Finish() {
    if (done_) done_();
    closeOnDone_.reset();
    done_ = nullptr;
    enc_.reset();
    plain_.reset();
  }

  // A leg has ended, in a run the caller holds (Hold).
  void Ended() {
    bool last;
    {
      std::lock_guard<std::mutex> l(mu_);
      last = ++ended_ == 2;
      if (last && closing_) {
        finishLater_ = true;
        last = false;
      }
    }
    if (last) Finish();
  }

  // A run of relay code is starting (a leg's task, the local-failure watch): the relay outlives
  // it until its Release.
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    holds_++;
  }

  // The run has returned, or is about to and touches nothing of the relay any more. The relay
  // may be gone once this returns.
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (--holds_ > 0 || ended_ < 2) return;
    }
    auto gone = std::move(gone_);
    delete this;
    // Only now, with every task of the relay returned, is what it used free to be returned.
    rt::MemoryReturn::Connections().Leave();
    if (gone) gone();
  }

  // Reset once both legs have ended.
  ConnPtr enc_;
  net::StreamConnPtr plain_;
  const RelayStats stats_;
  Throttle* const throttle_;
  rt::ContextPtr ctx_;
  // Set before Stop closes the streams: a parked leg woken by that close would only read that
  // its stream is closed, so it ends where it is woken, without a thread of its own.
  std::atomic<bool> stopping_{false};
  // Set before stopping_ when the relay stops because the local stream failed, or for want of a
  // thread: whichever close of the tunnel comes first then abandons it.
  std::atomic<bool> abandon_{false};
  // The first reason the relay ends for (a LegEnd), kNoReason until then.
  static constexpr int kNoReason = -1;
  std::atomic<int> why_{kNoReason};
  std::mutex whyMu_;
  Error whyErr_;  // what the first reason's leg failed on, for the reset's log line
  std::atomic<bool> localEnded_{false};  // the local stream was closed or reset

 private:
  rt::CancelFunc cancel_;
  std::function<void()> done_;
  std::function<void()> gone_;
  std::optional<CloseOnDone> closeOnDone_;
  Uplink up_;
  Downlink down_;
  std::mutex mu_;
  int ended_ = 0;
  bool closing_ = false;      // LocalFailed is closing the connections
  bool finishLater_ = false;  // both legs ended meanwhile: LocalFailed finishes
  int holds_ = 0;  // runs of relay code that have not returned (Hold, Release)
  std::atomic<bool> failWatched_{false};
};

void Leg::Resume() {
  // Held until the run returns: a run that parked may still be on its way out.
  relay_.Hold();
  const bool stopping = relay_.stopping_.load();
  if (!stopping && net::ReadableWatch::OnWatchThread()) {
    if (TurnOnWatch()) {
      relay_.Release();
      return;
    }
    // The end found on the watch is ended there too, where closing both streams cannot wait:
    // a worker's wake-up and hand-over would cost more than the end itself. A stream closed
    // under the leg may have been closed on this very thread, inside that close: the end then
    // runs on the watch's next turn, after the close has returned.
    bool later = false;
    if (EndsOnWatch(&later)) {
      if (!later) {
        Run();
        relay_.Release();
        return;
      }
      if (net::ReadableWatch::Shared().Post([this] {
            Run();
            relay_.Release();
          })) {
        return;
      }
    }
  } else if (!stopping && TurnsOnWatch() &&
             net::ReadableWatch::Shared().Post([this] {
               Resume();
               relay_.Release();  // this wake-up's hold, kept until the turn
             })) {
    return;
  }
  if (!stopping) {
    try {
      StartTask([this] {
        Run();
        relay_.Release();
      });
      return;
    } catch (const std::system_error& e) {
      // Without a worker the leg ends here, and with it the relay (which may then be freed).
      // A tunnel already closed (this may be a wake inside that close) has the local stream
      // closed after it as its close cause says: nothing is cut short that it did not cut.
      if (!enc_->Done().Fired()) relay_.Break(e);
    }
  }
  relay_.Ended();
  relay_.Release();
}

void Leg::StartParked() {
  relay_.Hold();
  // Once parked, the watch may run the leg at any time: nothing here touches it after.
  if (relay_.stopping_.load() || !Park()) {
    relay_.Release();
    return Resume();
  }
  relay_.Release();
}

void Leg::RunHere() {
  relay_.Hold();
  if (relay_.stopping_.load()) {
    relay_.Ended();
  } else {
    Run();
  }
  relay_.Release();
}

void Leg::Run() {
  if (!Pump()) return;
  relay_.Stop(end_, endErr_);
  relay_.Ended();
}

void CloseOnDone::Notify() { relay_.CloseLocal(); }

bool Uplink::Watch(std::function<void()> ready) {
  if (forRoom_) return enc_->NotifySendRoom(std::move(ready));
  return plain_->NotifyReadable(std::move(ready));
}

bool Uplink::Drain(bool* parked) {
  *parked = false;
  while (queued_) {
    if ((endErr_ = enc_->TrySendQueued(&queued_))) return false;
    if (!queued_ || enc_->SendRoomWithin(kQuietSpell)) continue;
    forRoom_ = true;
    if (Park()) {
      *parked = true;  // this task must not touch the leg again
      return true;
    }
    forRoom_ = false;
    // The tunnel cannot be watched (or has just sent the rest): the rest is sent here, waiting.
    if ((endErr_ = enc_->FlushQueued())) return false;
    queued_ = false;
  }
  return true;
}

// A short message (a request, a keystroke) is what a quiet local stream most often brings: it
// goes out in one read and one frame on the watch, the leg parks again, and no worker is woken.
// Whatever may wait is a task's, as ever: a full read (a busy upload goes on reading), a frame
// the tunnel could not take whole, the end of the stream or a failure (the close that follows
// may wait).
bool Uplink::TurnOnWatch() {
  if (!plainFd_ || queued_ || early_ || cut_) return false;
  auto buf = UplinkBuffers().Get();
  net::IoResult r = plainFd_->TryRead({buf.get(), kRelayBufferSize});
  if (r.n > 0) {
    bool busy = false;
    if ((endErr_ = enc_->TryWriteFrameNow({buf.get(), r.n}, &queued_, &busy))) {
      cut_ = true;
      UplinkBuffers().Put(std::move(buf));
      return false;
    }
    if (busy) {
      // The task sends it, waiting as its own writes do.
      early_ = r;
      earlyBuf_ = std::move(buf);
      return false;
    }
    if (stats_ && stats_->AddFromClient) stats_->AddFromClient(int64_t(r.n));
  }
  UplinkBuffers().Put(std::move(buf));
  if (r.err) {
    early_ = net::IoResult{0, r.err};
    return false;
  }
  // A busy upload goes on in a task (its next read most likely finds more), as does a frame the
  // tunnel could not take whole.
  if (queued_ || r.n == kRelayBufferSize) return false;
  return Park();
}

bool Uplink::Pump() {
  // A run that only ends the relay has nothing to watch for.
  if (!OnlyEnds()) relay_.WatchLocalFailureOnce();
  forRoom_ = false;
  std::unique_ptr<uint8_t[]> buf;
  if (cut_) return true;
  for (;;) {
    if (queued_) {
      bool parked;
      if (!Drain(&parked)) {
        end_ = LegEnd::kCut;
        break;
      }
      if (parked) return false;
      if (ending_) break;
    }
    net::IoResult r;
    if (early_) {
      r = *std::exchange(early_, std::nullopt);
      buf = std::move(earlyBuf_);
    } else {
      if (!buf) {
        if (!plain_->ReadableWithin(kQuietSpell)) {
          if (Park()) return false;
          (void)plain_->WaitReadable();  // a failure comes again from the Read
        }
        buf = UplinkBuffers().Get();
      }
      r = plain_->Read({buf.get(), kRelayBufferSize});
    }
    if (r.n > 0) {
      if (throttle_ && (endErr_ = WaitContext(throttle_, ctx_, int64_t(r.n)))) break;
      if ((endErr_ = enc_->TryWriteFrame({buf.get(), r.n}, &queued_))) break;
      if (stats_ && stats_->AddFromClient) stats_->AddFromClient(int64_t(r.n));
    }
    if (r.err) {
      end_ = r.err.IsKind(ErrKind::kEof) ? LegEnd::kEnded : LegEnd::kLocalFailed;
      endErr_ = r.err;
      // An end of stream is passed on after the last frame, which must go out whole first; a
      // local failure abandons the tunnel anyway.
      if (!queued_ || end_ != LegEnd::kEnded) break;
      ending_ = true;
    }
    // The frame is sealed in the tunnel's own buffer: a leg that waits for room holds none.
    if (buf && (queued_ || r.n < kRelayBufferSize)) UplinkBuffers().Put(std::move(buf));
  }
  if (buf) UplinkBuffers().Put(std::move(buf));
  return true;
}

bool Downlink::Watch(std::function<void()> ready) {
  if (forRoom_) return plain_->NotifyWritable(std::move(ready));
  if (!direct_) return enc_->NotifyFrame(std::move(ready));
  return enc_->NotifyFrame(std::move(ready), [this](Payload& p) { return Deliver(p); });
}

bool Downlink::Deliver(Payload& p) {
  net::IoResult w = plain_->TryWrite(p.span());
  if (w.n > 0 && stats_ && stats_->AddToClient) stats_->AddToClient(int64_t(w.n));
  if (!w.err && w.n == p.size()) return true;
  deliverErr_ = w.err;
  behind_ = true;
  KeepRest(p, w.n);
  return false;
}

void Downlink::KeepRest(Payload& p, size_t sent) {
  // The socket filled inside this payload. Most often the client takes the rest a moment later
  // (a fast reader's socket fills for an instant): the payload is kept as it is, with no copy.
  // Only a client that stays behind past the quiet spell has its rest moved to a buffer of its
  // own size (Flush), so a slow reader does not hold a whole frame while it waits.
  unsent_ = std::move(p);
  sent_ = sent;
  ownSize_ = false;
}

bool Downlink::Flush(bool* parked) {
  *parked = false;
  while (unsent_) {
    auto rest = unsent_->span().subspan(sent_);
    net::IoResult w = plain_->TryWrite(rest);
    if (w.n > 0 && stats_ && stats_->AddToClient) stats_->AddToClient(int64_t(w.n));
    if (w.err) {
      end_ = LegEnd::kLocalFailed;
      endErr_ = w.err;
      return false;
    }
    sent_ += w.n;
    if (sent_ == unsent_->size()) {
      unsent_.reset();
      sent_ = 0;
      return true;
    }
    if (!plain_->WritableWithin(kQuietSpell)) {
      // A client that reads slowly may keep the leg waiting for long: what it has not taken
      // is kept in a buffer of its own size, not in the whole frame's. A burst toward many
      // clients at once (a browser's connections as a page opens) fills every socket, each
      // inside a frame, and the process would keep the pages of that peak. A frame is copied
      // once at most; the rests of a rest are kept as they are unless that halves them.
      const size_t rest = unsent_->size() - sent_;
      if (sent_ > 0 && (!ownSize_ || 2 * rest <= unsent_->size())) {
        unsent_ = Payload(unsent_->span().subspan(sent_));
        sent_ = 0;
        ownSize_ = true;
      }
      forRoom_ = true;
      const bool handed = Park();
      if (handed) {
        *parked = true;  // this task must not touch the leg again
        return true;
      }
      forRoom_ = false;
      // The stream cannot be watched: the rest is written here, waiting as long as it takes.
      w = net::WriteAll(*plain_, unsent_->span().subspan(sent_));
      if (w.n > 0 && stats_ && stats_->AddToClient) stats_->AddToClient(int64_t(w.n));
      if (w.err || sent_ + w.n < unsent_->size()) {
        end_ = LegEnd::kLocalFailed;
        endErr_ = w.err ? w.err : ErrShortWrite;
        return false;
      }
      unsent_.reset();
      sent_ = 0;
    }
  }
  return true;
}

// The frames that came while the leg waited (an answer, a page) go to the local socket on the
// watch, and the leg parks again, as the uplink's short reads do: no worker is woken for them.
// A local client with no room for a payload, a frame that has begun but not ended, a large
// frame or more than a turn's share (a busy download: the task reads ahead in large reads), the
// end of the tunnel or a failure: the task's.
bool Downlink::TurnOnWatch() {
  if (!onWatch_ || forRoom_ || unsent_ || early_ || deliverErr_) return false;
  constexpr int kTurnFrames = 8;
  constexpr size_t kShortFrame = 4096;
  for (int i = 0; i < kTurnFrames; i++) {
    auto got = enc_->TryReadFrame(i == 0);
    if (!got.ok()) {
      early_ = got.error();
      return false;
    }
    // Nothing more has come, or only part of a frame (a carrier of messages brings a frame's
    // header and body apart): the leg parks for more input either way, the part kept.
    if (!*got) return enc_->NotifyReadable([this] { Resume(); });
    Payload& p = **got;
    net::IoResult w = plain_->TryWrite(p.span());
    if (w.n > 0 && stats_ && stats_->AddToClient) stats_->AddToClient(int64_t(w.n));
    if (w.err) {
      deliverErr_ = w.err;
      return false;
    }
    if (w.n < p.size()) {
      behind_ = true;
      KeepRest(p, w.n);
      return false;
    }
    behind_ = false;
    if (p.size() > kShortFrame) return false;
  }
  return false;
}

bool Downlink::Pump() {
  const ConnPtr& enc = enc_;
  net::StreamConn* const plain = plain_.get();
  const RelayStats* const stats = stats_;
  Throttle* const throttle = throttle_;
  const rt::ContextPtr& ctx = ctx_;
  forRoom_ = false;
  if (deliverErr_) {
    end_ = LegEnd::kLocalFailed;
    endErr_ = deliverErr_;
    return true;
  }
  bool ownOnly = false;  // the last read brought only frames the connection consumed itself
  for (;;) {
    if (unsent_) {
      bool parked;
      if (!Flush(&parked)) break;
      if (parked) return false;
    }
    // Where frames are delivered while the leg waits, it waits at once, without a thread,
    // while the local client keeps up: the frames of a busy stream then go to its socket as
    // they come, with no wake-up each. A client that is behind would have nearly every frame
    // find its socket full and wake the leg anyway; the leg then keeps its thread and waits
    // for room on it, several frames per wake-up, as long as the frames keep coming.
    // Frames of the connection's own (noise above all, which an obfuscated tunnel sends a few
    // times a second while idle) are no sign of a live stream: the leg parks at once after them.
    if (!early_ &&
        ((direct_ && !behind_) || ownOnly ? !enc->FramePending() : !enc->FrameWithin(kQuietSpell))) {
      if (Park()) return false;
      // Waiting here for long: the stack a busy spell went down into goes back first.
      rt::ReleaseUnusedStack();
      enc->WaitFrame();
    }
    Result<Payload> p = early_ ? Result<Payload>(*std::exchange(early_, std::nullopt))
                               : enc->ReadFrameUntilQuiet();
    if (!p.ok()) {
      // The far end's own close: the local client reads the end of stream after the last byte.
      if (p.error().Is(ErrEOF)) end_ = LegEnd::kEnded;
      endErr_ = p.error();
      break;
    }
    ownOnly = p->empty();
    if (ownOnly) continue;
    if (throttle && (endErr_ = WaitContext(throttle, ctx, int64_t(p->size())))) break;
    net::IoResult w = plain->TryWrite(p->span());
    if (w.n > 0 && stats && stats->AddToClient) stats->AddToClient(int64_t(w.n));
    if (w.err) {
      end_ = LegEnd::kLocalFailed;
      endErr_ = w.err;
      break;
    }
    behind_ = w.n < p->size();
    if (behind_) KeepRest(*p, w.n);
  }
  return true;
}

}  // namespace

// What an idle relay holds: no thread (where both streams can be watched) and no data buffer.
// The uplink buffer is taken when the local stream has something to read and given back after a
// read that did not fill it (the stream has most likely been drained); the downlink's payloads
// are freed once written.
void StartRelay(ConnPtr enc, net::StreamConnPtr plain, const RelayStats* stats,
                std::function<void()> done) {
  (new Relay(std::move(enc), std::move(plain), stats, std::move(done), nullptr))->Start();
}

void StartRelayHere(ConnPtr enc, net::StreamConnPtr plain, const RelayStats* stats,
                    std::function<void()> done) {
  (new Relay(std::move(enc), std::move(plain), stats, std::move(done), nullptr))->Start(true);
}

void RelayWithStats(const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats) {
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;
  (new Relay(enc, plain, stats, nullptr, [&] {
    std::lock_guard<std::mutex> l(mu);
    gone = true;
    cv.notify_all();
  }))->Start();
  // This thread only waits from here on: the set-up before this (handshakes, sign-in) ran
  // deeper than it ever will again.
  rt::ReleaseUnusedStack();
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return gone; });
}

void SetRelayTaskStarterForTest(std::function<void(std::function<void()>)> starter) {
  TaskStarter() = std::move(starter);
}

}  // namespace nv::tunnel
