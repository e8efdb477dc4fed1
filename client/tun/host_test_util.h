// A Host wired to a FakeRunner, a scripted resolver, a private route-state file and a log
// capture, for transcript tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "client/tun/host.h"
#include "client/tun/testdata.h"
#include "common/log.h"
#include "platform/fake_runner.h"

namespace nv::tun {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tun-host-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    state_ = (dir_ / "route-state.json").string();
    HostDeps d;
    d.runner = &f_;
    // A name absent from dns_ fails the lookup, while one mapped to an empty list succeeds with no
    // addresses; resolveFirst reports the two differently.
    d.lookup = [this](const std::string& h, Duration) -> Result<std::vector<std::string>> {
      auto it = dns_.find(h);
      if (it == dns_.end()) return Error::New("lookup " + h + ": no such host");
      return it->second;
    };
    d.remember = [this](const std::string& h, const std::string& a) { remembered_[h] = a; };
    d.cached = [this](const std::string& h) { return cache_.count(h) ? cache_[h] : ""; };
    d.pin = [this](const std::string& h, const std::string& a) {
      // An empty address means unpin, as DisableKillSwitch sends when the rules come off.
      if (a.empty()) {
        pinned_.erase(h);
      } else {
        pinned_[h] = a;
      }
    };
    d.routeStateFile = state_;
    killSwitchState_ = (dir_ / "killswitch-state.json").string();
    d.killSwitchStateFile = killSwitchState_;
    // Fixed so that expected state dumps can spell out "pid":4242.
    d.pid = 4242;
    host_ = std::make_unique<Host>(d);
    // A leftover name would make EnableKillSwitch refuse to load.
    setAlongsideVPN("");
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      // Drop the time prefix "YYYY/MM/DD HH:MM:SS ".
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      logs_.push_back(s);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must go before the fixture does.
    log::SetSink(nullptr);
    setAlongsideVPN("");
    std::filesystem::remove_all(dir_);
  }
  std::string State() {
    auto st = host_->readRouteState();
    return st ? st->dump() : "";
  }
  // Writes the text as given, so tests can plant entries that are not addresses.
  void WriteState(const std::string& s) {
    FILE* fp = fopen(state_.c_str(), "w");
    fputs(s.c_str(), fp);
    fclose(fp);
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(mu_);
    return logs_;
  }
  void ClearLogs() {
    std::lock_guard<std::mutex> l(mu_);
    logs_.clear();
  }

  platform::FakeRunner f_;
  std::filesystem::path dir_;
  std::string state_, killSwitchState_;
  std::map<std::string, std::vector<std::string>> dns_;
  std::map<std::string, std::string> remembered_, cache_;
  std::map<std::string, std::string> pinned_;
  // Declared after the runner and maps it points into, so it is destroyed before them.
  std::unique_ptr<Host> host_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

using V = std::vector<std::string>;

}  // namespace nv::tun
