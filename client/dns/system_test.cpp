// System DNS takeover and restore: golden transcripts and the cases that change what is saved
// or restored.
#include "client/dns/system_test_util.h"

namespace nv::dns {
namespace {

// A raw literal, so each \n is two characters, as the transcript shows script input. The address
// is fixed, so it fits only takeovers to 127.0.0.1.
const char* kCatchAll127 =
    R"(scutil <<< "d.init\nd.add ServerAddresses * 127.0.0.1\nd.add SupplementalMatchDomains * \"\"\nset State:/Network/Service/norvane-tunnel/DNS\n")";
const char* kRemoveCatchAll = R"(scutil <<< "remove State:/Network/Service/norvane-tunnel/DNS\n")";
const char* kListServices = R"(scutil <<< "list State:/Network/Service/norvane-interface-.*\n")";
// The .* may match nothing, so this one pattern finds the catch-all key as well as the per-owner
// split keys.
const char* kListSplit = R"(scutil <<< "list State:/Network/Service/norvane-tunnel.*/DNS\n")";

TEST_F(SystemTest, TakeoverAndRestoreTranscript) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "192.168.1.1\n9.9.9.9\n");
  ASSERT_FALSE(Sys().SetDNS("127.0.0.1"));
  // The order matters: the old servers are read before the service is set, or the takeover's own
  // address would be saved as the user's setting. The caches are flushed last, once both the
  // service and the dynamic store have changed.
  EXPECT_EQ(Calls(), (V{
                         "networksetup -listnetworkserviceorder",
                         "networksetup -getdnsservers Wi-Fi",
                         "networksetup -setdnsservers Wi-Fi 127.0.0.1",
                         kCatchAll127,
                         "dscacheutil -flushcache",
                         "killall -HUP mDNSResponder",
                     }));
  EXPECT_EQ(Logs(),
            (V{"tun: DNS set to 127.0.0.1 on: Wi-Fi", "tun: scutil DNS override → 127.0.0.1"}));
  // The two answer lines are kept as one string without the final line end. The restore below
  // splits it again into two arguments.
  EXPECT_EQ(Read(deps_.dnsStateFile.path), R"({"Wi-Fi":"192.168.1.1\n9.9.9.9"})");
  // The mask keeps only the read, write and execute bits, so the check is for exactly 0644:
  // everyone may read the record, only its owner may write it.
  EXPECT_EQ(
      std::filesystem::status(deps_.dnsStateFile.path).permissions() & std::filesystem::perms::all,
      std::filesystem::perms(0644));

  Clear();
  Sys().RestoreDNS();
  // RestoreDNS also lists the tunnel service keys and the split keys to find leftovers.
  // RestoreDNSFor, used further down, runs neither listing.
  EXPECT_EQ(Calls(), (V{
                         kListServices,
                         "networksetup -setdnsservers Wi-Fi 192.168.1.1 9.9.9.9",
                         kRemoveCatchAll,
                         kListSplit,
                         "dscacheutil -flushcache",
                         "killall -HUP mDNSResponder",
                     }));
  // Crash recovery acts on the presence of a state file, so the file must go once the services are
  // back.
  EXPECT_FALSE(Exists(deps_.dnsStateFile.path));
  EXPECT_TRUE(Sys().SavedDNS().empty());

  // A second restore only removes the key again.
  Clear();
  // Nothing is saved any more and utun4 has no split entry, so no networksetup command runs.
  Sys().RestoreDNSFor("utun4");
  EXPECT_EQ(Calls(), (V{kRemoveCatchAll, "dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
}

TEST_F(SystemTest, TargetsAndAlongsideMode) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "There aren't any DNS Servers set on Wi-Fi.\n");
  f_.On("networksetup -getdnsservers USB LAN", "10.0.0.1\n");
  // A primary device that matches selects its service alone: en7 gives USB LAN. An unknown or
  // empty primary falls back to each service that has a device. These come in name order, since
  // the parsed services sit in a std::map, so USB LAN precedes Wi-Fi.
  struct Case {
    std::string name, primary, alongside;
    bool afterFailure;
    V set;  // services set, in order
    std::string err;
  } cases[] = {
      {"primary device", "en7", "", false, {"USB LAN"}, ""},
      {"unknown primary: every service with a device", "en3", "", false, {"USB LAN", "Wi-Fi"}, ""},
      {"no primary", "", "", false, {"USB LAN", "Wi-Fi"}, ""},
      {"alongside: nothing", "en0", "utun9", false, {}, ""},
      {"alongside after failure: full takeover", "en0", "utun9", true, {"Wi-Fi"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(4242);
    Clear();
    primary_ = c.primary;
    alongside_ = c.alongside;
    Error e = c.afterFailure ? Sys().SetDNSAfterFailure("10.8.0.1") : Sys().SetDNS("10.8.0.1");
    // The err column is empty in each row, so the skipped takeover must also report success.
    EXPECT_EQ(e.Message(), c.err);
    V set;
    for (const auto& l : Calls()) {
      // 28 is the length of this prefix with its trailing blank; what remains is the service and
      // the address.
      if (l.rfind("networksetup -setdnsservers ", 0) == 0) set.push_back(l.substr(28));
    }
    V want;
    for (const auto& s : c.set) {
      // The transcript quotes an argument that contains a blank, so the expected text is "USB LAN"
      // in quotes, but plain Wi-Fi.
      want.push_back((s.find(' ') != std::string::npos ? "\"" + s + "\"" : s) + " 10.8.0.1");
    }
    EXPECT_EQ(set, want);
    if (c.set.empty()) {
      // The skip is decided before any tool runs; not even the service listing is expected.
      EXPECT_TRUE(Calls().empty());
      EXPECT_EQ(Logs(), (V{"tun: skipping catch-all DNS — utun9 is a corporate VPN (ZeroTier "
                           "default override also leaves Cisco DNS; YouTube still uses 0/1)"}));
    }
    // Gives back what this row took over, so that its saved servers do not carry into the next
    // row.
    Sys().RestoreDNSFor("utun1");
  }
}

TEST_F(SystemTest, NoUsableServiceAndListingFailure) {
  // Two ways to be unusable: the first service has no device, and the asterisk marks the second as
  // disabled. With neither left, the takeover stops after the listing and sets no catch-all entry.
  f_.On("networksetup -listnetworkserviceorder",
        "(1) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: )\n"
        "(2) *Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n");
  EXPECT_EQ(Sys().SetDNS("127.0.0.1").Message(), "no active network service found");
  EXPECT_EQ(Calls(), V{"networksetup -listnetworkserviceorder"});
  Restart(4242);
  DnsFakeRunner broken;
  // The tool fails without output, so the message carries the error text alone.
  broken.Fail("networksetup -listnetworkserviceorder", "", "exit status 4");
  deps_.runner = &broken;
  EXPECT_EQ(Sys().SetDNS("127.0.0.1").Message(), "listnetworkserviceorder: exit status 4");
}

TEST_F(SystemTest, SecondTakeoverKeepsTheFirstSavedSetting) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "1.1.1.1\n");
  f_.On("networksetup -getdnsservers Wi-Fi", "127.0.0.1\n");
  ASSERT_FALSE(Sys().SetDNS("127.0.0.1"));
  ASSERT_FALSE(Sys().SetDNS("10.8.0.1"));
  EXPECT_EQ(Sys().SavedDNS().at("Wi-Fi"), "1.1.1.1");
  EXPECT_EQ(Read(deps_.dnsStateFile.path), R"({"Wi-Fi":"1.1.1.1"})");
  int queries = 0;
  for (const auto& l : Calls()) queries += l == "networksetup -getdnsservers Wi-Fi";
  EXPECT_EQ(queries, 1);
}

TEST_F(SystemTest, OneFailingServiceAmongThree) {
  f_.On("networksetup -listnetworkserviceorder",
        "(1) A\n(Hardware Port: x, Device: en1)\n(2) B\n(Hardware Port: x, Device: en2)\n"
        "(3) C\n(Hardware Port: x, Device: en3)\n");
  // Without a primary device all three services are targets.
  primary_ = "";
  for (auto s : {"A", "B", "C"}) f_.On(std::string("networksetup -getdnsservers ") + s, "");
  // B's failure does not stop the loop: C is still set, and the error is returned at the end.
  f_.Fail("networksetup -setdnsservers B 10.8.0.1", "B is not a recognized network service.\n");
  Error e = Sys().SetDNS("10.8.0.1");
  EXPECT_EQ(e.Message(),
            "setdnsservers B: exit status 1: B is not a recognized network service.\n");
  EXPECT_EQ(Logs().front(), "tun: DNS set to 10.8.0.1 on: A, C");
  // B is recorded too, because its servers were read before the set command failed. The empty
  // strings mean a service that had no servers.
  EXPECT_EQ(Read(deps_.dnsStateFile.path), R"({"A":"","B":"","C":""})");
  // The last two calls are the cache commands, so the third from the end is the catch-all script:
  // it is installed despite B's failure.
  EXPECT_EQ(Calls()[Calls().size() - 3].rfind("scutil <<< ", 0), 0u);
}

// The session may pass the tunnel's DNS as "host:port" when no local forwarder runs; the
// services get the address alone. Texts that are no address are refused before anything runs.
TEST_F(SystemTest, AddressWithPortIsSetBare) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "");
  ASSERT_FALSE(Sys().SetDNS("10.8.0.1:53"));
  EXPECT_EQ(Calls()[2], "networksetup -setdnsservers Wi-Fi 10.8.0.1");
  // The searched text includes the line end right after the address, so a script that still
  // carried ":53" would not match.
  EXPECT_NE(Calls()[3].find("d.add ServerAddresses * 10.8.0.1\\n"), std::string::npos);
  Clear();
  EXPECT_EQ(Sys().SetDNS("10.8.0.1\nset X").Message(), "invalid DNS address \"10.8.0.1\\nset X\"");
  EXPECT_EQ(Sys().SetDNS("-empty").Message(), "invalid DNS address \"-empty\"");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SystemTest, RestoreForms) {
  // A saved answer restores in one of three ways: addresses become arguments, no servers becomes
  // the word empty, and an unknown setting gives no command at all. The last row exits with
  // success but its words are not addresses, so it counts as unknown too.
  struct Case {
    std::string name, answer;
    bool queryFails;
    std::string restore;  // the restore command, or "" for none
  } cases[] = {
      {"no servers", "There aren't any DNS Servers set on Wi-Fi.\n", false,
       "networksetup -setdnsservers Wi-Fi empty"},
      {"empty answer", "\n", false, "networksetup -setdnsservers Wi-Fi empty"},
      {"two servers on two lines", " 10.1.1.1\n2001:db8::1 \n", false,
       "networksetup -setdnsservers Wi-Fi 10.1.1.1 2001:db8::1"},
      {"query failed: left alone", "** Error: The parameters were not valid.\n", true, ""},
      {"error text on success: left alone",
       "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(4242);
    DnsFakeRunner f;
    f.AllowPrefix("networksetup -setdnsservers ");
    f.AllowPrefix("scutil");
    f.AllowPrefix("dscacheutil");
    f.AllowPrefix("killall");
    f.On("networksetup -listnetworkserviceorder", kServiceOrder);
    if (c.queryFails) {
      f.Fail("networksetup -getdnsservers Wi-Fi", c.answer);
    } else {
      f.On("networksetup -getdnsservers Wi-Fi", c.answer);
    }
    deps_.runner = &f;
    ASSERT_FALSE(Sys().SetDNS("127.0.0.1"));
    // Drops the takeover's own set command, so the networksetup lines collected below come from
    // the restore alone.
    f.ClearCalls();
    Sys().RestoreDNSFor("utun3");
    V restores;
    for (const auto& l : f.Calls()) {
      if (l.rfind("networksetup", 0) == 0) restores.push_back(l);
    }
    EXPECT_EQ(restores, c.restore.empty() ? V{} : V{c.restore});
    if (c.restore.empty()) {
      // A service left alone is named in the log, as the takeover's address stays set on it.
      EXPECT_EQ(Logs().back(), "tun: DNS of Wi-Fi was not known before the change — left as it is");
    }
    Clear();
  }
}

TEST_F(SystemTest, SavedSettingIsOnDiskBeforeTheServiceChanges) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "10.0.0.1\n");
  std::string seen;
  // The hook reads the state file while the set command runs. If the record were written
  // afterwards, a crash between the two steps would lose the user's servers.
  f_.OnRun([&](const platform::Command& c) {
    if (!c.args.empty() && c.args[0] == "-setdnsservers") seen = Read(deps_.dnsStateFile.path);
  });
  ASSERT_FALSE(Sys().SetDNS("127.0.0.1"));
  EXPECT_EQ(seen, R"({"Wi-Fi":"10.0.0.1"})");
}

TEST_F(SystemTest, SlowStepsAreLogged) {
  StdServices();
  f_.On("networksetup -getdnsservers Wi-Fi", "");
  // Only the listing moves the fake clock. Its 1.5 s must be reported twice: first for that step,
  // and at the end for the whole takeover that contains it.
  f_.OnRun([this](const platform::Command& c) {
    if (!c.args.empty() && c.args[0] == "-listnetworkserviceorder") {
      clock_.Advance(std::chrono::milliseconds(1500));
    }
  });
  ASSERT_FALSE(Sys().SetDNS("127.0.0.1"));
  auto logs = Logs();
  EXPECT_EQ(logs.front(), "tun: setup networksetup -listnetworkserviceorder took 1.5s");
  EXPECT_EQ(logs.back(), "tun: setup set DNS took 1.5s");
}

// Flushing is best effort: a failed first command must not keep the second from running, and
// flushDNSCache returns no error.
TEST_F(SystemTest, CacheCommandFailuresAreLoggedAndBothRun) {
  DnsFakeRunner f;
  f.Fail("dscacheutil -flushcache", "", "signal: killed");
  f.Fail("killall -HUP mDNSResponder", "No matching processes were found\n");
  deps_.runner = &f;
  Sys().flushDNSCache();
  EXPECT_EQ(f.Calls(), (V{"dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
  // These commands get one second instead of the 60 that exec defaults to, so a hanging cache tool
  // holds up a DNS change only briefly.
  for (const auto& c : f.Commands()) EXPECT_EQ(c.timeout, std::chrono::seconds(1));
  // The log names the error only; the output of killall is left out.
  EXPECT_EQ(Logs(),
            (V{"tun: DNS cache command dscacheutil -flushcache: signal: killed (continuing)",
               "tun: DNS cache command killall -HUP mDNSResponder: exit status 1 "
               "(continuing)"}));
}

TEST(ServiceOrder, Parse) {
  auto m = parseNetworkServiceOrder(kServiceOrder);
  // The parser keeps a service without a device, with an empty string as its value. Leaving such a
  // service out is up to the takeover.
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"Wi-Fi", "en0"}, {"USB LAN", "en7"}, {"Thunderbolt Bridge", ""}}));
  // A hardware line without a pending name, and noise lines, change nothing.
  EXPECT_EQ(parseNetworkServiceOrder("(Hardware Port: x, Device: en0)\n(1)\nx\n"),
            (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace nv::dns
