// Route-change signals from a real kernel: the watcher is opened inside a network namespace
// this test makes (and leaves again), and address and route changes made there with ip(8) each
// give a signal. Nothing outside the namespace is touched.
#include <gtest/gtest.h>

#include "client/netwatch/netwatch.h"
#include "tests/e2e/netns/private_netns.h"

namespace nv::netwatch {
namespace {

using V = std::vector<std::string>;

class NetnsNetwatch : public testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set up before the watcher starts; no IPv6 link-local address, whose duplicate-address
    // detection would report changes later on its own.
    Sh({"ip", "link", "set", "lo", "up"});
    Sh({"ip", "link", "add", "nw0", "type", "veth", "peer", "name", "nw1"});
    Sh({"ip", "link", "set", "nw0", "addrgenmode", "none"});
    Sh({"ip", "link", "set", "nw1", "addrgenmode", "none"});
    Sh({"ip", "link", "set", "nw0", "up"});
    Sh({"ip", "link", "set", "nw1", "up"});
  }
};

TEST_F(NetnsNetwatch, ChangesGiveSignalsUntilQuit) {
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto out = Changes(quit);
  const V changes[] = {
      {"ip", "addr", "add", "10.77.0.1/24", "dev", "nw0"},
      {"ip", "route", "add", "10.78.0.0/24", "via", "10.77.0.2"},
      {"ip", "-6", "route", "add", "fd00:78::/64", "dev", "nw0"},
      {"ip", "route", "del", "10.78.0.0/24"},
      {"ip", "link", "set", "nw0", "down"},
  };
  // Signals are merged and spaced (settle, minInterval), and a loaded machine may hold any of
  // the steps for seconds: each change must give a signal, within a generous bound. A signal
  // left over from the previous change's late messages is dropped first, so it cannot stand
  // in for this one.
  for (const auto& c : changes) {
    SCOPED_TRACE(c[1] + " " + c[2] + " " + c[3]);
    while (out->TryRecv()) {
    }
    Sh(c);
    EXPECT_TRUE(out->RecvDeadline(Clock_t::now() + std::chrono::seconds(60)));
  }
  // At quit the queue closes (after a signal that may already be on its way), and changes
  // after it give nothing.
  cancel();
  const auto until = Clock_t::now() + std::chrono::seconds(60);
  while (out->RecvDeadline(until)) {
  }
  EXPECT_TRUE(out->Closed());
  Sh({"ip", "link", "set", "nw0", "up"});
  EXPECT_FALSE(out->RecvDeadline(Clock_t::now() + std::chrono::seconds(1)));
}

TEST_F(NetnsNetwatch, ReaderEndsAtQuit) {
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto raw = rawEvents(quit);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  Sh({"ip", "addr", "add", "10.77.0.1/24", "dev", "nw0"});
  EXPECT_TRUE((*raw)->RecvDeadline(Clock_t::now() + std::chrono::seconds(10)));
  cancel();
  // Nothing changes in this namespace any more: quit alone must end the reader.
  while ((*raw)->RecvDeadline(Clock_t::now() + std::chrono::seconds(10))) {
  }
  EXPECT_TRUE((*raw)->Closed());
}

}  // namespace
}  // namespace nv::netwatch
