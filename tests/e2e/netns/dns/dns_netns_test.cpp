// DNS in TUN mode on a real kernel, inside a named network namespace that this test makes and
// removes. The namespace's resolv.conf is /etc/netns/<name>/resolv.conf, which `ip netns exec`
// mounts over /etc/resolv.conf: the emulated networksetup runs that way (through a wrapper
// given to the runner as nv-macemu), and so does getent, the resolver's client. The host's own
// /etc/resolv.conf is never written; the test checks that.
//
// Layout: uplink upl0 10.99.0.2/24 with the default route via 10.99.0.1 (the peer upl1 is the
// far side); dnsmasq servers on 127.0.1.1 and 127.0.1.2 stand for the DNS servers behind the
// tunnel; the forwarder listens on 127.0.0.1:53.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/dns/forwarder.h"
#include "client/dns/system.h"
#include "common/log.h"
#include "platform/runner.h"

// Drives Forwarder and System against a real kernel and judges them by what outside tools and
// files show: dig, getent, scutil, the routing table. SetUp moves the test thread into a fresh
// network namespace, so the sockets, threads and children that a test makes later live there. Only
// the network side changes: the thread still sees the machine's own /etc/resolv.conf, so tests
// read the namespace's copy under etc_ and run whatever must see it through `ip netns exec`.
// TearDown undoes this after a skip or a failed SetUp too.
extern char** environ;

namespace nv::dns {
namespace {

using V = std::vector<std::string>;

// A file that cannot be opened reads as empty text, so absence is checked with exists() instead.
std::string ReadText(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class NetnsDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves every member at its default, which TearDown takes to mean that there is
    // nothing to undo.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, port 53)";
    for (const char* tool : {"dnsmasq", "dig", "getent"}) {
      if (Plain({"sh", "-c", std::string("command -v ") + tool}).empty()) {
        GTEST_SKIP() << tool << " is not installed (scripts/deps.d/dns.txt)";
      }
    }
    hostResolv_ = ReadText("/etc/resolv.conf");
    name_ = "nvdns-" + std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    etc_ = "/etc/netns/" + name_;
    std::filesystem::create_directories(etc_);
    // Written before the first `ip netns exec`, which mounts only what it finds there. The
    // temporary stream closes, and so flushes, at the end of the statement.
    std::ofstream(etc_ + "/resolv.conf") << kOrigResolv;
    Plain({"ip", "netns", "add", name_});
    added_ = true;
    // The way back for TearDown. Close-on-exec keeps children from inheriting the descriptor.
    hostNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    // setns moves the calling thread alone; threads and processes it starts afterwards inherit the
    // namespace. A Forwarder must therefore be started after this point.
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(ns);
    // A new namespace has its loopback down, and all the DNS servers here listen on 127.x
    // addresses.
    Plain({"ip", "link", "set", "lo", "up"});
    Plain({"ip", "link", "add", "upl0", "type", "veth", "peer", "name", "upl1"});
    Plain({"ip", "addr", "add", "10.99.0.2/24", "dev", "upl0"});
    Plain({"ip", "link", "set", "upl0", "up"});
    // A veth end has carrier only while its peer is up too. upl1 gets no address, so nothing
    // answers at 10.99.0.1.
    Plain({"ip", "link", "set", "upl1", "up"});
    Plain({"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "upl0"});

    ::setenv("NV_MACEMU_STATE_DIR", (dir_ / "macemu").c_str(), 1);
    wrapper_ = (dir_ / "nv-macemu-ns").string();
    // "$@" in quotes keeps an argument such as "Ethernet 2" whole, and exec makes the tool's exit
    // status the wrapper's own.
    std::ofstream(wrapper_) << "#!/bin/sh\nexec ip netns exec " << name_ << " " << NV_MACEMU_PATH
                            << " \"$@\"\n";
    std::filesystem::permissions(wrapper_, std::filesystem::perms(0755));
    platform::ExecOptions o;
    o.macemu_path = wrapper_;
    mac_ = std::make_unique<platform::ExecRunner>(o);

    // A bare pointer: mac_ must outlive every System built from deps_, which holds while these are
    // locals of a test body.
    deps_.runner = mac_.get();
    deps_.dnsStateFile = (dir_ / "dns-state.json").string();
    deps_.splitStateFile = (dir_ / "split-resolver.json").string();
    deps_.routeStateFile = (dir_ / "route-state.json").string();
    deps_.killSwitchStateFile = (dir_ / "killswitch-state.json").string();
    deps_.resolverDir = (dir_ / "resolver").string();
    deps_.alongsideVPN = [] { return std::string(); };
    deps_.dnsPrimaryDevice = [] { return std::string("upl0"); };
    // Runs the work on the calling thread, so it has ended when the hand-over returns and the
    // tests need not wait for it.
    deps_.background = [](std::function<void()> fn) { fn(); };
    // Cuts the first 20 characters and the final newline, so that a stored line starts at its
    // text, as in "tun: stale DNS restored". The lock allows for lines logged from other threads.
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      logs_.push_back(s);
    });
  }

  void TearDown() override {
    // The sink captures this fixture, so it goes before anything else is taken down.
    log::SetSink(nullptr);
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // Without the return, the next test's SetUp would record this namespace as the host's.
    if (hostNs_ >= 0) {
      ::setns(hostNs_, CLONE_NEWNET);
      ::close(hostNs_);
    }
    if (added_) Plain({"ip", "netns", "del", name_});
    if (!etc_.empty()) std::filesystem::remove_all(etc_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    ::unsetenv("NV_MACEMU_STATE_DIR");
    // An empty name_ means SetUp skipped before it read the host's file, so there is nothing to
    // compare.
    if (!name_.empty()) {
      EXPECT_EQ(ReadText("/etc/resolv.conf"), hostResolv_);
    }
  }

  // Runs a command with the macOS tool mapping off, in the thread's current namespace, and returns
  // its stdout. The error is dropped: a failed command shows only through its output or its
  // missing effect.
  std::string Plain(V argv) {
    platform::ExecOptions o;
    o.map_macos_tools = false;
    platform::ExecRunner r(o);
    platform::Command c;
    c.name = argv[0];
    c.args = V(argv.begin() + 1, argv.end());
    c.output = platform::OutputMode::kStdout;
    c.timeout = std::chrono::seconds(20);
    return r.Run(c).output;
  }

  // Starts a child that TearDown kills and reaps. With out set, the caller gets the read end of
  // the child's stdout and must close it.
  pid_t Spawn(V argv, int* out = nullptr) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2] = {-1, -1};
    if (out) {
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
      // dup2 leaves the copy on descriptor 1 open across exec, while both original pipe ends
      // close.
      posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or a reader would never see end of file when the child
    // dies.
    if (out) {
      ::close(p[1]);
      *out = p[0];
    }
    children_.push_back(pid);
    return pid;
  }

  // A dnsmasq on addr:53 that knows only.test and nothing else.
  void DNSServer(const std::string& addr, const std::string& answer) {
    // --bind-interfaces binds just the given address instead of the wildcard, so two of these and
    // the forwarder can share port 53. The empty configuration file keeps the machine's dnsmasq
    // settings out.
    Spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           "--bind-interfaces", "--listen-address=" + addr, "--except-interface=upl0", "--port=53",
           "--user=root", "--pid-file=", "--address=/only.test/" + answer});
    // Ready once it answers; dig's own time-out bounds each try.
    for (int i = 0; i < 40; i++) {
      if (Dig(addr, "only.test", false) == answer + "\n") return;
    }
    // FAIL returns from this helper only; the test body goes on.
    FAIL() << "dnsmasq on " << addr << " never answered";
  }

  std::string Dig(const std::string& server, const std::string& name, bool tcp) {
    return Plain(
        {"dig", "+short", "+time=1", "+tries=1", tcp ? "+tcp" : "+notcp", "@" + server, name, "A"});
  }
  // Goes through the C library's resolver, hence through resolv.conf, where Dig names its server.
  // Output lines start with the address and a space, which is why callers compare a prefix.
  std::string Getent(const std::string& name) {
    return Plain({"ip", "netns", "exec", name_, "getent", "ahostsv4", name});
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(mu_);
    return logs_;
  }
  std::string Scutil(const std::string& script) {
    platform::Command c;
    c.name = "scutil";
    c.stdin_data = script;
    return mac_->Run(c).output;
  }

  static constexpr const char* kOrigResolv =
      "# the namespace's own\nnameserver 192.0.2.1\noptions timeout:1 attempts:1\n";
  std::string name_, etc_, wrapper_, hostResolv_;
  std::filesystem::path dir_;
  bool added_ = false;
  int hostNs_ = -1;
  std::vector<pid_t> children_;
  std::unique_ptr<platform::ExecRunner> mac_;
  SystemDeps deps_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(NetnsDNS, ForwarderAnswersDigOverUDPAndTCPAndFollowsTheUpstream) {
  DNSServer("127.0.1.1", "10.1.2.3");
  DNSServer("127.0.1.2", "10.4.5.6");
  Forwarder f("127.0.0.1:53", "127.0.1.1");
  ASSERT_FALSE(f.Start());
  EXPECT_EQ(Dig("127.0.0.1", "only.test", false), "10.1.2.3\n");
  EXPECT_EQ(Dig("127.0.0.1", "only.test", true), "10.1.2.3\n");
  f.SetUpstream("127.0.1.2:53");
  EXPECT_EQ(Dig("127.0.0.1", "only.test", false), "10.4.5.6\n");
  EXPECT_EQ(Dig("127.0.0.1", "only.test", true), "10.4.5.6\n");
  // A second forwarder cannot have the port: the session then uses the tunnel's DNS directly.
  Forwarder g("127.0.0.1:53", "127.0.1.1");
  EXPECT_EQ(g.Start().Message().rfind("dns udp listen 127.0.0.1:53: ", 0), 0u);
  f.Close();
}

TEST_F(NetnsDNS, TakeoverResolvesThroughTheForwarderAndRestorePutsTheResolverBack) {
  DNSServer("127.0.1.1", "10.1.2.3");
  Forwarder f("127.0.0.1:53", "127.0.1.1");
  ASSERT_FALSE(f.Start());
  EXPECT_EQ(Getent("only.test"), "");  // 192.0.2.1 does not answer

  System sys(deps_);
  ASSERT_FALSE(sys.SetDNS("127.0.0.1"));
  ASSERT_FALSE(sys.SetTunnelService("utun50", "10.90.0.2/24", "10.90.0.1", "10.90.0.53"));
  ASSERT_FALSE(sys.SetSplitDNS("utun51", "10.7.0.53", {"corp.example", "lab"}));
  EXPECT_NE(ReadText(etc_ + "/resolv.conf").find("nameserver 127.0.0.1\n"), std::string::npos);
  EXPECT_EQ(Getent("only.test").rfind("10.1.2.3 ", 0), 0u);
  EXPECT_EQ(ReadText(deps_.resolverDir + "/corp.example"), "nameserver 10.7.0.53\n");
  std::string keys = Scutil("list State:/Network/Service/norvane-.*\n");
  // The slash matters: "norvane-tunnel-utun51/DNS" does not contain "norvane-tunnel/DNS", so each
  // check needs its own key.
  EXPECT_NE(keys.find("norvane-tunnel/DNS"), std::string::npos) << keys;
  EXPECT_NE(keys.find("norvane-tunnel-utun51/DNS"), std::string::npos) << keys;
  EXPECT_NE(keys.find("norvane-interface-" + std::to_string(::getpid()) + "-utun50/IPv4"),
            std::string::npos)
      << keys;

  sys.RestoreDNS();
  EXPECT_EQ(ReadText(etc_ + "/resolv.conf"), kOrigResolv);
  EXPECT_EQ(Scutil("list State:/Network/Service/norvane-.*\n"), "  no keys.\n");
  EXPECT_FALSE(std::filesystem::exists(deps_.resolverDir + "/corp.example"));
  EXPECT_FALSE(std::filesystem::exists(deps_.dnsStateFile.path));
  // The forwarder is still running, so an empty answer shows that the resolver no longer points at
  // it.
  EXPECT_EQ(Getent("only.test"), "");
  f.Close();
}

// Without a resolv.conf of its own the namespace sees the machine's: networksetup refuses to
// touch it (TearDown checks that the host's file is unchanged).
TEST_F(NetnsDNS, NamespaceWithoutItsOwnResolverIsRefused) {
  std::filesystem::remove_all(etc_);
  std::string refusals;
  for (const char* svc : {"Ethernet", "Ethernet 2"}) {  // one of them is upl0, the primary
    platform::Command c;
    c.name = "networksetup";
    c.args = {"-setdnsservers", svc, "127.0.0.1"};
    auto r = mac_->Run(c);
    if (r.err) refusals += r.err.Message() + ": " + r.output;
  }
  // Holds exactly one refusal: the service that is not the primary must succeed.
  EXPECT_EQ(refusals,
            "exit status 1: networksetup: resolv.conf is the host's; give this network namespace "
            "its own (/etc/netns/<name>/resolv.conf) for its DNS to take effect\n");
}

TEST_F(NetnsDNS, CrashRecoveryAfterSIGKILL) {
  int out = -1;
  // The order must match the argument order that the helper's main reads.
  pid_t helper = Spawn({NV_DNS_CRASH_HELPER, deps_.dnsStateFile.path, deps_.splitStateFile.path,
                        deps_.routeStateFile.path, deps_.resolverDir, wrapper_},
                       &out);
  pollfd p{out, POLLIN, 0};
  // An early exit of the helper also wakes poll, by hang-up; the read then returns 0 and fails the
  // next check.
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char buf[16] = {};
  ASSERT_GT(::read(out, buf, sizeof buf - 1), 0);
  ::close(out);
  ASSERT_STREQ(buf, "ready\n");
  // Routes as a full-tunnel run records them.
  Plain({"ip", "route", "add", "203.0.113.10/32", "via", "10.99.0.1"});
  // The two /1 halves cover all of IPv4 and win over the default route by longer prefix, so that
  // route stays in place and must survive the recovery.
  Plain({"ip", "route", "add", "0.0.0.0/1", "via", "10.99.0.1"});
  Plain({"ip", "route", "add", "128.0.0.0/1", "via", "10.99.0.1"});
  std::ofstream(deps_.routeStateFile.path)
      << R"({"pid":)" << helper << R"(,"servers":["203.0.113.10"],"origIface":"upl0"})";
  // The helper prints "ready" even when a step failed, so the takeover is confirmed here.
  EXPECT_NE(ReadText(etc_ + "/resolv.conf").find("nameserver 127.0.0.1\n"), std::string::npos);

  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  // Until it is reaped, a killed child remains as a zombie whose pid still exists.
  ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
  // The pid is free for reuse once reaped; TearDown must not signal it.
  children_.clear();

  System next(deps_);
  next.RecoverDNS();
  // The recovery's own lines, in order; a loaded machine adds others (slow steps, a cache
  // flush cut short) between them.
  const V want = {
      "tun: cleared split DNS from previous session (1 tunnel(s))",
      "tun: restoring DNS from previous crashed session (1 services)",
      "tun: stale DNS restored",
      "tun: cleaning stale routes from previous session (server=[203.0.113.10])",
  };
  const V logs = Logs();
  std::string all;
  for (const auto& l : logs) all += l + "\n";
  auto at = logs.begin();
  for (const auto& line : want) {
    at = std::find(at, logs.end(), line);
    ASSERT_NE(at, logs.end()) << "missing or out of order: " << line << "\nlog:\n" << all;
    // Steps past the match, so that one log line cannot satisfy two wanted ones.
    ++at;
  }
  EXPECT_EQ(ReadText(etc_ + "/resolv.conf"), kOrigResolv);
  EXPECT_EQ(Scutil("list State:/Network/Service/norvane-.*\n"), "  no keys.\n");
  EXPECT_FALSE(std::filesystem::exists(deps_.resolverDir + "/corp.example"));
  for (const auto& f :
       {deps_.dnsStateFile.path, deps_.splitStateFile.path, deps_.routeStateFile.path}) {
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
  std::string routes = Plain({"ip", "-4", "route", "show"});
  EXPECT_EQ(routes.find("203.0.113.10"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("128.0.0.0/1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 10.99.0.1"), std::string::npos) << routes;
}

}  // namespace
}  // namespace nv::dns
