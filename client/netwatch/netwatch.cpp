/*
 * Chains two detached threads through queues of capacity 1: one turns socket reads into raw items,
 * the other merges those into the signals that the caller receives.
 */
#include "client/netwatch/netwatch.h"

#include <thread>

#include "common/rt/thread_name.h"

namespace nv::netwatch {

Result<QueuePtr> rawEvents(const rt::ContextPtr& quit, const Opener& open) {
  // Opening runs on the calling thread, so a failure is returned before a queue or thread exists.
  auto fd = open();
  if (!fd.ok()) return fd.error();
  auto q = std::make_shared<Queue>(1);
  // readLoop owns the descriptor from here and closes it.
  std::thread([fd = *fd, quit, q] {
    rt::NameThisThread("nv-route-socket");
    readLoop(fd, quit, q, emitRouteMessages);
  }).detach();
  return q;
}

QueuePtr Changes(const rt::ContextPtr& quit, const Opener& open, rt::Clock& clock) {
  auto out = std::make_shared<Queue>(1);
  auto raw = rawEvents(quit, open);
  if (!raw.ok()) {
    // Nothing will ever be delivered; the queue still closes at quit so its reader can end.
    quit->AfterFunc([out] { out->Close(); });
    return out;
  }
  std::thread([in = *raw, out, quit, &clock] {
    rt::NameThisThread("nv-net-settle");
    debounce(in, out, quit, settle, minInterval, clock);
  }).detach();
  return out;
}

QueuePtr Changes(const rt::ContextPtr& quit) {
  return Changes(quit, openWatchSocket, rt::SystemClock());
}

}  // namespace nv::netwatch
