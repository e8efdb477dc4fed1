// Crash recovery: each step in order against the state an earlier client left, and state files
// with content nobody should have to trust.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "client/auth/account.h"
#include "client/dns/system_test_util.h"

namespace nv::dns {
namespace {

std::string RemoveLine(const std::string& key) { return "scutil <<< \"remove " + key + "\\n\""; }
const char* kListServices = R"(scutil <<< "list State:/Network/Service/norvane-interface-.*\n")";
const char* kListSplit = R"(scutil <<< "list State:/Network/Service/norvane-tunnel.*/DNS\n")";
const char* kCatchAll = "State:/Network/Service/norvane-tunnel/DNS";

class RecoverTest : public SystemTest {
 protected:
  void NoKeys() {
    f_.lists[R"(list State:/Network/Service/norvane-interface-.*
)"] = "";
    f_.lists["list State:/Network/Service/norvane-tunnel.*/DNS\n"] = "";
  }
  void Queries(const std::string& wifi, const std::string& usb) {
    f_.On("networksetup -getdnsservers \"Thunderbolt Bridge\"",
          "There aren't any DNS Servers set on Thunderbolt Bridge.\n");
    f_.On("networksetup -getdnsservers \"USB LAN\"", usb);
    f_.On("networksetup -getdnsservers Wi-Fi", wifi);
  }
  V Scrub(const std::string& extra = "") {
    V v = {"networksetup -listnetworkserviceorder",
           "networksetup -getdnsservers \"Thunderbolt Bridge\"",
           "networksetup -getdnsservers \"USB LAN\"", "networksetup -getdnsservers Wi-Fi"};
    if (!extra.empty()) v.push_back(extra);
    v.push_back(RemoveLine(kCatchAll));
    return v;
  }
};

TEST_F(RecoverTest, EveryStepInOrder) {
  StdServices();
  std::string dead = "State:/Network/Service/norvane-interface-200-utun4";
  std::string key3 = "State:/Network/Service/norvane-tunnel-utun3/DNS";
  f_.lists["list State:/Network/Service/norvane-interface-.*\n"] =
      "  subKey [0] = " + dead + "\n  subKey [1] = " + dead + "/DNS\n";
  f_.lists["list State:/Network/Service/norvane-tunnel.*/DNS\n"] =
      "  subKey [0] = " + key3 + "\n  subKey [1] = " + kCatchAll + "\n";
  Write(Resolver("a.example"), "nameserver 10.3.0.53\n");
  Write(deps_.splitStateFile.path, R"({"utun3":{"key":")" + key3 + R"(","files":[")" +
                                       Resolver("a.example") + R"("],"pid":300}})");
  Write(deps_.dnsStateFile.path,
        R"({"Wi-Fi":"There aren't any DNS Servers set on Wi-Fi.","USB LAN":"10.0.0.1\n10.0.0.2"})");
  Queries("127.0.0.1\n::1\n", "127.0.0.1\n8.8.8.8\n");
  Write(deps_.routeStateFile.path,
        R"({"pid":555,"pidStart":7700,"servers":["203.0.113.10"],"underlay":["198.51.100.7"],)"
        R"("origIface":"en0",)"
        R"("hasV6":true,"servers6":["2001:db8::10"],"bypass":["198.51.100.20","2001:db8::20"]})");
  f_.On("ps -p 555 -o comm=", "/usr/local/bin/nv-client\n");
  alive_ = {555};
  stopsOnTerm_ = {555};

  Sys().RecoverDNS();

  V want = {// 0. the earlier client that still runs is stopped before anything is touched
            "ps -p 555 -o comm=",
            // 1. tunnel services of processes that are gone
            kListServices, RemoveLine(dead + "/DNS"), RemoveLine(dead + "/IPv4"), RemoveLine(dead),
            // 2a. split DNS of other processes, then the stray keys
            RemoveLine(key3), kListSplit, RemoveLine(key3), RemoveLine(kCatchAll),
            "dscacheutil -flushcache", "killall -HUP mDNSResponder",
            // 2b. the DNS saved by the crashed run
            "networksetup -setdnsservers Wi-Fi empty",
            "networksetup -setdnsservers \"USB LAN\" 10.0.0.1 10.0.0.2", RemoveLine(kCatchAll),
            "dscacheutil -flushcache", "killall -HUP mDNSResponder"};
  for (const auto& s : Scrub("networksetup -setdnsservers Wi-Fi empty")) want.push_back(s);
  for (const auto& s :
       V{// the domain bypass's direct routes
         "route delete -host 198.51.100.20", "route delete -inet6 -host 2001:db8::20",
         "route delete -host 203.0.113.10", "route delete 203.0.113.10",
         "route delete -host 198.51.100.7", "route delete 198.51.100.7",
         "route delete -net 0.0.0.0/1 -ifscope en0", "route delete -net 128.0.0.0/1 -ifscope en0",
         "route delete -net 0.0.0.0/1", "route delete -net 128.0.0.0/1",
         "route delete -inet6 -host 2001:db8::10", "route delete -inet6 -net ::/1",
         "route delete -inet6 -net 8000::/1",
         // 5. no kill-switch state: what pf has loaded tells whether it is a leftover of ours
         "pfctl -s rules"}) {
    want.push_back(s);
  }
  EXPECT_EQ(Calls(), want);
  EXPECT_EQ(Logs(), (V{
                        "tun: previous session (pid 555) still running with routes installed — "
                        "stopping it",
                        "tun: previous session stopped",
                        "tun: cleared split DNS from previous session (1 tunnel(s))",
                        "tun: restoring DNS from previous crashed session (2 services)",
                        "tun: stale DNS restored",
                        "tun: clearing orphan DNS 127.0.0.1 on Wi-Fi",
                        "tun: removing direct routes the previous session left "
                        "(bypass=[198.51.100.20 2001:db8::20])",
                        "tun: cleaning stale routes from previous session (server=[203.0.113.10])",
                    }));
  EXPECT_EQ(signals_, (V{"555:15", "555:0", "200:0"}));
  for (const auto& f : {deps_.dnsStateFile.path, deps_.splitStateFile.path,
                        deps_.routeStateFile.path, Resolver("a.example")}) {
    EXPECT_FALSE(Exists(f)) << f;
  }
}

// A second TUN start while the first client runs: the first is stopped before its DNS is
// touched, and its own clean shut-down leaves nothing that reads as a crashed session.
TEST_F(RecoverTest, ARunningClientIsStoppedBeforeItsStateIsTouched) {
  StdServices();
  NoKeys();
  Queries("192.168.1.1\n", "10.0.0.1\n");
  Write(deps_.dnsStateFile.path, R"({"Wi-Fi":"192.168.1.1"})");
  Write(deps_.routeStateFile.path, R"({"pid":555,"pidStart":7700,"server":"203.0.113.10"})");
  f_.On("ps -p 555 -o comm=", "nv-client\n");
  alive_ = {555};
  stopsOnTerm_ = {555};
  auto kill = deps_.kill;
  deps_.kill = [this, kill](int pid, int sig) {
    int r = kill(pid, sig);
    if (pid == 555 && sig == SIGTERM) {  // its shut-down puts back what it changed
      std::filesystem::remove(deps_.dnsStateFile.path);
      std::filesystem::remove(deps_.routeStateFile.path);
    }
    return r;
  };
  Sys().RecoverDNS();
  EXPECT_EQ(Logs(), (V{"tun: previous session (pid 555) still running with routes installed — "
                       "stopping it",
                       "tun: previous session stopped"}));
  for (const auto& c : Calls()) EXPECT_EQ(c.find("-setdnsservers"), std::string::npos) << c;
}

// At the start of any run: a client that still runs keeps its state (a TUN start takes it over
// later, a mistaken second start must not); a killed one's is undone at once.
TEST_F(RecoverTest, AtStartOnlyWhenTheRecordingClientIsGone) {
  NoKeys();
  // No state file: nothing to repair, and a loopback resolver of the machine's own is left be.
  Queries("127.0.0.1\n", "");
  Sys().RecoverAfterCrash(false);
  EXPECT_TRUE(Calls().empty());

  Clear();
  Write(deps_.dnsStateFile.path, R"({"Wi-Fi":"192.168.1.1"})");
  Write(deps_.routeStateFile.path, R"({"pid":555,"pidStart":7700,"server":"203.0.113.10"})");
  f_.On("ps -p 555 -o comm=", "nv-client\n");
  alive_ = {555};
  Sys().RecoverAfterCrash(false);
  EXPECT_EQ(Calls(), (V{"ps -p 555 -o comm="}));
  EXPECT_TRUE(Exists(deps_.dnsStateFile.path));
  EXPECT_TRUE(signals_.empty());

  Clear();
  Write(deps_.routeStateFile.path, R"({"pid":556,"server":"203.0.113.10"})");
  f_.Fail("ps -p 556 -o comm=", "", "exit status 1");
  Sys().RecoverAfterCrash(false);
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "networksetup -setdnsservers Wi-Fi 192.168.1.1"),
            calls.end());
  EXPECT_FALSE(Exists(deps_.dnsStateFile.path));
  EXPECT_FALSE(Exists(deps_.routeStateFile.path));
}

TEST_F(RecoverTest, NothingLeftBehind) {
  StdServices();
  NoKeys();
  Queries("192.168.1.1\n", "");
  Sys().RecoverDNS();
  V want = {kListServices, kListSplit};
  for (const auto& s : Scrub()) want.push_back(s);
  want.push_back("pfctl -s rules");
  EXPECT_EQ(Calls(), want);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RecoverTest, EarlierSessionThatIsNotTheClientOrIgnoresTerm) {
  NoKeys();
  f_.Fail("networksetup -listnetworkserviceorder", "", "exit status 4");
  struct Case {
    std::string name, comm;
    bool stops;
    V signals, logs;
  } cases[] = {
      {"another program", "/usr/sbin/sshd\n", false, {}, {}},
      {"client ignoring SIGTERM",
       "nv-client\n",
       false,
       {},
       {"tun: previous session (pid 555) still running with routes installed — stopping it",
        "tun: previous session (pid 555) did not exit — cleaning up its routes anyway"}},
  };
  for (const auto& c : cases) f_.On("ps -p 555 -o comm=", c.comm);  // answered in this order
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    slept_ = {};
    Write(deps_.routeStateFile.path, R"({"pid":555,"pidStart":7700,"server":"203.0.113.10",)"
                                     R"("hasV6":false,)"
                                     R"("servers6":["2001:db8::10"]})");
    alive_ = {555};
    Restart(4242);
    Sys().RecoverDNS();
    auto logs = Logs();
    logs.pop_back();  // the route line
    EXPECT_EQ(logs, c.logs);
    V routes;
    for (const auto& l : Calls()) {
      if (l.rfind("route ", 0) == 0) routes.push_back(l);
    }
    EXPECT_EQ(routes, (V{"route delete -host 203.0.113.10", "route delete 203.0.113.10",
                         "route delete -net 0.0.0.0/1", "route delete -net 128.0.0.0/1"}));
    if (c.comm == "nv-client\n") {
      EXPECT_EQ(signals_.size(), 31u);
      EXPECT_EQ(slept_, std::chrono::seconds(3));
    } else {
      EXPECT_TRUE(signals_.empty());
    }
  }
}

// The id alone is not the session: only the process that started when the record says is
// stopped. A record of an earlier version (no start time) stops nothing and says so; the routes
// are cleaned up in every case.
TEST_F(RecoverTest, OnlyTheRecordedSessionIsStopped) {
  NoKeys();
  f_.Fail("networksetup -listnetworkserviceorder", "", "exit status 4");
  f_.On("ps -p 555 -o comm=", "nv-client\n");
  struct Case {
    std::string name, pidStart;
    uint64_t running;  // start time of the nv-client now at 555
    V signals;
    std::string log;
  } cases[] = {
      {"the recorded session", R"(,"pidStart":7700)", 7700, {"555:15", "555:0"},
       "tun: previous session (pid 555) still running with routes installed — stopping it"},
      {"another process with its id", R"(,"pidStart":7700)", 9100, {},
       "tun: previous session (pid 555) has ended; the nv-client now at that id is another "
       "process — left running"},
      {"an earlier version's record", "", 7700, {},
       "tun: previous session (pid 555): its record has no start time (an earlier version's), "
       "so the nv-client at that id may be another process — not stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Write(deps_.routeStateFile.path,
          R"({"pid":555)" + c.pidStart + R"(,"servers":["203.0.113.10"]})");
    alive_ = {555};
    stopsOnTerm_ = {555};
    starts_ = {{555, c.running}};
    Restart(4242);
    Sys().RecoverDNS();
    EXPECT_EQ(signals_, c.signals);
    auto logs = Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), c.log);
    EXPECT_EQ(logs.back(),
              "tun: cleaning stale routes from previous session (server=[203.0.113.10])");
    EXPECT_FALSE(Exists(deps_.routeStateFile.path));
  }

  // Another account's session that still runs is not this start's to stop: nothing of it is
  // touched, and the start ends saying why. The asking account's own is stopped as before.
  const uint64_t me = auth::AskingAccount();
  for (uint64_t account : {me + 1, me}) {
    SCOPED_TRACE(account);
    Clear();
    Write(deps_.routeStateFile.path, R"({"pid":555,"pidStart":7700,"account":)" +
                                         std::to_string(account) +
                                         R"(,"servers":["203.0.113.10"]})");
    alive_ = {555};
    stopsOnTerm_ = {555};
    starts_ = {{555, 7700}};
    Restart(4242);
    Error e = Sys().RecoverDNS();
    if (account == me) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(signals_, (V{"555:15", "555:0"}));
      EXPECT_FALSE(Exists(deps_.routeStateFile.path));
    } else {
      EXPECT_EQ(e.Message(),
                "another account's tunnel (pid 555) runs on this machine: it is that account's "
                "to stop, and one full tunnel at a time can run");
      EXPECT_TRUE(signals_.empty());
      EXPECT_TRUE(Exists(deps_.routeStateFile.path));
      EXPECT_TRUE(Logs().empty());
    }
  }

  // At the start of any run, a client that may be the recording one keeps its state; one that
  // is another process does not stand for it.
  for (uint64_t running : {uint64_t{9100}, uint64_t{0}}) {
    Clear();
    Write(deps_.routeStateFile.path,
          running ? R"({"pid":555,"pidStart":7700,"server":"203.0.113.10"})"
                  : R"({"pid":555,"server":"203.0.113.10"})");
    alive_ = {555};
    starts_ = {{555, running ? running : 7700}};
    Restart(4242);
    Sys().RecoverAfterCrash(false);
    EXPECT_EQ(Exists(deps_.routeStateFile.path), running == 0) << running;
    EXPECT_TRUE(signals_.empty());
  }
}

TEST_F(RecoverTest, StateFilesWithUntrustworthyContent) {
  NoKeys();
  f_.Fail("networksetup -listnetworkserviceorder", "", "exit status 4");
  std::filesystem::create_directories(dir_ / "target");
  std::string target = (dir_ / "target" / "x.json").string();
  struct Case {
    std::string name;
    std::string* file;
    std::string content;  // "@link" makes the path a link to a valid file
    V log;                // the lines of this case
    bool removed;         // the state file is gone afterwards
  } cases[] = {
      {"dns: truncated",
       &deps_.dnsStateFile.path,
       R"({"Wi-Fi":"1.1)",
       {"tun: " + deps_.dnsStateFile.path + ": not a JSON object (removed)"},
       true},
      {"dns: array",
       &deps_.dnsStateFile.path,
       R"(["Wi-Fi"])",
       {"tun: " + deps_.dnsStateFile.path + ": not a JSON object (removed)"},
       true},
      {"dns: wrong types",
       &deps_.dnsStateFile.path,
       R"({"Wi-Fi":5,"LAN":null})",
       {"tun: restoring DNS from previous crashed session (2 services)",
        "tun: DNS of Wi-Fi was not known before the change — left as it is",
        "tun: DNS of LAN was not known before the change — left as it is",
        "tun: stale DNS restored"},
       true},
      {"dns: link", &deps_.dnsStateFile.path, "@link", {}, false},
      {"split: truncated",
       &deps_.splitStateFile.path,
       R"({"utun3":{"key")",
       {"tun: " + deps_.splitStateFile.path + ": not JSON (ignored)"},
       false},
      {"split: wrong types",
       &deps_.splitStateFile.path,
       R"({"utun3":{"key":7,"files":"x","pid":"1"},"utun4":[1]})",
       {"tun: " + deps_.splitStateFile.path + ": entry utun4 is not an object (ignored)",
        "tun: cleared split DNS from previous session (1 tunnel(s))"},
       true},
      {"split: paths outside the resolver folder",
       &deps_.splitStateFile.path,
       R"(["/etc/passwd",")" + target + R"("])",
       {"tun: cleared split DNS from previous session (1 tunnel(s))"},
       true},
      {"split: link", &deps_.splitStateFile.path, "@link", {}, false},
      {"route: truncated",
       &deps_.routeStateFile.path,
       R"({"pid":)",
       {"tun: " + deps_.routeStateFile.path + ": not a JSON object (left in place)"},
       false},
      {"route: wrong types",
       &deps_.routeStateFile.path,
       R"({"pid":"555","servers":[1,"-fake"],"server":7,"underlay":{},"hasV6":"yes",)"
       R"("bypass":["-fake",3,"a b"]})",
       {"tun: cleaning stale routes from previous session (server=[-fake])"},
       true},
      {"route: link", &deps_.routeStateFile.path, "@link", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Restart(4242);
    Write(target, R"({"pid":1,"server":"203.0.113.10"})");
    std::filesystem::remove(*c.file);
    if (c.content == "@link") {
      std::filesystem::create_symlink(target, *c.file);
    } else {
      Write(*c.file, c.content);
    }
    Sys().RecoverDNS();
    EXPECT_EQ(Logs(), c.log);
    EXPECT_EQ(Exists(*c.file), !c.removed);
    EXPECT_TRUE(Exists(target));
    for (const auto& l : Calls()) {
      EXPECT_EQ(l.find("-fake"), std::string::npos) << l;
      EXPECT_EQ(l.find("ps "), std::string::npos) << l;
    }
    std::filesystem::remove(*c.file);
  }
}

// The rules of a kill switch that an earlier run left in force (it ended on an error, or was
// killed) are released at the next start, also when no state file names them (it could not be
// written, or /tmp was emptied) but the loaded rules are of this client's shape; a link at the
// path is not ours and releases nothing. A start that loads its own kill switch keeps them for
// its rules to replace in one step.
TEST_F(RecoverTest, KillSwitchLeftInForceIsReleased) {
  NoKeys();
  f_.Fail("networksetup -listnetworkserviceorder", "", "exit status 4");
  f_.On("pfctl -f /etc/pf.conf");
  const std::string ours =
      "set skip on lo\npass quick on utun7\npass quick to 203.0.113.10\nblock drop all\n";
  struct Case {
    std::string name, content, loaded;
    bool keep;
    V pf, logs;
  } cases[] = {
      {"state of a run", R"({"tun":"utun7","pid":555})", ours, false, {"pfctl -f /etc/pf.conf"},
       {"tun: kill switch left on by the previous session (pid 555) — releasing it"}},
      {"unreadable state", "{", ours, false, {"pfctl -f /etc/pf.conf"},
       {"tun: kill switch left on by the previous session (pid 0) — releasing it"}},
      {"no state, rules of ours", "", ours, false, {"pfctl -s rules", "pfctl -f /etc/pf.conf"},
       {"tun: kill switch left on by the previous session (pid 0) — releasing it"}},
      {"no state, someone else's rules", "", "pass out all\nblock drop in all\n", false,
       {"pfctl -s rules"}, {}},
      {"no state, nothing loaded", "", "", false, {"pfctl -s rules"}, {}},
      {"state, kept for this run's rules", R"({"tun":"utun7","pid":555})", ours, true, {},
       {"tun: kill switch left on by the previous session (pid 555) — kept until this "
        "session's rules replace it"}},
      {"no state, kept for this run's rules", "", ours, true, {"pfctl -s rules"},
       {"tun: kill switch left on by the previous session (pid 0) — kept until this session's "
        "rules replace it"}},
      {"link", "@link", "", false, {"pfctl -s rules"}, {}},
  };
  // Replies are taken in order, one for each case that asks what is loaded.
  for (const auto& c : cases) {
    if (!c.pf.empty() && c.pf[0] == "pfctl -s rules") f_.On("pfctl -s rules", c.loaded);
  }
  std::string target = (dir_ / "elsewhere.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Restart(4242);
    Write(target, R"({"tun":"utun7","pid":555})");
    std::filesystem::remove(deps_.killSwitchStateFile.path);
    if (c.content == "@link") {
      std::filesystem::create_symlink(target, deps_.killSwitchStateFile.path);
    } else if (!c.content.empty()) {
      Write(deps_.killSwitchStateFile.path, c.content);
    }
    Sys().RecoverDNS(c.keep);
    V pf;
    for (const auto& l : Calls()) {
      if (l.rfind("pfctl ", 0) == 0) pf.push_back(l);
    }
    EXPECT_EQ(pf, c.pf);
    EXPECT_EQ(Logs(), c.logs);
    EXPECT_EQ(Exists(deps_.killSwitchStateFile.path),
              c.content == "@link" || (c.keep && !c.content.empty()));
    EXPECT_TRUE(Exists(target));
  }
}

TEST_F(RecoverTest, RouteStateOfAnotherUserIsLeftAlone) {
  NoKeys();
  f_.Fail("networksetup -listnetworkserviceorder", "", "exit status 4");
  Write(deps_.routeStateFile.path, R"({"pid":555,"server":"203.0.113.10"})");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_EQ(::chown(deps_.routeStateFile.path.c_str(), 65534, 65534), 0);
  Sys().RecoverDNS();
  for (const auto& l : Calls()) EXPECT_NE(l.rfind("route ", 0), 0u) << l;
  EXPECT_TRUE(Exists(deps_.routeStateFile.path));
}

}  // namespace
}  // namespace nv::dns
