// Split DNS: the owner's dynamic-store entry, resolver files shared between owners, the state
// file and its legacy form.
#include "client/dns/system_test_util.h"

namespace nv::dns {
namespace {

// Builds the transcript text expected for one split entry. The doubled backslashes leave a literal
// backslash and n in the string, as the transcript shows a script's line ends. The domains come in
// already joined by single blanks.
std::string SplitScript(const std::string& ip, const std::string& doms, const std::string& key) {
  return "scutil <<< \"d.init\\nd.add ServerAddresses * " + ip +
         "\\nd.add SupplementalMatchDomains * " + doms + "\\nset " + key + "\\n\"";
}
// Owner keys spelled out in full, not built with splitServiceKey, so a change to the key format
// makes these tests fail.
const char* kKey7 = "State:/Network/Service/norvane-tunnel-utun7/DNS";
const char* kKey8 = "State:/Network/Service/norvane-tunnel-utun8/DNS";

// The script keeps each domain as the caller spelled it, while the file name is normalised.
// "Corp.Example." and "corp.example" therefore meet in one resolver file, and "~lab" becomes the
// file lab.
TEST_F(SystemTest, TwoOwnersShareAResolverFile) {
  ASSERT_FALSE(Sys().SetSplitDNS("utun7", "10.7.0.53", {"Corp.Example.", "~lab"}));
  ASSERT_FALSE(Sys().SetSplitDNS("utun8", "10.8.0.53:53", {"corp.example", "other"}));
  EXPECT_EQ(Calls(), (V{
                         SplitScript("10.7.0.53", "Corp.Example. ~lab", kKey7),
                         "dscacheutil -flushcache",
                         "killall -HUP mDNSResponder",
                         SplitScript("10.8.0.53", "corp.example other", kKey8),
                         "dscacheutil -flushcache",
                         "killall -HUP mDNSResponder",
                     }));
  EXPECT_EQ(Logs(), (V{"tun: split DNS → 10.7.0.53 for Corp.Example. ~lab",
                       "tun: split DNS → 10.8.0.53 for corp.example other"}));
  EXPECT_EQ(Read(Resolver("lab")), "nameserver 10.7.0.53\n");
  EXPECT_EQ(Read(Resolver("corp.example")), "nameserver 10.8.0.53\n");  // the later owner's
  // Both entries list corp.example although the file holds only the later owner's server. That
  // double listing is what keeps the file alive when one owner leaves. The text is compared
  // exactly, so key order and spacing count too.
  EXPECT_EQ(Read(deps_.splitStateFile.path),
            R"({"utun7":{"files":[")" + Resolver("corp.example") + R"(",")" + Resolver("lab") +
                R"("],"key":")" + kKey7 + R"(","pid":4242},"utun8":{"files":[")" +
                Resolver("corp.example") + R"(",")" + Resolver("other") + R"("],"key":")" + kKey8 +
                R"(","pid":4242}})");

  Clear();
  // No takeover saved any service here, so no networksetup command is expected. The catch-all key
  // is removed as well as the owner's own key.
  Sys().RestoreDNSFor("utun7");
  EXPECT_EQ(Calls(), (V{
                         R"(scutil <<< "remove State:/Network/Service/norvane-tunnel/DNS\n")",
                         "scutil <<< \"remove " + std::string(kKey7) + "\\n\"",
                         "dscacheutil -flushcache",
                         "killall -HUP mDNSResponder",
                     }));
  // utun8 still lists corp.example, so the file stays; lab was listed by utun7 alone and goes.
  EXPECT_TRUE(Exists(Resolver("corp.example")));
  EXPECT_FALSE(Exists(Resolver("lab")));
  EXPECT_TRUE(Exists(Resolver("other")));

  // With the last owner gone no entry lists the files any more, and the state file is deleted, not
  // left behind as an empty object.
  Sys().RestoreDNSFor("utun8");
  EXPECT_FALSE(Exists(Resolver("corp.example")));
  EXPECT_FALSE(Exists(Resolver("other")));
  EXPECT_FALSE(Exists(deps_.splitStateFile.path));
}

TEST_F(SystemTest, FewerDomainsRemoveOnlyTheDroppedFiles) {
  ASSERT_FALSE(Sys().SetSplitDNS("utun7", "10.7.0.53", {"a.example", "b.example"}));
  // A second call for the same owner replaces its entry: {a, b} becomes {a}, and b.example, which
  // no other owner lists, is deleted.
  ASSERT_FALSE(Sys().SetSplitDNS("utun7", "10.7.0.53", {"a.example"}));
  EXPECT_TRUE(Exists(Resolver("a.example")));
  EXPECT_FALSE(Exists(Resolver("b.example")));
  EXPECT_EQ(Sys().SplitDNS().at("utun7").Files, V{Resolver("a.example")});
}

TEST_F(SystemTest, DomainsThatGiveNoFile) {
  // Domains that yield no file name are passed over without failing the call, so four domains
  // leave one file.
  ASSERT_FALSE(Sys().SetSplitDNS("utun7", "10.7.0.53", {"under_score", "", "..", "ok"}));
  EXPECT_EQ(Sys().SplitDNS().at("utun7").Files, V{Resolver("ok")});
  EXPECT_EQ(resolverFileName(" ~Corp.Example. "), "corp.example");
  // The result is used as a name inside resolverDir, so a text with a slash gives an empty name;
  // otherwise the path could leave that folder.
  EXPECT_EQ(resolverFileName("../etc"), "");
  EXPECT_EQ(resolverFileName("a/b"), "");
}

TEST_F(SystemTest, SplitWithoutDomainsIsTheFullTakeover) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "");
  ASSERT_FALSE(Sys().SetSplitDNS("utun7", "10.7.0.53", {}));
  // Calls 0 and 1 list the services and read the old servers, so the set command is call 2, the
  // same order as in SetDNS.
  EXPECT_EQ(Calls()[2], "networksetup -setdnsservers Wi-Fi 10.7.0.53");
  EXPECT_FALSE(Exists(deps_.resolverDir));
  Clear();
  // An empty address is a successful no-op, even with a domain given.
  EXPECT_FALSE(Sys().SetSplitDNS("utun7", "", {"x"}));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SystemTest, SplitFailuresWriteNothing) {
  // scutil runs before any file is written, so its failure must leave neither the resolver folder
  // nor a state record.
  f_.Fail("scutil", "no permission\n");
  EXPECT_EQ(Sys().SetSplitDNS("utun7", "10.7.0.53", {"x.example"}).Message(),
            "scutil split DNS: exit status 1: no permission\n");
  EXPECT_FALSE(Exists(deps_.resolverDir));
  EXPECT_FALSE(Exists(deps_.splitStateFile.path));
  // A blank inside a domain would add a line to the script.
  EXPECT_EQ(Sys().SetSplitDNS("utun7", "10.7.0.53", {"x\nset Y"}).Message(),
            "invalid split DNS domain \"x\\nset Y\"");
}

TEST_F(SystemTest, ResolverFolderThatIsALinkIsNotWrittenThrough) {
  std::filesystem::create_directories(dir_ / "elsewhere");
  // The link points to a real folder, so a check that follows links would accept it and x.example
  // would land in elsewhere.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", deps_.resolverDir);
  // The call still succeeds: a resolver folder that cannot be used is only logged.
  ASSERT_FALSE(Sys().SetSplitDNS("utun7", "10.7.0.53", {"x.example"}));
  EXPECT_FALSE(Exists((dir_ / "elsewhere" / "x.example").string()));
  EXPECT_EQ(Logs().back(), "tun: " + deps_.resolverDir + ": not a directory");
}

TEST(SplitKeys, OwnerKeysAndListParsing) {
  EXPECT_EQ(splitServiceKey("UTUN7"), "State:/Network/Service/norvane-tunnel-utun7/DNS");
  // No character of this owner is usable, so the suffix is dropped and the key equals
  // kCatchAllDNSKey.
  EXPECT_EQ(splitServiceKey("/ _"), "State:/Network/Service/norvane-tunnel/DNS");
  std::string out =
      "  subKey [0] = State:/Network/Service/norvane-tunnel-utun7/DNS\n"
      "  subKey [1] = State:/Network/Service/other/DNS\n"
      "  subKey [2] = State:/Network/Service/norvane-tunnel/DNS \n"
      "  no equals here State:/Network/Service/norvane-tunnel-x/DNS\n";
  // Entry 1 fails the prefix, entry 2 loses its trailing blank, and the last line is skipped for
  // want of an equals sign although it contains a matching key.
  EXPECT_EQ(parseSCUtilListKeys(out, kSplitKeyPrefix),
            (V{"State:/Network/Service/norvane-tunnel-utun7/DNS",
               "State:/Network/Service/norvane-tunnel/DNS"}));
}

}  // namespace
}  // namespace nv::dns
