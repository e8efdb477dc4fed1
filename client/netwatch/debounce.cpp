#include <vector>

#include "client/netwatch/debouncer.h"
#include "client/netwatch/netwatch.h"

namespace nv::netwatch {

void debounce(const QueuePtr& in, const QueuePtr& out, const rt::ContextPtr& quit,
              Duration settleFor, Duration minGap, rt::Clock& clock) {
  Debouncer d(settleFor, minGap);
  rt::TimerPtr timer;
  Time armedFor = kNoDeadline;
  for (;;) {
    std::vector<const rt::Waitable*> ws{&quit->Done(), &in->RecvReady()};
    if (timer) ws.push_back(timer.get());
    if (rt::WaitAny(ws) == 0) break;
    // The time is read before the queue is drained, so every item that arrived before this
    // moment counts before the deadline is judged.
    Time now = clock.Now();
    bool got = false;
    while (in->TryRecv()) got = true;
    if (got) d.Message(now);
    if (!got && in->Closed()) break;
    if (d.Fire(now)) out->TrySend(Signal{});
    Time dl = d.Deadline();
    // A fired timer stays ready, so it is re-armed even for the same deadline (the clock may
    // read a little earlier than the timer's own time base).
    if (dl != armedFor || (timer && timer->Fired())) {
      if (timer) timer->Stop();
      timer = dl == kNoDeadline ? nullptr : clock.NewTimer(dl - clock.Now());
      armedFor = dl;
    }
  }
  if (timer) timer->Stop();
  out->Close();
}

}  // namespace nv::netwatch
