#include "client/tunnel/relay.h"

#include <thread>

#include "common/rt/chan.h"

namespace nv::tunnel {

void RelayWithStats(const ConnPtr& enc, const net::StreamConnPtr& plain, const RelayStats* stats) {
  rt::Chan<int> finished(2);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  Throttle* throttle = stats ? stats->Throttle.get() : nullptr;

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
    finished.TrySend(1);
  });

  std::thread downlink([&, ctx = ctx] {
    for (;;) {
      auto p = enc->ReadFrame();
      if (!p.ok()) break;
      if (WaitContext(throttle, ctx, int64_t(p->size()))) break;
      if (p->empty()) continue;
      net::IoResult w = net::WriteAll(*plain, p->span());
      if (w.n > 0 && stats && stats->AddToClient) stats->AddToClient(int64_t(w.n));
      if (w.err || w.n < p->size()) break;
    }
    finished.TrySend(1);
  });

  rt::WaitAny({&enc->Done(), &finished.RecvReady()});
  cancel();
  enc->Close();
  (void)plain->Close();
  uplink.join();
  downlink.join();
}

}  // namespace nv::tunnel
