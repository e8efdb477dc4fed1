/*
 * Checks the route-change adapter over a hand-fed queue, for forwarding and closing, and over the
 * real watcher, for ending once its context is cancelled.
 */
#include "client/clientapp/tunmode/netwatch_hostnet.h"

#include <gtest/gtest.h>

namespace nv::clientapp {
namespace {

std::optional<hostnet::Signal> Recv(rt::Chan<hostnet::Signal>& q) {
  return q.RecvDeadline(Clock_t::now() + std::chrono::seconds(10));
}

TEST(NetwatchAdapter, ForwardsSignalsAndCloses) {
  auto src = std::make_shared<netwatch::Queue>(1);
  rt::ContextPtr seen;
  NetwatchAdapter a([&](const rt::ContextPtr& quit) {
    seen = quit;
    return src;
  });
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto out = a.Changes(quit);
  EXPECT_EQ(seen, quit);
  EXPECT_EQ(out->Cap(), 1u);
  // Each signal is read before the next is sent, since the capacity-1 output would merge unread
  // ones.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(src->TrySend(netwatch::Signal{}));
    EXPECT_TRUE(Recv(*out));
  }
  src->Close();
  EXPECT_FALSE(Recv(*out));
  EXPECT_TRUE(out->Closed());
  cancel();
}

TEST(NetwatchAdapter, RealWatcherClosesAtQuit) {
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto out = NetwatchHostNet().Changes(quit);
  cancel();
  // Route changes may be queued ahead of the close, so they are drained first. The 10-second
  // deadline can end the loop too, hence the check of Closed.
  while (Recv(*out)) {
  }
  EXPECT_TRUE(out->Closed());
}

}  // namespace
}  // namespace nv::clientapp
