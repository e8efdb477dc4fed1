// A System wired to a recording runner, private state files and resolver folder, a table of
// live processes and a log capture, for transcript tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "client/dns/system.h"
#include "common/log.h"
#include "common/rt/clock.h"
#include "platform/fake_runner.h"

namespace nv::dns {

// FakeRunner that also answers scutil "list" scripts from a table keyed by the script.
class DnsFakeRunner : public platform::FakeRunner {
 public:
  std::map<std::string, std::string> lists;  // script -> output
  // The base runner is called first, so it still sees a command that the table answers. The match
  // is on the whole script text: a script that differs by one newline misses the table and gets
  // the base result.
  platform::CommandResult Run(const platform::Command& c) override {
    auto r = FakeRunner::Run(c);
    if (c.name == "scutil" && c.stdin_data) {
      auto it = lists.find(*c.stdin_data);
      if (it != lists.end()) return {it->second, {}};
    }
    return r;
  }
};

// Covers the parser's cases. parseNetworkServiceOrder turns it into Wi-Fi -> en0, USB LAN -> en7
// and Thunderbolt Bridge -> "". Old VPN is dropped for its asterisk, so en9 is attached to
// nothing.
inline const char* kServiceOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(2) USB LAN\n"
    "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n"
    "\n"
    "(3) Thunderbolt Bridge\n"
    "(Hardware Port: Thunderbolt Bridge, Device: )\n"
    "\n"
    "(4) *Old VPN\n"
    "(Hardware Port: L2TP, Device: en9)\n";

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side apart; a folder
    // left under the same name is removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("dns-system-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    deps_.runner = &f_;
    deps_.clock = &clock_;
    deps_.dnsStateFile = (dir_ / "dns-state.json").string();
    deps_.splitStateFile = (dir_ / "split-resolver.json").string();
    deps_.routeStateFile = (dir_ / "route-state.json").string();
    deps_.killSwitchStateFile = (dir_ / "killswitch-state.json").string();
    deps_.resolverDir = (dir_ / "resolver").string();
    deps_.pid = 4242;
    // The signal is recorded before the liveness check, so one sent to a dead pid shows up too.
    // The result is an errno value, not -1. Only SIGTERM to a pid in stopsOnTerm_ ends the
    // process; other signals return 0 and leave it alive.
    deps_.kill = [this](int pid, int sig) {
      std::lock_guard<std::mutex> l(mu_);
      signals_.push_back(std::to_string(pid) + ":" + std::to_string(sig));
      if (!alive_.count(pid)) return ESRCH;
      if (sig == SIGTERM && stopsOnTerm_.count(pid)) alive_.erase(pid);
      return 0;
    };
    // A pid missing from alive_ has no start time, even when starts_ still lists one.
    deps_.processStart = [this](int pid) -> std::optional<uint64_t> {
      std::lock_guard<std::mutex> l(mu_);
      if (!alive_.count(pid)) return std::nullopt;
      auto it = starts_.find(pid);
      return it == starts_.end() ? kStart : it->second;
    };
    // Only adds up the requested time: the test does not wait and clock_ is not moved.
    deps_.sleep = [this](Duration d) { slept_ += d; };
    // Runs the work inline, so commands from a background flush are already in the transcript when
    // the call returns.
    deps_.background = [](std::function<void()> fn) { fn(); };
    deps_.alongsideVPN = [this] { return alongside_; };
    deps_.dnsPrimaryDevice = [this] { return primary_; };
    f_.AllowPrefix("networksetup -setdnsservers ");
    f_.AllowPrefix("scutil");
    f_.AllowPrefix("dscacheutil -flushcache");
    f_.AllowPrefix("killall -HUP mDNSResponder");
    f_.AllowPrefix("route ");
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      // A line longer than 20 characters loses its first 20, a shorter one stays whole, and one
      // trailing newline is dropped.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      logs_.push_back(s);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    log::SetSink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // The usual machine: Wi-Fi on en0, a USB LAN on en7, a bridge without device, a disabled one.
  void StdServices() { f_.On("networksetup -listnetworkserviceorder", kServiceOrder); }
  // Built on first use from a copy of deps_. A test that changes deps_ must do so before the first
  // call, or call Restart; alongside_ and primary_ are read through the hooks and may change
  // later.
  System& Sys() {
    if (!sys_) sys_ = std::make_unique<System>(deps_);
    return *sys_;
  }
  // A fresh process of the client: same files, new memory.
  void Restart(int pid) {
    deps_.pid = pid;
    sys_.reset();
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Write(const std::string& p, const std::string& s) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << s;
  }
  // Looks at the entry itself, so a dangling link counts as existing.
  bool Exists(const std::string& p) {
    return std::filesystem::exists(std::filesystem::symlink_status(p));
  }
  std::string Resolver(const std::string& name) { return deps_.resolverDir + "/" + name; }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(mu_);
    return logs_;
  }
  std::vector<std::string> Calls() { return f_.Calls(); }
  // Forgets what was recorded but keeps the process table, the slept time and the files.
  void Clear() {
    f_.ClearCalls();
    std::lock_guard<std::mutex> l(mu_);
    logs_.clear();
    signals_.clear();
  }

  DnsFakeRunner f_;
  rt::FakeClock clock_;
  SystemDeps deps_;
  std::unique_ptr<System> sys_;
  std::filesystem::path dir_;
  // With StdServices, en0 makes Wi-Fi the only takeover target.
  std::string alongside_, primary_ = "en0";
  std::set<int> alive_, stopsOnTerm_;
  // The start time of a live process: kStart unless given here.
  static constexpr uint64_t kStart = 7700;
  std::map<int, uint64_t> starts_;
  std::vector<std::string> signals_;
  Duration slept_{};
  std::mutex mu_;
  std::vector<std::string> logs_;
};

using V = std::vector<std::string>;

}  // namespace nv::dns
