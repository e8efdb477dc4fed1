// The tunnel network service: the script, its validation and the clean-up of its keys.
#include "client/dns/system_test_util.h"

namespace nv::dns {
namespace {

// Drives System through the fixture's recorded commands, logs and signals, and compares them with
// exact transcripts. Most tests call one public method and then check Calls(), with Clear()
// between steps so that each check sees its own commands only. The 4242 in the key stands for this
// process's pid, so it has to agree with the pid the fixture gives System. The last test calls the
// key parser directly.
const char* kBase = "State:/Network/Service/norvane-interface-4242-utun5";

// The doubled backslash is deliberate: the transcript shows a line break as a backslash and an n.
std::string RemoveLine(const std::string& key) { return "scutil <<< \"remove " + key + "\\n\""; }

TEST_F(SystemTest, TunnelServiceScriptTranscript) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(Sys().SetTunnelService("utun5", "10.90.0.2/24", "10.90.0.1", "10.90.0.53:53"));
  std::string b = kBase;
  EXPECT_EQ(Calls(),
            V{"scutil <<< \"d.init\\nd.add PrimaryRank Last\\nset " + b +
              "\\nd.init\\nd.add InterfaceName utun5\\nd.add Addresses * 10.90.0.2\\n"
              "d.add SubnetMasks * 255.255.255.0\\nd.add Router 10.90.0.1\\nset " +
              b + "/IPv4\\nd.init\\nd.add ServerAddresses * 10.90.0.53\\nset " + b + "/DNS\\n\""});
  EXPECT_EQ(Logs(), V{"tun: registered IPv4/DNS service for utun5"});
  Clear();
  Sys().RemoveTunnelService("utun5");
  EXPECT_EQ(Calls(), (V{RemoveLine(b + "/DNS"), RemoveLine(b + "/IPv4"), RemoveLine(b)}));
  Clear();
  // A name that is not utun plus digits returns before any command is run.
  Sys().RemoveTunnelService("tun0");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SystemTest, TunnelServiceValidation) {
  // Each failing row spoils one field of an otherwise valid set, so the message shows which check
  // refused it. The last two rows are valid, without and with the port.
  struct {
    std::string owner, cidr, gw, dns, err;
  } cases[] = {
      {"tun0", "10.0.0.2/24", "10.0.0.1", "10.0.0.53", "invalid tunnel interface \"tun0\""},
      {"utun", "10.0.0.2/24", "10.0.0.1", "10.0.0.53", "invalid tunnel interface \"utun\""},
      {"utun1x", "10.0.0.2/24", "10.0.0.1", "10.0.0.53", "invalid tunnel interface \"utun1x\""},
      {"utun1", "fd00::2/64", "10.0.0.1", "10.0.0.53", "invalid tunnel IPv4 CIDR \"fd00::2/64\""},
      {"utun1", "10.0.0.2", "10.0.0.1", "10.0.0.53", "invalid tunnel IPv4 CIDR \"10.0.0.2\""},
      {"utun1", "10.0.0.2/24", "fd00::1", "10.0.0.53", "invalid tunnel IPv4 gateway \"fd00::1\""},
      {"utun1", "10.0.0.2/24", "10.0.0.1", "10.0.0.53:5353", "scoped DNS requires port 53"},
      {"utun1", "10.0.0.2/24", "10.0.0.1", "127.0.0.1",
       "invalid direct tunnel IPv4 DNS \"127.0.0.1\""},
      {"utun1", "10.0.0.2/24", "10.0.0.1", "0.0.0.0", "invalid direct tunnel IPv4 DNS \"0.0.0.0\""},
      {"utun1", "10.0.0.2/24", "10.0.0.1", "[fd00::53]:53",
       "invalid direct tunnel IPv4 DNS \"[fd00::53]:53\""},
      {"utun1", "10.0.0.2/24", "10.0.0.1", "10.0.0.53", ""},
      {"utun1", "10.0.0.2/24", "10.0.0.1", "10.0.0.53:53", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.cidr + " " + c.gw + " " + c.dns);
    Clear();
    EXPECT_EQ(Sys().SetTunnelService(c.owner, c.cidr, c.gw, c.dns).Message(), c.err);
    // Validation comes before the script runs, so a refused row must leave no command behind.
    if (!c.err.empty()) {
      EXPECT_TRUE(Calls().empty());
    }
  }
}

TEST_F(SystemTest, ComplaintOnSuccessFailsAndRemovesTheKeys) {
  // The expected message has only the trimmed output after the prefix, which is the path where the
  // run itself succeeds and its text alone makes it a failure.
  f_.On("scutil", "  set: key not valid\n");
  std::string b = "State:/Network/Service/norvane-interface-4242-utun5";
  EXPECT_EQ(Sys().SetTunnelService("utun5", "10.90.0.2/24", "10.90.0.1", "10.90.0.53").Message(),
            "scutil tunnel service: set: key not valid");
  auto calls = Calls();
  // One script and three removals.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(V(calls.begin() + 1, calls.end()),
            (V{RemoveLine(b + "/DNS"), RemoveLine(b + "/IPv4"), RemoveLine(b)}));
}

TEST_F(SystemTest, StaleServiceCleanupTouchesOnlyDeadClientsKeys) {
  // The answer is looked up by the exact script text, so a changed prefix or pattern needs a
  // change here too. Entries 4 to 7 are refused by the parser: unknown tail, pid 0, pid not a
  // number, owner not a utun name.
  f_.lists["list State:/Network/Service/norvane-interface-.*\n"] =
      "subKey [0] = State:/Network/Service/norvane-interface-4242-utun5\n"      // own: kept
      "subKey [1] = State:/Network/Service/norvane-interface-100-utun3/IPv4\n"  // alive
      "subKey [2] = State:/Network/Service/norvane-interface-200-utun4/DNS\n"   // dead
      "subKey [3] = State:/Network/Service/norvane-interface-200-utun4\n"
      "subKey [4] = State:/Network/Service/norvane-interface-300-utun6/Proxies\n"
      "subKey [5] = State:/Network/Service/norvane-interface-0-utun6\n"
      "subKey [6] = State:/Network/Service/norvane-interface-x-utun6\n"
      "subKey [7] = State:/Network/Service/norvane-interface-400-tun6\n";
  alive_ = {100};
  f_.lists["list State:/Network/Service/norvane-tunnel.*/DNS\n"] = "";
  Sys().RecoverDNS();
  std::string dead = "State:/Network/Service/norvane-interface-200-utun4";
  auto calls = Calls();
  ASSERT_GE(calls.size(), 4u);
  // Only the first four calls are compared; the listing names pid 200's service twice, yet its
  // three keys are removed once.
  EXPECT_EQ(V(calls.begin(), calls.begin() + 4),
            (V{R"(scutil <<< "list State:/Network/Service/norvane-interface-.*\n")",
               RemoveLine(dead + "/DNS"), RemoveLine(dead + "/IPv4"), RemoveLine(dead)}));
  // The own pid is skipped before the probe and refused keys never reach it, so neither 4242 nor
  // 300 and 400 appear.
  EXPECT_EQ(signals_, (V{"100:0", "200:0"}));

  // Own mode (shut-down): only this process's service.
  Clear();
  // In this mode the pid is compared with the process's own and no signal is sent.
  Sys().RestoreDNS();
  calls = Calls();
  EXPECT_EQ(V(calls.begin() + 1, calls.begin() + 4),
            (V{RemoveLine(std::string(kBase) + "/DNS"), RemoveLine(std::string(kBase) + "/IPv4"),
               RemoveLine(kBase)}));
}

TEST(ServiceKeys, Parse) {
  auto k = parseTunnelServiceKey("State:/Network/Service/norvane-interface-77-utun12/IPv4");
  EXPECT_TRUE(k.ours);
  EXPECT_EQ(k.base, "State:/Network/Service/norvane-interface-77-utun12");
  EXPECT_EQ(k.pid, 77);
  // Each string breaks one rule: unknown tail, pid 0, no dash after the pid, empty pid before the
  // first dash, more than nine digits, foreign prefix.
  for (auto bad : {"State:/Network/Service/norvane-interface-77-utun12/Proxies",
                   "State:/Network/Service/norvane-interface-0-utun1",
                   "State:/Network/Service/norvane-interface-77utun1",
                   "State:/Network/Service/norvane-interface--5-utun1",
                   "State:/Network/Service/norvane-interface-99999999999-utun1",
                   "State:/Network/Service/other-77-utun1"}) {
    EXPECT_FALSE(parseTunnelServiceKey(bad).ours) << bad;
  }
}

}  // namespace
}  // namespace nv::dns
