/*
 * Checks the cache path for root and for ordinary users, then runs both patterns on sample texts,
 * including ones that must not match. The path function takes the folder and user ids as
 * arguments, so no test needs root or a changed environment.
 */
#include "client/clientapp/startup/process_values.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace nv::clientapp {
namespace {

// Root's, one per account it runs for, in its own records folder; another user's in the
// temporary folder.
TEST(ProcessValues, ServerListCachePath) {
  EXPECT_EQ(ServerListCachePathFor(nullptr, 501, 501), "/tmp/norvane-servers-501.json");
  EXPECT_EQ(ServerListCachePathFor("/var/folders/x/T/", 501, 501),
            "/var/folders/x/T/norvane-servers-501.json");
  EXPECT_EQ(ServerListCachePathFor("/a//b/../c", 7, 7), "/a/c/norvane-servers-7.json");
  // User id 0 decides before the temporary folder is looked at.
  EXPECT_EQ(ServerListCachePathFor("", 0, 0), "/run/norvane-tunnel/servers-0.json");
  EXPECT_EQ(ServerListCachePathFor("/tmp", 0, 1001), "/run/norvane-tunnel/servers-1001.json");
  EXPECT_EQ(ServerListCachePathFor(nullptr, 0, 1002), "/run/norvane-tunnel/servers-1002.json");
}

TEST(ProcessValues, DialErrorTarget) {
  const struct {
    const char* text;
    const char* addr;  // null: no match
  } cases[] = {
      {"dial tcp 203.0.113.5:443: connect: connection refused", "203.0.113.5"},
      {"tun: dial: dial tcp6 [2001:db8::1]:443: i/o timeout", "[2001:db8::1]"},
      {"dial udp4 10.0.0.1:53: no route", "10.0.0.1"},
      {"dial tcp server.example:443: lookup failed", nullptr},
      {"dial tcp 1.2.3.4: missing port", nullptr},
  };
  for (const auto& c : cases) {
    std::string addr;
    // A partial match may start anywhere, so the "tun: dial: " prefix in the second row is
    // skipped. addr receives group 1, without the port.
    bool ok = RE2::PartialMatch(c.text, DialErrorTargetPattern(), &addr);
    EXPECT_EQ(ok, c.addr != nullptr) << c.text;
    if (c.addr) {
      EXPECT_EQ(addr, c.addr);
    }
  }
}

TEST(ProcessValues, Capabilities) {
  int n = 0;
  EXPECT_TRUE(RE2::PartialMatch(R"(  | "System Capabilities" = 248)", CapabilitiesPattern(), &n));
  EXPECT_EQ(n, 248);
  // The quotes are part of the pattern, so the bare words do not count.
  EXPECT_FALSE(RE2::PartialMatch(R"(System Capabilities = 248)", CapabilitiesPattern(), &n));
}

}  // namespace
}  // namespace nv::clientapp
