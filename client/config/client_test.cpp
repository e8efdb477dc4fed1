/*
 * Checks the configuration decoder on text held in the tests, the file loader on real paths, and
 * the argument scan that finds the configuration path. Type errors and file errors are compared as
 * whole messages, so a change of wording in the decoder or loader fails here. The last test
 * replaces the process-wide argument list.
 */
#include "client/config/client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "client/config/args.h"

namespace nv::config {
namespace {

// The text includes a key the record does not have, which must not make the decode fail.
TEST(LoadClient, DecodesEveryTable) {
  auto c = DecodeClient(R"(
server = "a.example:443"
servers = ["s1:443", "s2:443"]
key = "k"
mux = true
unknown_key = 5
[probe]
interval_sec = 15
switch_delta = 12
min_switch_sec = 90
timeout_ms = 1500
internet_targets = ["127.0.0.1:1", "[::1]:2"]
public_ip_url = "http://127.0.0.1:3/ip?format=text"
[discovery]
url = "https://orch/v1/servers"
refresh_sec = 600
report_url = "https://orch/v1/metrics"
client_id = "cid"
)",
                        "t.toml");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Server, "a.example:443");
  EXPECT_EQ(c->Servers, (std::vector<std::string>{"s1:443", "s2:443"}));
  EXPECT_TRUE(c->Mux);
  EXPECT_EQ(c->Probe.IntervalSec, 15);
  EXPECT_EQ(c->Probe.SwitchDelta, 12.0);  // an integer is accepted for a float
  EXPECT_EQ(c->Probe.MinSwitchSec, 90);
  EXPECT_EQ(c->Probe.TimeoutMs, 1500);
  EXPECT_EQ(c->Probe.InternetTargets, (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));
  EXPECT_EQ(c->Probe.PublicIPURL, "http://127.0.0.1:3/ip?format=text");
  EXPECT_EQ(c->Discovery.URL, "https://orch/v1/servers");
  EXPECT_EQ(c->Discovery.RefreshSec, 600);
  EXPECT_EQ(c->Discovery.ClientID, "cid");
}

TEST(LoadClient, WrongTypesAreErrors) {
  const struct {
    const char* toml;
    const char* err;
  } cases[] = {
      {"mux = \"yes\"",
       "toml: line 1 (last key \"mux\"): incompatible types: TOML value has type string; "
       "destination has type bool"},
      {"server = 5",
       "toml: line 1 (last key \"server\"): incompatible types: TOML value has type integer; "
       "destination has type string"},
      {"servers = \"a,b\"",
       "toml: line 1 (last key \"servers\"): incompatible types: TOML value has type string; "
       "destination has type []string"},
      {"servers = [\"a\", 1]",
       "toml: line 1 (last key \"servers\"): incompatible types: TOML value has type integer; "
       "destination has type string"},
      {"\n[probe]\ninterval_sec = 1.5",
       "toml: line 3 (last key \"probe.interval_sec\"): incompatible types: TOML value has type "
       "float; destination has type int"},
      {"probe = 1",
       "toml: line 1 (last key \"probe\"): incompatible types: TOML value has type integer; "
       "destination has type struct"},
  };
  for (const auto& c : cases) {
    auto r = DecodeClient(c.toml, "t.toml");
    ASSERT_FALSE(r.ok()) << c.toml;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Only the start of the message is compared, because the rest is the parser's own description.
  auto syntax = DecodeClient("server = ", "t.toml");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().Message().rfind("toml: line 1: ", 0), 0u) << syntax.error().Message();
}

// Outside addresses of the mesh are settings: absent keeps the built-in STUN list, an empty list
// means none at all.
TEST(LoadClient, MeshTable) {
  auto none = DecodeClient("", "t.toml");
  ASSERT_TRUE(none.ok());
  // Tests the optional itself: disengaged means the key was absent, which is a different setting
  // from the empty list below.
  EXPECT_FALSE(none->Mesh.STUNServers);
  auto empty = DecodeClient("[mesh]\nstun_servers = []\nrekey_interval_sec = 4", "t.toml");
  ASSERT_TRUE(empty.ok());
  // Fatal on purpose, since the next line dereferences the optional.
  ASSERT_TRUE(empty->Mesh.STUNServers);
  EXPECT_TRUE(empty->Mesh.STUNServers->empty());
  EXPECT_EQ(empty->Mesh.RekeySec, 4);
  auto list = DecodeClient("[mesh]\nstun_servers = [\"127.0.0.1:3478\"]", "t.toml");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list->Mesh.STUNServers, std::vector<std::string>{"127.0.0.1:3478"});
  auto bad = DecodeClient("[mesh]\nstun_servers = \"x\"", "t.toml");
  ASSERT_FALSE(bad.ok());
  // The key must appear under its dotted name, which shows that the nested decoder passes its
  // prefix on to errors.
  EXPECT_NE(bad.error().Message().find("mesh.stun_servers"), std::string::npos);
}

TEST(LoadClient, FilesAndEmptyPath) {
  auto zero = LoadClient("");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->Server, "");
  auto missing = LoadClient("/nonexistent/x.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/x.toml: no such file or directory");
  // A directory can be opened for reading but not read, so this reaches the loader's second error
  // path, with "read" in place of "open".
  auto dir = LoadClient("/");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "read /: is a directory");

  std::string path = testing::TempDir() + "/load_client.toml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << "mode = \"tun\"\n";
  auto c = LoadClient(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Mode, "tun");
  std::remove(path.c_str());
}

TEST(FindConfigArg, PreScan) {
  using V = std::vector<std::string>;
  // The cases fix the edges of the scan: an empty value after "=" and a final "-config" both give
  // an empty path, the first of two options wins, and a longer option that merely begins with
  // "-config" is passed over.
  const struct {
    V args;
    std::string want;
  } cases[] = {
      {{"p"}, ""},
      {{"p", "-config", "a.toml"}, "a.toml"},
      {{"p", "--config=a.toml"}, "a.toml"},
      {{"p", "-config="}, ""},
      {{"p", "-config"}, ""},
      {{"p", "word", "--", "-config", "b.toml"}, "b.toml"},  // the scan ignores where parsing stops
      {{"p", "-config=x", "-config=y"}, "x"},
      {{"p", "-mode", "tun", "--config", "c"}, "c"},
      {{"p", "-configx=1"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindConfigArg(c.args), c.want) << testing::PrintToString(c.args);
}

TEST(ProcessArgs, ScopedInstallRestores) {
  SetProcessArgs({"orig", "-a"});
  {
    ScopedProcessArgs scoped({"p", "-config=z"});
    // The overload without arguments reads the process-wide list, so this proves the scoped list
    // was really installed.
    EXPECT_EQ(FindConfigArg(), "z");
  }
  // By now the inner block has ended and the destructor has put back the list set at the top.
  EXPECT_EQ(ProcessArgs(), (std::vector<std::string>{"orig", "-a"}));
}

}  // namespace
}  // namespace nv::config
