// The runtime's view: DNS calls of the wrapped Tun reach the System, everything else the base.
#include "client/dns/hostnet_dns.h"

#include "client/hostnet/hostnet_fake.h"
#include "client/dns/system_test_util.h"

namespace nv::dns {
namespace {

TEST_F(SystemTest, WrappedTunSendsDNSCallsHereAndTheRestToTheBase) {
  hostnet::FakeHostNet base;
  auto tun = WithSystemDNS(base, Sys());
  f_.lists["list State:/Network/Service/norvane-interface-.*\n"] = "";
  f_.lists["list State:/Network/Service/norvane-tunnel.*/DNS\n"] = "";
  // The refusal is the System's own answer, and the call is absent from the base's list below.
  EXPECT_EQ(tun->SetTunnelService("tun0", "10.0.0.2/24", "10.0.0.1", "10.0.0.53").Message(),
            "invalid tunnel interface \"tun0\"");
  tun->RestoreDNS();
  tun->RestoreDNSFor("utun3");
  tun->RemoveTunnelService("utun3");
  tun->SetDNSPrimaryDevice("en0");
  EXPECT_TRUE(tun->ConfigureInterface("utun3", "10.0.0.2/24", "10.0.0.1", "", "").ok());
  // The two trailing spaces stand for the empty IPv6 address and gateway.
  EXPECT_EQ(base.calls(),
            (V{"SetDNSPrimaryDevice en0", "ConfigureInterface utun3 10.0.0.2/24 10.0.0.1  "}));
  EXPECT_FALSE(Calls().empty());

  auto fwd = HostNetDns().New("127.0.0.1:0", "10.8.0.1");
  // An Error converts to true when it holds a failure, so false means started. Port 0 lets the
  // system pick a free port, which avoids clashes between test runs.
  ASSERT_FALSE(fwd->Start());
  fwd->SetUpstream("10.8.0.2:53");
}

}  // namespace
}  // namespace nv::dns
