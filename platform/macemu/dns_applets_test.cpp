// networksetup, scutil, dscacheutil and killall against canned interfaces, a private state
// folder and a private resolv.conf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/fake_runner.h"
#include "platform/macemu/applets.h"

namespace nv::macemu {
namespace {

using platform::FakeRunner;

// Four canned links: lo carries LOOPBACK, utun50 is POINTOPOINT, and only wlan0 and eth1 have
// BROADCAST. The tests expect just these two to become services. wlan0 alone has an address, so it
// plays the connected interface, and eth1 the second one with no configuration.
const char* kLinks = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,"addr_info":[]},
 {"ifindex":3,"ifname":"wlan0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,
  "addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24}]},
 {"ifindex":4,"ifname":"eth1","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,
  "addr_info":[]},
 {"ifindex":9,"ifname":"utun50","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],
  "mtu":1500,"addr_info":[]}])";
const char* kRoutes4 =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"wlan0","protocol":"dhcp","flags":[]}])";
// The comment, search and options lines have to survive a rewrite while the nameserver line goes,
// and a restore has to give back exactly these bytes.
const char* kResolv = "# from DHCP\nsearch lan\nnameserver 192.168.1.1\noptions edns0\n";

// Calls the applets in-process. Each call builds a new Env, so what one call leaves for the next
// lives in dir_/state, in the private resolv.conf or in the shared runner, much as it would
// between separate command runs.
class DnsApplets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id together with the test name keeps tests that run at the same time out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("macemu-dns-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a folder under a reused process id; its state files would
    // otherwise be read as settings of this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    resolv_ = (dir_ / "resolv.conf").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before an applet reads it.
    std::ofstream(resolv_) << kResolv;
    ::setenv("NV_MACEMU_RESOLV_CONF", resolv_.c_str(), 1);
    // No desktop unless a test makes one: its settings live in this folder.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // These would otherwise leak in from the developer's own session, and the proxy test depends
    // on no desktop being found.
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"})
      ::unsetenv(v);
    // The keys are the full command lines that ListLinks and ListRoutes put together, so a change
    // to the argument order there has to be repeated here.
    f_.On("ip -j addr show", kLinks);
    f_.On("ip -j -4 route show table all", kRoutes4);
  }
  void TearDown() override {
    ::unsetenv("NV_MACEMU_RESOLV_CONF");
    std::filesystem::remove_all(dir_);
  }
  struct Out {
    int rc;
    std::string out, err;
  };
  // Runs one applet and returns its exit code with both output streams. The lambda takes the place
  // of the probe that asks whether a DNS server answers: it only looks the address up in
  // answering_, so no query leaves the machine. `in` is what the applet finds on standard input.
  Out Do(int (*applet)(const Args&, Env&, AppletIO&), Args args, std::string in = "") {
    Env env{f_, (dir_ / "state").string(), [this](const std::string& ip) {
              return answering_.count(ip) > 0;
            }};
    AppletIO io;
    io.in = std::move(in);
    int rc = applet(args, env, io);
    return {rc, io.out, io.err};
  }
  Out NS(Args a) { return Do(NetworksetupApplet, std::move(a)); }
  // With no arguments scutil takes its commands from standard input, one per line.
  Out Sc(std::string script) { return Do(ScutilApplet, {}, std::move(script)); }
  std::string Resolv() {
    std::ifstream f(resolv_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  FakeRunner f_;
  // Empty unless a test fills it, so by default every server counts as silent.
  std::set<std::string> answering_;  // DNS servers that answer
  std::filesystem::path dir_;
  std::string resolv_;
};

// lo and utun50 must not appear. The second service of the same kind gets a number, so wlan0
// becomes "Ethernet" and eth1 "Ethernet 2"; the other tests rely on these two names.
TEST_F(DnsApplets, ServiceOrderListsInterfacesWithALinkLayer) {
  auto o = NS({"-listnetworkserviceorder"});
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out,
            "An asterisk (*) denotes that a network service is disabled.\n"
            "(1) Ethernet\n(Hardware Port: Ethernet, Device: wlan0)\n\n"
            "(2) Ethernet 2\n(Hardware Port: Ethernet, Device: eth1)\n\n");
  EXPECT_EQ(NS({"-listallnetworkservices"}).out,
            "An asterisk (*) denotes that a network service is disabled.\nEthernet\nEthernet 2\n");
}

TEST_F(DnsApplets, DNSOfThePrimaryServiceIsTheResolverConfiguration) {
  // The DHCP server already in resolv.conf is not reported, because only DNS set through
  // networksetup counts as set.
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet"}).out,
            "There aren't any DNS Servers set on Ethernet.\n");
  auto o = NS({"-setdnsservers", "Ethernet", "127.0.0.1", "::1"});
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet"}).out, "127.0.0.1\n::1\n");
  std::string conf = Resolv();
  // The new servers come first, in the order given, followed by the original lines without their
  // nameserver entry. Searching instead of comparing leaves room for text ahead of this block.
  EXPECT_NE(conf.find("nameserver 127.0.0.1\nnameserver ::1\n# from DHCP\nsearch lan\noptions "
                      "edns0\n"),
            std::string::npos)
      << conf;
  // The old server has to be gone altogether; if it stayed in the list, the resolver could still
  // turn to it.
  EXPECT_EQ(conf.find("192.168.1.1"), std::string::npos);

  // A second change keeps the first copy; "empty" puts it back byte for byte.
  NS({"-setdnsservers", "Ethernet", "10.8.0.1"});
  // The "#" straight after the new server shows that ::1 from the first change does not follow it,
  // so the rewrite did not pile up servers.
  EXPECT_NE(Resolv().find("nameserver 10.8.0.1\n#"), std::string::npos);
  EXPECT_EQ(NS({"-setdnsservers", "Ethernet", "empty"}).rc, 0);
  EXPECT_EQ(Resolv(), kResolv);
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet"}).out,
            "There aren't any DNS Servers set on Ethernet.\n");

  // Another service's DNS is only recorded.
  NS({"-setdnsservers", "Ethernet 2", "10.9.0.1"});
  // "Ethernet 2" is eth1, which has no default route, so the file stays as it was even though the
  // getter returns the recorded address.
  EXPECT_EQ(Resolv(), kResolv);
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet 2"}).out, "10.9.0.1\n");
}

// A restart empties the state folder (under /run) but not resolv.conf: the rewritten file
// still points at a forwarder that no longer runs, with no saved copy to put back. Its DNS
// still reads as set, as on a Mac; "empty" points it at a resolver of the network (never at
// the dead one) and says which.
TEST_F(DnsApplets, ResolverLeftFromBeforeARestartIsRepaired) {
  NS({"-setdnsservers", "Ethernet", "127.0.0.1"});
  // Removing the folder plays the restart: the saved copy is lost, while resolv.conf keeps its
  // rewritten text.
  std::filesystem::remove_all(dir_ / "state");
  // Kept so that the second half of the test can put the same leftover file back after the first
  // "empty" has repaired it.
  std::string left = Resolv();
  ASSERT_NE(left.find("nameserver 127.0.0.1\n"), std::string::npos) << left;
  std::string network = (dir_ / "network-resolv.conf").string();
  std::ofstream(network) << "nameserver 127.0.0.1\nnameserver 192.0.2.53\n";
  ::setenv("NV_MACEMU_NETWORK_RESOLV", network.c_str(), 1);

  // No record exists any more, so this answer has to come from the rewritten resolv.conf itself.
  // The next check makes sure that only the primary service is credited with it.
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet"}).out, "127.0.0.1\n");
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet 2"}).out,
            "There aren't any DNS Servers set on Ethernet 2.\n");
  auto o = NS({"-setdnsservers", "Ethernet", "empty"});
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out,
            "Ethernet: DNS 127.0.0.1 was left from before a restart (its saved setting is gone); "
            "now 192.0.2.53, which does not answer yet\n");
  // An exact comparison: the repaired file holds one nameserver and the kept lines, with nothing
  // before them that would mark it as rewritten. That is why the getter reports no DNS afterwards.
  EXPECT_EQ(Resolv(), "nameserver 192.0.2.53\n# from DHCP\nsearch lan\noptions edns0\n");
  EXPECT_EQ(NS({"-getdnsservers", "Ethernet"}).out,
            "There aren't any DNS Servers set on Ethernet.\n");
  // The first that answers wins; the uplink's gateway comes last.
  std::ofstream(resolv_) << left;
  answering_ = {"192.168.1.1"};
  EXPECT_NE(NS({"-setdnsservers", "Ethernet", "empty"}).out.find("now 192.168.1.1, which answers"),
            std::string::npos);
  EXPECT_EQ(Resolv(), "nameserver 192.168.1.1\n# from DHCP\nsearch lan\noptions edns0\n");
  ::unsetenv("NV_MACEMU_NETWORK_RESOLV");
}

// Without a desktop proxy setting the service keeps the setting, and the status and the error
// say it is not in use.
TEST_F(DnsApplets, SocksProxyOfAService) {
  auto set = NS({"-setsocksfirewallproxy", "Ethernet 2", "127.0.0.1", "1080"});
  // Exit code 1 although the setting is stored: the failure is about the desktop, and the getter
  // below still reports the proxy as enabled.
  EXPECT_EQ(set.rc, 1);
  EXPECT_EQ(set.err,
            "networksetup: this desktop has no proxy setting (GNOME or KDE); the SOCKS proxy "
            "127.0.0.1:1080 is only recorded for Ethernet 2: set it by hand in each application\n");
  const std::string on =
      "Enabled: Yes\nServer: 127.0.0.1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n";
  EXPECT_EQ(NS({"-getsocksfirewallproxy", "Ethernet 2"}).out, on);
  // Switching off succeeds because there is nothing to apply on the desktop, whereas switching on
  // again fails with 1 as the first call did, yet is recorded too.
  EXPECT_EQ(NS({"-setsocksfirewallproxystate", "Ethernet 2", "off"}).rc, 0);
  // Off changes only the switch; host and port stay.
  EXPECT_EQ(NS({"-getsocksfirewallproxy", "Ethernet 2"}).out,
            "Enabled: No\nServer: 127.0.0.1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(NS({"-setsocksfirewallproxystate", "Ethernet 2", "on"}).rc, 1);
  EXPECT_EQ(NS({"-getsocksfirewallproxy", "Ethernet 2"}).out, on);
  // A service that was never given a proxy reads as disabled with port 0, and the setting of
  // "Ethernet 2" does not spill over to it.
  EXPECT_EQ(NS({"-getsocksfirewallproxy", "Ethernet"}).out,
            "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
  // Malformed input gives 4, apart from the 1 for a setting that is stored but not in use. The
  // four cases are a port above 65535, a state other than on or off, an unknown service, and a
  // host with a stray quote.
  EXPECT_EQ(NS({"-setsocksfirewallproxy", "Ethernet", "127.0.0.1", "99999"}).rc, 4);
  EXPECT_EQ(NS({"-setsocksfirewallproxystate", "Ethernet", "maybe"}).rc, 4);
  EXPECT_EQ(NS({"-setsocksfirewallproxystate", "Wi-Fi", "on"}).rc, 4);
  EXPECT_EQ(NS({"-setsocksfirewallproxy", "Ethernet", "127.0.0.1'", "1080"}).rc, 4);
}

// Refusals exit with 4 and print their message on standard output, not on the error stream, so the
// cases compare `out`.
TEST_F(DnsApplets, NetworksetupRefusals) {
  struct {
    Args args;
    std::string out;
  } cases[] = {
      {{"-getdnsservers", "Wi-Fi"},
       "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n"},
      {{"-setdnsservers", "Ethernet", "10.0.0.300"},
       "10.0.0.300 is not a valid IP address.\n** Error: The parameters were not valid.\n"},
      {{"-setdnsservers", "Ethernet"}, "** Error: The parameters were not valid.\n"},
      {{"-bogus"},
       "-bogus is not a recognized command.\n** Error: The parameters were not valid.\n"},
  };
  for (const auto& c : cases) {
    auto o = NS(c.args);
    EXPECT_EQ(o.rc, 4);
    EXPECT_EQ(o.out, c.out);
  }
  // The second case names the primary service, so a check made only after writing would show up
  // here as a changed file.
  EXPECT_EQ(Resolv(), kResolv);
}

// The three samples are cut-off JSON, valid JSON whose top level is not an object, and the right
// outline with members of the wrong type. None of them may make an applet fail.
TEST_F(DnsApplets, BrokenStateFileCountsAsEmpty) {
  std::filesystem::create_directories(dir_ / "state");
  for (const char* junk :
       {"{\"services\":", "[1,2]", "{\"services\":[{\"name\":5,\"dns\":\"x\"},3]}"}) {
    // Both state files get the same junk, since networksetup and scutil are both run below.
    // Opening the stream truncates, so no text of the previous sample remains.
    std::ofstream(dir_ / "state" / "netsvc.json") << junk;
    std::ofstream(dir_ / "state" / "dynstore.json") << junk;
    auto o = NS({"-listnetworkserviceorder"});
    EXPECT_EQ(o.rc, 0) << junk;
    EXPECT_NE(o.out.find("Device: wlan0"), std::string::npos) << junk;
    EXPECT_EQ(NS({"-getdnsservers", "Ethernet"}).rc, 0) << junk;
    EXPECT_EQ(Sc("list\n").rc, 0);
  }
}

TEST_F(DnsApplets, ScutilScriptsOnTheDynamicStore) {
  // d.init starts an empty dictionary, d.add fills it and set stores it under a key, so one script
  // can store several entries. A "*" after the name makes the value an array, as the show output
  // below confirms; PrimaryRank is added without it.
  auto o =
      Sc("d.init\nd.add ServerAddresses * 10.7.0.53\nd.add SupplementalMatchDomains * corp lab\n"
         "set State:/Network/Service/norvane-tunnel-utun7/DNS\n"
         "d.init\nd.add ServerAddresses * 127.0.0.1\nd.add SupplementalMatchDomains * \"\"\n"
         "set State:/Network/Service/norvane-tunnel/DNS\n"
         "d.init\nd.add PrimaryRank Last\nset State:/Network/Service/norvane-interface-7-utun1\n");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out + o.err, "");  // the client treats any output as a complaint
  // The argument is a pattern, not a plain key: ".*" matches "-utun7" and also nothing at all, so
  // both tunnel entries are listed.
  EXPECT_EQ(Sc("list State:/Network/Service/norvane-tunnel.*/DNS\n").out,
            "  subKey [0] = State:/Network/Service/norvane-tunnel-utun7/DNS\n"
            "  subKey [1] = State:/Network/Service/norvane-tunnel/DNS\n");
  EXPECT_EQ(Sc("show State:/Network/Service/norvane-tunnel-utun7/DNS\n").out,
            "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 10.7.0.53\n  }\n"
            "  SupplementalMatchDomains : <array> {\n    0 : corp\n    1 : lab\n  }\n}\n");
  EXPECT_EQ(Sc("show State:/Network/Service/norvane-tunnel/DNS\n").out,
            "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 127.0.0.1\n  }\n"
            "  SupplementalMatchDomains : <array> {\n    0 : \n  }\n}\n");
  // Removing a key that does not exist is as silent as removing one that does, so a cleanup script
  // may run twice.
  EXPECT_EQ(Sc("remove State:/Network/Service/norvane-tunnel/DNS\n"
               "remove State:/Network/Service/never-there\n")
                .out,
            "");
  EXPECT_EQ(Sc("list State:/Network/Service/norvane-interface-.*\n").out,
            "  subKey [0] = State:/Network/Service/norvane-interface-7-utun1\n");
  // A pattern without matches, a missing key and an unknown command each print their own line, and
  // the script carries on after each of them.
  EXPECT_EQ(Sc("list Nothing.*\nshow Nothing\nbogus\n").out,
            "  no keys.\n  No such key\nUnrecognized command: bogus\n");
}

// A tunnel's split entry goes to systemd-resolved on its interface (routing-only domains, as one
// argument word each) and leaves with the entry; where resolved does not answer, one line says so.
TEST_F(DnsApplets, SplitEntriesGoToSystemdResolved) {
  // Accepts every resolvectl command by its prefix, so that the test can inspect what was run
  // instead of listing it beforehand.
  f_.AllowPrefix("resolvectl ");
  // Mixes usable and unusable values: not-an-ip is no address, and -x and a_b are no domain names.
  // Corp.Example. has capitals and a final dot, and ~lab already carries the routing mark.
  const std::string set =
      "d.init\nd.add ServerAddresses * 10.7.0.53 not-an-ip\n"
      "d.add SupplementalMatchDomains * Corp.Example. ~lab -x a_b\n"
      "set State:/Network/Service/norvane-tunnel-utun50/DNS\n";
  // The dictionary stays loaded after a set, so the two further set lines store the same content
  // under other keys.
  auto o = Sc(set + "set State:/Network/Service/norvane-tunnel-utun7/DNS\n"  // no such device
                    "set State:/Network/Service/norvane-tunnel/DNS\n");     // not a tunnel's
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out + o.err, "");
  // Returns the resolvectl calls made since the last look. It skips the ip queries and clears the
  // log, so each check sees only its own step.
  auto resolvectl = [this] {
    std::vector<std::string> out;
    for (const auto& c : f_.Calls()) {
      if (c.rfind("resolvectl ", 0) == 0) out.push_back(c);
    }
    f_.ClearCalls();
    return out;
  };
  // Corp.Example. arrives in lower case without its final dot, ~lab is not marked twice, and the
  // unusable values are dropped. Nothing is run for utun7 or for the key without an interface.
  EXPECT_EQ(resolvectl(), (std::vector<std::string>{"resolvectl dns utun50 10.7.0.53",
                                                    "resolvectl domain utun50 ~corp.example ~lab",
                                                    "resolvectl default-route utun50 false"}));
  Sc("remove State:/Network/Service/norvane-tunnel-utun50/DNS\n"
     "remove State:/Network/Service/norvane-tunnel-utun7/DNS\n");
  // A single revert: the utun7 entry was never handed over, so removing it runs nothing.
  EXPECT_EQ(resolvectl(), std::vector<std::string>{"resolvectl revert utun50"});

  f_.Fail("resolvectl dns utun50 10.7.0.53",
          "Failed to set DNS configuration: The name org.freedesktop.resolve1 was not provided "
          "by any .service files\n");
  o = Sc(set);
  EXPECT_EQ(o.rc, 0);  // the entry is stored all the same
  // The message names the domains without their "~" and carries the tool's reason without its line
  // break, so it stays on one line.
  EXPECT_EQ(o.err,
            "split DNS for corp.example lab not handed to systemd-resolved (Failed to set DNS "
            "configuration: The name org.freedesktop.resolve1 was not provided by any .service "
            "files): names under them do not resolve through the system resolver\n");
  // After the first command fails, the domain and default-route commands are not tried.
  EXPECT_EQ(resolvectl(), std::vector<std::string>{"resolvectl dns utun50 10.7.0.53"});
}

TEST_F(DnsApplets, OtherScutilFormsAndTheCacheTools) {
  auto nc = Do(ScutilApplet, {"--nc", "list"});
  EXPECT_EQ(nc.rc, 0);
  EXPECT_EQ(nc.out, "Available network connection services in the current set (*=enabled):\n");
  EXPECT_EQ(Do(ScutilApplet, {"--nc", "show", "ABC"}).rc, 1);
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even if
  // gethostname has to cut it at 255 bytes.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(Do(ScutilApplet, {"--get", "ComputerName"}).out, std::string(host) + "\n");
  EXPECT_EQ(Do(DscacheutilApplet, {"-flushcache"}).rc, 0);
  EXPECT_EQ(Do(DscacheutilApplet, {"-q"}).rc, 64);
  // Sending HUP to mDNSResponder is the usual macOS way to flush the DNS cache, so it must succeed
  // here, while another process name is answered as if nothing matched.
  EXPECT_EQ(Do(KillallApplet, {"-HUP", "mDNSResponder"}).rc, 0);
  auto k = Do(KillallApplet, {"-9", "sshd"});
  EXPECT_EQ(k.rc, 1);
  EXPECT_EQ(k.err, "No matching processes belonging to you were found\n");
}

}  // namespace
}  // namespace nv::macemu
