#include "client/tunnel/relay.h"

#include <thread>

#include "common/rt/context.h"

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
void RelayWithStats(const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  Throttle* throttle = stats ? stats->Throttle.get() : nullptr;
  auto stop = [&, cancel = cancel] {
    cancel();
    enc->Close();
    (void)plain->Close();
  };
  CloseOnDone closeOnDone(enc->Done(), *plain);

  std::thread uplink([&, ctx = ctx] {
    // The relay's one uplink buffer, reused for every read.
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayBufferSize);
    for (;;) {
      net::IoResult r = plain->Read({buf.get(), kRelayBufferSize});
      if (r.n > 0) {
        if (WaitContext(throttle, ctx, int64_t(r.n))) break;
        if (enc->WriteFrame({buf.get(), r.n})) break;
        if (stats && stats->AddFromClient) stats->AddFromClient(int64_t(r.n));
      }
      if (r.err) break;
    }
    stop();
  });

  for (;;) {
    auto p = enc->ReadFrame();
    if (!p.ok()) break;
    if (WaitContext(throttle, ctx, int64_t(p->size()))) break;
    if (p->empty()) continue;
    net::IoResult w = net::WriteAll(*plain, p->span());
    if (w.n > 0 && stats && stats->AddToClient) stats->AddToClient(int64_t(w.n));
    if (w.err || w.n < p->size()) break;
  }
  stop();
  uplink.join();
}

}  // namespace nv::tunnel
