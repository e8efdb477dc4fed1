#include "client/tunnel/relay.h"

#include <thread>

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

}  // namespace

// Two threads per relay: the caller's runs the downlink, one more runs the uplink. Whichever
// direction stops first ends the other by closing both connections (a blocked read or write then
// fails) and cancelling the context (a throttle wait then fails); the tunnel connection closing
// from elsewhere closes the local stream, which ends both.
//
// What an idle relay holds: two threads blocked in reads, with the stack they use and no data
// buffer. The uplink buffer is taken when the local stream has something to read and given back
// after a read that did not fill it (the stream has most likely been drained); the downlink's
// payloads are freed once written.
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
  rt::MemoryReturn::Connections().Enter();
  // The set-up before this (handshakes, sign-in) ran deeper than the relay ever will.
  rt::ReleaseUnusedStack();

  std::thread uplink([&, ctx = ctx] {
    std::unique_ptr<uint8_t[]> buf;
    for (;;) {
      if (!buf) {
        (void)plain->WaitReadable();  // a failure comes again from the Read
        buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayBufferSize);
      }
      net::IoResult r = plain->Read({buf.get(), kRelayBufferSize});
      if (r.n > 0) {
        if (throttle && WaitContext(throttle, ctx, int64_t(r.n))) break;
        if (enc->WriteFrame({buf.get(), r.n})) break;
        if (stats && stats->AddFromClient) stats->AddFromClient(int64_t(r.n));
      }
      if (r.err) break;
      if (r.n < kRelayBufferSize) buf.reset();
    }
    stop();
  });

  for (;;) {
    auto p = enc->ReadFrame();
    if (!p.ok()) break;
    if (throttle && WaitContext(throttle, ctx, int64_t(p->size()))) break;
    if (p->empty()) continue;
    net::IoResult w = net::WriteAll(*plain, p->span());
    if (w.n > 0 && stats && stats->AddToClient) stats->AddToClient(int64_t(w.n));
    if (w.err || w.n < p->size()) break;
  }
  stop();
  uplink.join();
  rt::MemoryReturn::Connections().Leave();
}

}  // namespace nv::tunnel
