/*
 * Checks the ruleset translation as text, then drives the pfctl applet against a fake command
 * runner. The Pf tests call PfToNft directly and compare either the full script or fragments cut
 * out per chain. PfctlTest gives the applet a temporary state folder, so each Run within a test
 * builds on what the earlier ones stored, and the nft scripts are read back from the runner's
 * recorded calls. Both groups share the kill-switch ruleset.
 */
#include "platform/macemu/pf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fake_runner.h"
#include "platform/macemu/applets.h"

namespace nv::macemu {
namespace {

// The block is the only rule without quick, so it is emitted last and catches what the two passes
// leave.
const char* kKillSwitch =
    "set skip on lo\n"
    "pass quick on utun50\n"
    "pass quick to 203.0.113.10\n"
    "block drop all\n";

TEST(Pf, KillSwitchRulesetGolden) {
  auto s = PfToNft(kKillSwitch, "stdin");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The loopback accept shows the chain sides: iifname in input, oifname in output, both in
  // forward. The address rule names no interface, so it appears once in each chain, and `block
  // drop all` shrinks to a bare drop.
  EXPECT_EQ(*s,
            "table inet nv_pf\n"
            "delete table inet nv_pf\n"
            "table inet nv_pf {\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy accept;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\tct state established,related accept\n"
            "\t\tiifname \"utun50\" accept\n"
            "\t\tip daddr 203.0.113.10 accept\n"
            "\t\tdrop\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tct state established,related accept\n"
            "\t\tiifname \"utun50\" accept\n"
            "\t\toifname \"utun50\" accept\n"
            "\t\tip daddr 203.0.113.10 accept\n"
            "\t\tdrop\n"
            "\t}\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tct state established,related accept\n"
            "\t\toifname \"utun50\" accept\n"
            "\t\tip daddr 203.0.113.10 accept\n"
            "\t\tdrop\n"
            "\t}\n"
            "}\n");
}

TEST(Pf, LastMatchWinsUnlessQuick) {
  // Non-quick rules: the last match decides, so they are emitted in reverse order.
  auto s = PfToNft("block all\npass out to 10.0.0.0/8 no state\n", "stdin");
  ASSERT_TRUE(s.ok());
  // Output is the last chain written, so the rest of the text from here holds that chain alone.
  auto out = s->substr(s->find("chain output"));
  EXPECT_LT(out.find("ip daddr 10.0.0.0/8 accept"), out.find("drop"));
  // The block keeps no state and the pass says `no state`, so no chain gets the conntrack line.
  EXPECT_EQ(s->find("ct state"), std::string::npos);
}

// A flow by address and port: the mesh peers' pass rules.
TEST(Pf, PortsOfUDPFlows) {
  auto s = PfToNft(
      "pass in quick proto udp from any to any port 41641\n"
      "pass out quick proto udp from any port 41641 to 192.0.2.7 port 5000\n"
      "pass out quick proto udp from any port 41641 to 2001:db8::7 port 0050\n"
      "block drop all\n",
      "stdin");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Cut off where the forward chain starts; forward takes rules of both directions and would spoil
  // the checks for absence.
  auto in = s->substr(s->find("chain input"), s->find("chain forward") - s->find("chain input"));
  auto out = s->substr(s->find("chain output"));
  EXPECT_NE(in.find("\t\tmeta l4proto udp udp dport 41641 accept\n"), std::string::npos) << in;
  EXPECT_EQ(in.find("192.0.2.7"), std::string::npos) << in;
  EXPECT_EQ(out.find("dport 41641 accept"), std::string::npos) << out;
  EXPECT_NE(
      out.find("\t\tmeta l4proto udp ip daddr 192.0.2.7 udp sport 41641 udp dport 5000 accept\n"),
      std::string::npos)
      << out;
  // Port 0050 comes out as 50, and the colon in the address selects the ip6 keyword.
  EXPECT_NE(out.find("ip6 daddr 2001:db8::7 udp sport 41641 udp dport 50 accept"),
            std::string::npos)
      << out;
  // The first two fail for want of a protocol with ports, the next three on the number itself. In
  // the last one `port` has no number after it and is left over as an unread word.
  for (const char* bad : {"pass quick to 192.0.2.7 port 5000\n",  // no protocol
                          "pass quick proto icmp to 192.0.2.7 port 5000\n",
                          "pass quick proto udp to 192.0.2.7 port 65536\n",
                          "pass quick proto udp to 192.0.2.7 port 0\n",
                          "pass quick proto udp to 192.0.2.7 port 5000-6000\n",
                          "pass quick proto udp to 192.0.2.7 port\n"}) {
    EXPECT_FALSE(PfToNft(bad, "stdin").ok()) << bad;
  }
}

TEST(Pf, StockConfAndErrors) {
  auto stock = PfToNft(
      "scrub-anchor \"com.apple/*\"\nnat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\n"
      "dummynet-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n"
      "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n",
      "/etc/pf.conf");
  ASSERT_TRUE(stock.ok());
  // Anchor and load lines add no rules, so the result is the script that only removes the table.
  EXPECT_EQ(*stock, NftDeleteTable());
  // In turn: a host name, a quote in an interface name, a semicolon stuck to an address, an
  // unknown first word and a stray brace. In an nft script the semicolon would end the statement
  // and let `flush ruleset` start another.
  for (const char* bad : {"pass quick to evil.example\n", "pass on \"x y\"\n",
                          "pass quick to 1.2.3.4; flush ruleset\n", "rdr pass on en0\n",
                          "set skip on lo\npass quick on utun50 }\nblock"}) {
    auto r = PfToNft(bad, "stdin");
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(PfToNft("\n\nblock drop all extra\n", "stdin").error().Message(),
            "stdin:3: syntax error");
}

class PfctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's state.
    dir_ = std::filesystem::temp_directory_path() / ("pfctl-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  int Run(std::vector<std::string> args, std::string in = "") {
    Env env{f_, dir_.string()};
    // Output starts afresh on each run, so the checks on err see only the latest one. The runner's
    // call list carries on until ClearCalls.
    io_ = {};
    io_.in = std::move(in);
    return PfctlApplet(args, env, io_);
  }
  std::filesystem::path dir_;
  platform::FakeRunner f_;
  AppletIO io_;
};

TEST_F(PfctlTest, EnableReloadFlushDisable) {
  f_.AllowPrefix("nft -f -");
  EXPECT_EQ(Run({"-ef", "-"}, kKillSwitch), 0);
  EXPECT_EQ(io_.err, "pf enabled\n");
  auto calls = f_.Calls();
  ASSERT_EQ(calls.size(), 2u);  // the load, then the enable: both end with the kill-switch table
  EXPECT_NE(calls[1].find("ip daddr 203.0.113.10 accept"), std::string::npos);

  // Linux has no /etc/pf.conf: the reload fails as pfctl does and the client flushes+disables.
  EXPECT_EQ(Run({"-f", "/nonexistent/pf.conf"}), 1);
  EXPECT_EQ(io_.err, "pfctl: /nonexistent/pf.conf: No such file or directory\n");
  f_.ClearCalls();
  EXPECT_EQ(Run({"-F", "all"}), 0);
  // The filter is still enabled here, but its stored rules are now empty, which translates to the
  // bare delete script.
  EXPECT_EQ(f_.Calls(), std::vector<std::string>{
                            "nft -f - <<< \"table inet nv_pf\\ndelete table inet nv_pf\\n\""});
  EXPECT_EQ(Run({"-d"}), 0);
  EXPECT_EQ(io_.err, "pf disabled\n");
  // The first -d removed the enabled mark, so the second finds nothing to disable.
  EXPECT_EQ(Run({"-d"}), 1);
  EXPECT_EQ(io_.err, "pfctl: pf not enabled\n");
  // The ruleset is parsed before any state is written, so the -e in the same call has no effect
  // either.
  EXPECT_EQ(Run({"-ef", "-"}, "pass quick to bad host\n"), 1);
  EXPECT_EQ(io_.err,
            "stdin:1: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n");
}

}  // namespace
}  // namespace nv::macemu
