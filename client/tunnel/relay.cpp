#include "client/tunnel/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/net/fd_conn.h"
#include "common/net/readable_watch.h"
#include "common/rt/context.h"
#include "common/rt/memory.h"

namespace nv::tunnel {

namespace {

// Closes the local stream when the tunnel connection closes: whoever closes the tunnel to end the
// relay early then also frees a downlink blocked writing to a local client that reads nothing.
class CloseOnDone : public rt::Waiter {
 public:
  CloseOnDone(const rt::Event& done, net::StreamConn& plain) : done_(done), plain_(plain) {
    done_.AddWaiter(this);
    if (done_.Fired()) Notify();
  }
  ~CloseOnDone() override { done_.RemoveWaiter(this); }
  void Notify() override { (void)plain_.Close(); }

 private:
  const rt::Event& done_;
  net::StreamConn& plain_;
};

// What the local application's socket may hold that it has not sent yet. Linux wakes a writer
// blocked on a full send buffer only once a third of the buffer is free, and that buffer grows
// to megabytes: toward an application reading at a steady pace, the downlink's writes (and the
// byte counters that follow them) then moved in steps of about a megabyte and a half, and a
// steady download read as bursts and pauses. With this limit the writes follow what the
// application takes; a fast reader is not held back, since loopback data is sent at once.
constexpr int kLocalUnsentLimit = 128 * 1024;

void LimitUnsent(net::StreamConn& plain) {
  if (auto* fd = dynamic_cast<net::FdConn*>(&plain)) {
    // Fails harmlessly where it does not apply (not TCP).
    (void)::setsockopt(fd->Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kLocalUnsentLimit,
                       sizeof kLocalUnsentLimit);
  }
}

// Uplink buffers that relays gave back while idle. A relay in a burst gives its buffer back
// after every short read; a few cover the relays that are busy at one time.
rt::BufferPool& UplinkBuffers() {
  // Never destroyed: relays may end during exit.
  static rt::BufferPool* p = new rt::BufferPool(kRelayBufferSize, 16);
  return *p;
}

// How long a quiet stream keeps what a busy one needs (the uplink its thread, the downlink the
// stack its reads went down into): the gaps of a live stream (a paced upload, an interactive
// session) are shorter, so they cost no thread start or page fault each.
constexpr std::chrono::milliseconds kQuietSpell{250};

// The uplink: local stream to tunnel. While the local stream has nothing to read it holds no
// thread: the stream's readiness is watched by the process-wide watch, and a new thread takes
// the uplink up again when input (or the end) comes. Where the stream cannot be watched, the
// thread waits itself.
class Uplink {
 public:
  Uplink(const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats,
         Throttle* throttle, rt::ContextPtr ctx, std::function<void()> stop)
      : enc_(enc),
        plain_(plain),
        stats_(stats),
        throttle_(throttle),
        ctx_(std::move(ctx)),
        stop_(std::move(stop)) {}

  void Start() {
    // The watch thread starts with the first relay rather than at some later, random point.
    (void)net::ReadableWatch::Shared();
    Resume();
  }

  // Waits until the uplink has ended and every thread it ran on has gone.
  void Join() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ended_ && reaping_ == 0; });
    if (thread_.joinable()) thread_.join();
  }

 private:
  // On the thread that found the stream readable (or that started the relay or closed the
  // stream). The thread before has given the uplink up, or is about to return.
  void Resume() {
    std::lock_guard<std::mutex> l(mu_);
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      stop_();
      ended_ = true;
      cv_.notify_all();
    }
  }

  // Hands the wait over to the watch; true when this thread is then done with the uplink. Its
  // stack stays mapped until the thread is joined, so the watch thread joins it at once rather
  // than the next Resume, which may come much later.
  bool Park() {
    std::lock_guard<std::mutex> l(mu_);
    if (!plain_->NotifyReadable([this] { Resume(); })) return false;
    auto parked = std::make_shared<std::thread>(std::move(thread_));
    if (net::ReadableWatch::Shared().Post([this, parked] {
          parked->join();
          std::lock_guard<std::mutex> l(mu_);
          reaping_--;
          cv_.notify_all();
        })) {
      reaping_++;
    } else {
      thread_ = std::move(*parked);  // joined by the next Resume
    }
    return true;
  }

  void Run() {
    std::unique_ptr<uint8_t[]> buf;
    for (;;) {
      if (!buf) {
        if (!plain_->ReadableWithin(kQuietSpell) && Park()) return;
        (void)plain_->WaitReadable();  // a failure comes again from the Read
        buf = UplinkBuffers().Get();
      }
      net::IoResult r = plain_->Read({buf.get(), kRelayBufferSize});
      if (r.n > 0) {
        if (throttle_ && WaitContext(throttle_, ctx_, int64_t(r.n))) break;
        if (enc_->WriteFrame({buf.get(), r.n})) break;
        if (stats_ && stats_->AddFromClient) stats_->AddFromClient(int64_t(r.n));
      }
      if (r.err) break;
      if (r.n < kRelayBufferSize) UplinkBuffers().Put(std::move(buf));
    }
    if (buf) UplinkBuffers().Put(std::move(buf));
    stop_();
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  const ConnPtr& enc_;
  const net::StreamConnPtr& plain_;
  const RelayStats* const stats_;
  Throttle* const throttle_;
  const rt::ContextPtr ctx_;
  const std::function<void()> stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;  // the last thread that ran the uplink
  bool ended_ = false;
  int reaping_ = 0;  // parked threads the watch thread has still to join
};

}  // namespace

// The caller's thread runs the downlink; the uplink runs on a thread of its own only while the
// local stream has input (see Uplink). Whichever direction stops first ends the other by closing
// both connections (a blocked read or write then fails, a watched stream fires) and cancelling
// the context (a throttle wait then fails); the tunnel connection closing from elsewhere closes
// the local stream, which ends both.
//
// What an idle relay holds: one thread blocked in the tunnel read, with the stack it uses, and
// no data buffer. The uplink buffer is taken when the local stream has something to read and
// given back after a read that did not fill it (the stream has most likely been drained); the
// downlink's payloads are freed once written.
void RelayWithStats(const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats) {
  Throttle* throttle = stats ? stats->Throttle.get() : nullptr;
  // Only a throttle waits on the context; without one the relay needs none.
  auto [ctx, cancel] =
      throttle ? rt::WithCancel(rt::Background()) : std::pair<rt::ContextPtr, rt::CancelFunc>{};
  auto stop = [&, cancel = cancel] {
    if (cancel) cancel();
    enc->Close();
    (void)plain->Close();
  };
  CloseOnDone closeOnDone(enc->Done(), *plain);
  LimitUnsent(*plain);
  rt::MemoryReturn::Connections().Enter();
  // The set-up before this (handshakes, sign-in) ran deeper than the relay ever will.
  rt::ReleaseUnusedStack();

  Uplink uplink(enc, plain, stats, throttle, ctx, stop);
  uplink.Start();

  for (;;) {
    // A quiet tunnel's next frame is waited for here, above the frame reader's buffers, once the
    // stack a busy spell went down into is given back: an idle relay's thread holds the pages of
    // this frame only.
    if (!enc->FrameWithin(kQuietSpell)) {
      rt::ReleaseUnusedStack();
      enc->WaitFrame();
    }
    auto p = enc->ReadFrame();
    if (!p.ok()) break;
    if (throttle && WaitContext(throttle, ctx, int64_t(p->size()))) break;
    if (p->empty()) continue;
    net::IoResult w = net::WriteAll(*plain, p->span());
    if (w.n > 0 && stats && stats->AddToClient) stats->AddToClient(int64_t(w.n));
    if (w.err || w.n < p->size()) break;
  }
  stop();
  uplink.Join();
  rt::MemoryReturn::Connections().Leave();
}

}  // namespace nv::tunnel
