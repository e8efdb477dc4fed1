// A test that runs inside a network namespace of its own: SetUp moves the test's thread into a
// fresh namespace (root only; skipped otherwise) and TearDown moves it back, so nothing outside
// is touched and the namespace goes with its last reference.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/runner.h"

namespace nv::testing {

class PrivateNetnsTest : public ::testing::Test {
 protected:
  using V = std::vector<std::string>;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0) << std::strerror(errno);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    runner_ =
        std::make_unique<platform::ExecRunner>(platform::ExecOptions{.map_macos_tools = false});
  }
  void TearDown() override {
    if (home_ < 0) return;
    EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home_);
  }

  void Sh(V argv) {
    platform::Command c{argv[0], V(argv.begin() + 1, argv.end())};
    auto r = runner_->Run(c);
    ASSERT_FALSE(r.err) << c.Line() << ": " << r.err.Message() << " " << r.output;
  }

  int home_ = -1;
  std::unique_ptr<platform::ExecRunner> runner_;
};

}  // namespace nv::testing
