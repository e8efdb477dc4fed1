/*
 * Checks how a managed-routes task turns delivered route sets into system route commands, and how
 * a coordinator URL yields an address. A fake runner holds scripted answers and records the
 * commands, so a route test scripts first, delivers a set, then compares the recorded calls or
 * waits for a log line. Clearing the recorded calls between steps limits a comparison to the step
 * that follows.
 */
#include "client/clientapp/mesh/peers.h"

#include <gtest/gtest.h>

#include "common/testutil_log.h"
#include "platform/fake_runner.h"

namespace nv::clientapp {
namespace {

using platform::FakeRunner;
using V = std::vector<std::string>;
using R = std::vector<routes::ManagedRoute>;

const char* kRouteGet =
    "   route to: default\ndestination: default\n       mask: default\n"
    "    gateway: 192.168.1.1\n  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC>\n";

struct Task {
  // Declared before the task because the task keeps a reference to the runner; members are
  // destroyed in reverse order, so the runner outlives it.
  FakeRunner f;
  std::unique_ptr<ManagedRoutesTask> t;
  explicit Task(bool snapshotOK = true) {
    if (snapshotOK) {
      f.On("route -n get default", kRouteGet);
    } else {
      f.Fail("route -n get default", "route: not in table\n");
    }
    f.AllowPrefix("route add ");
    f.AllowPrefix("route delete ");
    t = std::make_unique<ManagedRoutesTask>(routes::New("utun7", f), "203.0.113.7", f);
    f.ClearCalls();
  }
};

TEST(ManagedRoutesTask, EachDeliveryReplacesTheLastAndDefaultRoutesBypassTheCoordinator) {
  LogLines logs;
  Task k;
  // An empty gateway becomes -interface utun7, and the 5 of the second route appears in no
  // command.
  R def = {{"default", "", 0}, {"10.20.0.0/16", "10.7.0.5", 5}};
  k.t->Deliver(def);
  k.t->Deliver(def);  // the same set again is removed and applied again
  k.t->Deliver({{"10.30.0.0/16", "", 0}});
  k.t->Deliver({});
  // Order matters: the bypass goes in before the default route and comes out after it, and a set
  // is removed last route first.
  EXPECT_EQ(
      k.f.Calls(),
      (V{"route -n get default", "route add 203.0.113.7 192.168.1.1",
         "route add -net default -interface utun7", "route add -net 10.20.0.0/16 10.7.0.5",
         // second delivery
         "route delete -net 10.20.0.0/16", "route delete -net default", "route delete 203.0.113.7",
         "route -n get default", "route add 203.0.113.7 192.168.1.1",
         "route add -net default -interface utun7", "route add -net 10.20.0.0/16 10.7.0.5",
         // no default route: the bypass goes
         "route delete -net 10.20.0.0/16", "route delete -net default", "route delete 203.0.113.7",
         "route add -net 10.30.0.0/16 -interface utun7",
         // withdrawn: the snapshot comes back
         "route delete -net 10.30.0.0/16", "route add default 192.168.1.1"}));
  EXPECT_GE(logs.Wait("managed-routes: applied 2 routes"), 0);
  EXPECT_GE(logs.Wait("managed-routes: cleared, original routes restored"), 0);
}

TEST(ManagedRoutesTask, AnInvalidEntryRefusesTheWholeSetBeforeAnyCommand) {
  LogLines logs;
  Task k;
  k.t->Deliver({{"10.1.0.0/16", "", 0}});
  k.f.ClearCalls();
  // The first entry is valid, yet it gets no command either: the set is checked whole before the
  // old one is touched. The second would reach route as an option rather than a destination.
  k.t->Deliver({{"10.2.0.0/16", "", 0}, {"-interface", "", 0}});
  EXPECT_TRUE(k.f.Calls().empty()) << k.f.Calls().front();
  EXPECT_GE(logs.Wait("managed-routes: apply: routes apply -interface: invalid managed route "
                      "destination \"-interface\""),
            0);
  // The set in place stays, and leaves with the run.
  k.t->Undo();
  // Undo only deletes here; withdrawing a set by an empty delivery, as in the first test, also
  // adds the default route back.
  EXPECT_EQ(k.f.Calls(), (V{"route delete -net 10.1.0.0/16"}));
}

TEST(ManagedRoutesTask, FailedSnapshotAndFailedApply) {
  LogLines logs;
  Task k(false);
  k.f.Fail("route add -net 10.2.0.0/16 -interface utun7", "route: File exists\n");
  k.t->Deliver({{"10.1.0.0/16", "", 0}, {"10.2.0.0/16", "", 0}});
  EXPECT_GE(logs.Wait("managed-routes: apply: routes apply 10.2.0.0/16: exit status 1"), 0);
  // The half that went in is taken back at once.
  EXPECT_EQ(k.f.Calls().back(), "route delete -net 10.1.0.0/16");
  k.f.ClearCalls();
  // Nothing is tracked after a failed apply, and the failed snapshot restores nothing.
  k.t->Deliver({});
  EXPECT_TRUE(k.f.Calls().empty());
  EXPECT_GE(logs.Wait("managed-routes: cleared, original routes restored"), 0);
}

// A coordinator's set under a full tunnel: only what cannot carry traffic past it goes in.
TEST(ManagedRoutesTask, UnderTheFullTunnelOnlyRoutesThatStayInsideIt) {
  struct Case {
    std::string name;
    R set;
    bool applied;
  };
  // Together the four /2 networks cover all of IPv4 (0-63, 64-127, 128-191 and 192-255 in the
  // first byte) without naming a default route, so a check for default alone would miss them.
  const R quarters = {{"0.0.0.0/2", "192.168.1.1", 0},
                      {"64.0.0.0/2", "192.168.1.1", 0},
                      {"128.0.0.0/2", "192.168.1.1", 0},
                      {"192.0.0.0/2", "192.168.1.1", 0}};
  for (const auto& c : std::vector<Case>{
           {"internet via the LAN gateway", quarters, false},
           {"one public network via the LAN gateway",
            {{"10.20.0.0/16", "10.7.0.5", 0}, {"203.0.113.0/24", "192.168.1.1", 0}},
            false},
           {"a default route via the LAN gateway", {{"default", "192.168.1.1", 0}}, false},
           {"a gateway the system cannot place", {{"198.51.100.0/24", "192.168.9.9", 0}}, false},
           {"private networks via the LAN gateway",
            {{"10.20.0.0/16", "192.168.1.1", 0},
             {"172.16.5.0/24", "192.168.1.1", 0},
             {"192.168.50.0/24", "192.168.1.1", 0},
             {"100.64.0.0/10", "192.168.1.1", 0}},
            true},
           {"a too-wide private-looking network", {{"172.0.0.0/8", "192.168.1.1", 0}}, false},
           {"everything via a peer inside the tunnel", {{"0.0.0.0/0", "10.7.0.5", 0}}, true},
           {"onto the tunnel device", {{"0.0.0.0/0", "", 0}, {"203.0.113.0/24", "", 0}}, true},
       }) {
    LogLines logs;
    Task k;
    std::string dev = "utun7";
    // The callback reads dev by reference, so clearing it later ends the full tunnel for this same
    // task.
    k.t = std::make_unique<ManagedRoutesTask>(routes::New("utun7", k.f), "", k.f,
                                              [&dev] { return dev; });
    // The interface decides: en0 is outside the tunnel, utun7 is the tunnel device itself, and a
    // failed lookup counts as outside.
    k.f.On("route -n get 192.168.1.1", "   route to: 192.168.1.1\n  interface: en0\n");
    k.f.On("route -n get 10.7.0.5", "   route to: 10.7.0.5\n  interface: utun7\n");
    k.f.Fail("route -n get 192.168.9.9", "route: writing to routing socket: not in table\n");
    k.f.ClearCalls();
    k.t->Deliver(c.set);
    bool added = false;
    for (const auto& call : k.f.Calls()) added = added || call.rfind("route add", 0) == 0;
    EXPECT_EQ(added, c.applied) << c.name;
    if (!c.applied) {
      EXPECT_GE(logs.Wait("would carry traffic past the full tunnel"), 0) << c.name;
    }
    // Without a full tunnel the same set is the coordinator's to make.
    dev.clear();
    k.f.ClearCalls();
    k.t->Deliver(c.set);
    added = false;
    for (const auto& call : k.f.Calls()) added = added || call.rfind("route add", 0) == 0;
    EXPECT_TRUE(added) << c.name;
  }
}

// A set applied before the full tunnel came up is taken back when it does.
TEST(ManagedRoutesTask, TheFullTunnelComingUpTakesBackASetThatLeavesIt) {
  LogLines logs;
  Task k;
  std::string dev;
  k.t = std::make_unique<ManagedRoutesTask>(routes::New("utun7", k.f), "", k.f,
                                            [&dev] { return dev; });
  k.f.On("route -n get 192.168.1.1", "   route to: 192.168.1.1\n  interface: en0\n");
  k.t->Deliver({{"0.0.0.0/1", "192.168.1.1", 0}, {"default", "192.168.1.1", 0}});
  k.t->Recheck();  // no full tunnel yet: nothing changes
  k.f.ClearCalls();
  dev = "utun7";
  k.t->Recheck();
  // One lookup is enough, since the first route already fails the check. Removal runs backwards
  // and the default route returns from the snapshot; no bypass is deleted because the task has no
  // coordinator address.
  EXPECT_EQ(k.f.Calls(), (V{"route -n get 192.168.1.1", "route delete -net default",
                            "route delete -net 0.0.0.0/1", "route add default 192.168.1.1"}));
  EXPECT_GE(logs.Wait("managed-routes: refused: 0.0.0.0/1 via 192.168.1.1 would carry traffic "
                      "past the full tunnel (gateway on en0) — routes removed"),
            0);
  k.f.ClearCalls();
  k.t->Undo();  // nothing left to take off at exit
  EXPECT_TRUE(k.f.Calls().empty());
}

TEST(ResolveCoordIP, HostOfTheURL) {
  EXPECT_EQ(ResolveCoordIP("https://127.0.0.1:8443/api"), "127.0.0.1");
  EXPECT_EQ(ResolveCoordIP("http://[::1]:80"), "::1");
  // The .invalid top-level domain is reserved and does not resolve, so the host text itself comes
  // back without its port.
  EXPECT_EQ(ResolveCoordIP("https://no-such-host.invalid:1"), "no-such-host.invalid");
  EXPECT_EQ(ResolveCoordIP("http://"), "");
}

}  // namespace
}  // namespace nv::clientapp
