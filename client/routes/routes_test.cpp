/*
 * Runs the route manager and the bypass and gateway helpers against a fake command runner, and
 * compares the exact command lines and error texts they produce. The tests script the replies
 * first, then make the calls, then read back what was recorded. The order and count of calls
 * matter as much as their text, since they show where a batch stops.
 */
#include "client/routes/routes.h"

#include <gtest/gtest.h>

#include "platform/fake_runner.h"

namespace nv::routes {
namespace {

using platform::FakeRunner;
using V = std::vector<std::string>;

const char* kRouteGet =
    "   route to: default\ndestination: default\n       mask: default\n"
    "    gateway: 192.168.1.1\n  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC>\n";

TEST(Routes, ApplyAndRemoveTranscripts) {
  FakeRunner f;
  f.AllowPrefix("route ");
  auto m = New("utun50", f);
  // A default route without a gateway becomes "default -interface utun50", while one with a
  // gateway takes the -net form. The metric 5 shows up in no command.
  std::vector<ManagedRoute> set = {
      {"0.0.0.0/0", "", 0}, {"10.20.0.0/16", "10.7.0.5", 5}, {"default", "10.7.0.9", 0}};
  EXPECT_FALSE(m->Apply(set));
  EXPECT_FALSE(m->Remove(set));
  // Removal walks the set backwards, so the last route added is the first deleted.
  EXPECT_EQ(f.Calls(),
            (V{"route add default -interface utun50", "route add -net 10.20.0.0/16 10.7.0.5",
               "route add -net default 10.7.0.9", "route delete -net default",
               "route delete -net 10.20.0.0/16", "route delete default"}));
  EXPECT_TRUE(HasDefaultRoute({{"default", "", 0}}));
  EXPECT_TRUE(HasDefaultRoute({{"0.0.0.0/0", "", 0}}));
  EXPECT_FALSE(HasDefaultRoute({{"0.0.0.0/1", "", 0}}));
}

TEST(Routes, ApplyStopsAtFirstFailureWithoutRollback) {
  FakeRunner f;
  f.On("route add -net 10.1.0.0/16 -interface utun50");
  f.Fail("route add -net 10.2.0.0/16 -interface utun50",
         "route: writing to routing socket: File exists\n");
  auto m = New("utun50", f);
  auto err = m->Apply({{"10.1.0.0/16", "", 0}, {"10.2.0.0/16", "", 0}, {"10.3.0.0/16", "", 0}});
  EXPECT_EQ(
      err.Message(),
      "routes apply 10.2.0.0/16: exit status 1: route: writing to routing socket: File exists\n");
  EXPECT_EQ(f.Calls().size(), 2u);
}

// Server-supplied values must never turn into options of the route tool.
TEST(Routes, HostileRoutesNeverReachTheCommandLine) {
  struct {
    ManagedRoute r;
    std::string err;
  } cases[] = {
      {{"-interface", "", 0},
       "routes apply -interface: invalid managed route destination \"-interface\""},
      {{"10.0.0.0/8", "-ifscope", 0},
       "routes apply 10.0.0.0/8: invalid managed route gateway \"-ifscope\""},
      {{"10.0.0.0/8", "en0", 0}, "routes apply 10.0.0.0/8: invalid managed route gateway \"en0\""},
      {{"10.0.0.1", "", 0},
       "routes apply 10.0.0.1: invalid managed route destination \"10.0.0.1\""},
      {{"", "", 0}, "routes apply : invalid managed route destination \"\""},
      {{"10.0.0.0/8 -ifscope en0", "", 0},
       "routes apply 10.0.0.0/8 -ifscope en0: invalid managed route destination \"10.0.0.0/8 "
       "-ifscope en0\""},
  };
  for (auto& c : cases) {
    FakeRunner f;
    auto m = New("utun50", f);
    EXPECT_EQ(m->Apply({c.r}).Message(), c.err);
    // Remove passes over an invalid route without an error, where Apply reports it; neither runs a
    // command.
    EXPECT_FALSE(m->Remove({c.r}));
    EXPECT_TRUE(f.Calls().empty()) << c.err;
  }
  FakeRunner f;
  EXPECT_TRUE(AddBypassRoute("-net", "192.168.1.1", "en0", f));
  EXPECT_TRUE(AddBypassRoute("203.0.113.7", "-interface", "en0", f));
  RemoveBypassRoute("-host", f);
  // RemoveBypassRoute returns nothing, so the empty call list is the only sign that it refused
  // "-host".
  EXPECT_TRUE(f.Calls().empty());
}

TEST(Routes, SnapshotDefaultGatewayAndBypass) {
  FakeRunner f;
  f.On("route -n get default", kRouteGet);
  f.On("route add 203.0.113.7 192.168.1.1", "add host 203.0.113.7: gateway 192.168.1.1\n");
  f.On("route delete 203.0.113.7");
  auto m = New("utun50", f);
  auto snap = m->Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ((*snap)[0].Dest, "0.0.0.0/0");
  EXPECT_EQ((*snap)[0].Via, "192.168.1.1");
  auto gw = DefaultGateway(f);
  ASSERT_TRUE(gw.ok());
  EXPECT_EQ(gw->gateway, "192.168.1.1");
  EXPECT_EQ(gw->iface, "en0");
  EXPECT_FALSE(AddBypassRoute("203.0.113.7", "192.168.1.1", "en0", f));
  RemoveBypassRoute("203.0.113.7", f);
  EXPECT_TRUE(f.Unexpected().empty());

  FakeRunner none;
  // The command succeeds here but prints no gateway line, which both callers must turn into an
  // error.
  none.On("route -n get default", "   route to: default\n  interface: en0\n");
  EXPECT_EQ(New("utun50", none)->Snapshot().error().Message(),
            "routes snapshot: no default gateway");
  EXPECT_EQ(DefaultGateway(none).error().Message(), "routes: no default gateway");
  FakeRunner fails;
  fails.Fail("route -n get default", "route: writing to routing socket: not in table\n");
  EXPECT_EQ(New("utun50", fails)->Snapshot().error().Message(), "routes snapshot: exit status 1");
  EXPECT_EQ(DefaultGateway(fails).error().Message(), "routes: default gateway: exit status 1");
}

}  // namespace
}  // namespace nv::routes
