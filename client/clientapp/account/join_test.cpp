/*
 * Checks the helpers behind join and leave without any network: link parsing, the membership
 * lists, the leave address, the stored device id and the TOML rewrite. The first tests are tables
 * whose rows each go through one function, with SCOPED_TRACE naming the row that failed. The
 * device id and TOML tests work on real files in a temporary folder, because file modes and exact
 * text are part of what they check.
 */
#include "client/clientapp/account/join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace nv::clientapp {
namespace {

TEST(JoinLink, Forms) {
  struct Case {
    std::string raw;
    JoinLink want;
    std::string wantErr;
  };
  // The expected links are given in field order: server, token, name, coord. The first row's
  // "network" is an unknown key and is ignored. The "%zz" row loses its whole token pair, so it
  // ends with the same error as a link that never had one.
  std::vector<Case> cases = {
      {"norvanetunnel://join?token=t1&server=api.example:8443&name=box&network=n&coord=c:1",
       {"api.example:8443", "t1", "box", "c:1"},
       ""},
      {"  token=t2&server=s  ", {"s", "t2", "", ""}, ""},
      {"?token=t3&server=s", {"s", "t3", "", ""}, ""},
      {"https://x/y?token=a%2Bb+c&token=second&server=%20s%20", {"s", "a+b c", "", ""}, ""},
      {"token=t4", {"", "t4", "", ""}, ""},  // the missing server fails later
      {"", {}, "empty join URL"},
      {"server=s&name=n", {}, "join URL missing token="},
      {"token=%zz&server=s", {}, "join URL missing token="},
      {"token=t\x01", {}, "join URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parseJoinURL(c.raw);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      // Compared as a prefix, since the control character error goes on to quote the link.
      EXPECT_EQ(got.error().Message().rfind(c.wantErr, 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->server, c.want.server);
    EXPECT_EQ(got->token, c.want.token);
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->coord, c.want.coord);
  }
}

TEST(JoinMembership, MergeOnJoin) {
  struct Case {
    std::string existing, oldPrimary, newID, want;
  };
  // In the third row "net-a" is listed once, as the old primary, "x" keeps its first entry but not
  // its "mesh" kind, which Entry does not write, and "net-z" drops out as the new primary. In the
  // last row the joined network already is the primary, so nothing is added and "L2" comes back in
  // lower case.
  std::vector<Case> cases = {
      {"net-b, net-c:tap", "net-a", "net-b", "net-a, net-c:tap"},
      {"", "", "net-a", ""},
      {"net-a:l2, x:MESH, x, , net-z", "net-a", "net-z", "net-a, x"},
      {"a:L2", "n", "n", "a:l2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(mergeJoinExtras(c.existing, c.oldPrimary, c.newID), c.want);
  }
}

TEST(JoinMembership, DropOnLeave) {
  struct Case {
    std::string primary, kind, extras, leave;
    Membership want;
  };
  // The third row leaves an extra, so the primary and its kind stay put. The last row has no
  // primary and leaves a network that is not listed, and the first extra is promoted all the same.
  std::vector<Case> cases = {
      {"net-a", "", "net-b:l2, net-c", "net-a", {"net-b", "l2", "net-c"}},
      {"net-a", "l2", "", "net-a", {"", "", ""}},
      {"net-a", "tap", "net-b, net-c:tap", "net-b", {"net-a", "tap", "net-c:tap"}},
      {"", "", "net-b, net-c", "net-x", {"net-b", "", "net-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leave + " from " + c.primary);
    config::Client cfg;
    cfg.NetworkID = c.primary;
    cfg.NetworkKind = c.kind;
    cfg.ExtraNetworks = c.extras;
    Membership got = dropLocalMembership(c.leave, cfg);
    EXPECT_EQ(got.networkID, c.want.networkID);
    EXPECT_EQ(got.networkKind, c.want.networkKind);
    EXPECT_EQ(got.extraNetworks, c.want.extraNetworks);
  }
}

TEST(JoinMembership, LeaveRoot) {
  struct Case {
    std::string auth, server;
    std::vector<std::string> servers;
    std::string want;
  };
  // auth_url wins over the server whenever it is set and keeps its own port and path. The server
  // rows lose their port to 8445, Servers is consulted only when Server is empty, and the last two
  // rows have no host to build an address from.
  std::vector<Case> cases = {
      {"https://auth.example/api//", "s:1", {}, "https://auth.example/api"},
      // As a join link's server= reads: no scheme means https.
      {" auth.example:8443/ ", "s:1", {}, "https://auth.example:8443"},
      {"", "wss://vpn.example:443/", {}, "https://vpn.example:8445"},
      {"", "", {" 10.0.0.1:9000 "}, "https://10.0.0.1:8445"},
      {"", "", {}, ""},
      {"", ":443", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    config::Client cfg;
    cfg.AuthURL = c.auth;
    cfg.Server = c.server;
    cfg.Servers = c.servers;
    EXPECT_EQ(joinLeaveRoot(cfg), c.want);
  }
}

TEST(JoinMembership, DeviceIDIsKeptBesideTheConfiguration) {
  auto dir = std::filesystem::temp_directory_path() / ("nv-join-" + std::to_string(::getpid()));
  // The folder has to exist first, because joinDeviceID creates the file but not its directory.
  std::filesystem::create_directories(dir);
  std::string cfg = (dir / "client.toml").string();
  std::string id = joinDeviceID(cfg);
  // Only the front is fixed; the rest is the host name, or the clock when there is none.
  EXPECT_EQ(id.rfind("router-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "device-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir / "device-id");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, id + "\n");

  // An id that is already there is returned without its blanks, and no new one is made up in its
  // place.
  std::ofstream(dir / "device-id") << "  kept-id \n";
  EXPECT_EQ(joinDeviceID(cfg), "kept-id");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nv::clientapp

namespace nv::clientapp {
namespace {

class PatchTOML : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nv-patch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates the folder but no file, so a test can choose between patching an existing file and
    // creating one.
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "client.toml").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the raw text, because comments, key order and layout do not show in a loaded Client.
  std::string Read() {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PatchTOML, SetsDeletesAndKeepsTables) {
  std::ofstream(path_) << "# comment\ntoken = \"old\"\nserver = \"a:1\"\n[probe]\nenabled = true\n";
  ::chmod(path_.c_str(), 0640);
  // A true Error means failure, hence ASSERT_FALSE. The patch covers a deletion and all three
  // value types; "server" is not in it and must come through unchanged.
  ASSERT_FALSE(patchClientTOML(path_, {{"token", std::string()},
                                       {"key", std::string("ab")},
                                       {"tls", false},
                                       {"servers", std::vector<std::string>{"x:1", "y:2"}}}));
  std::string got = Read();
  EXPECT_EQ(got.find("comment"), std::string::npos);
  EXPECT_EQ(got.find("token"), std::string::npos);
  EXPECT_NE(got.find("tls = false"), std::string::npos);
  // Plain keys in sorted order before the table, whose content stays.
  size_t key = got.find("key"), server = got.find("server ="), servers = got.find("servers"),
         probe = got.find("[probe]");
  // A key that was not found gives npos, the largest value, and so fails the first comparison if
  // it is "key". The search text "server =" includes the space and the sign so that it cannot
  // match "servers".
  EXPECT_LT(key, server);
  EXPECT_LT(server, servers);
  EXPECT_LT(servers, probe);
  // The search starts at the table's header, so the setting must still come after it and not among
  // the plain keys.
  EXPECT_NE(got.find("enabled = true", probe), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its mode
  // Loading the result through the real reader shows that it is valid TOML and that the list kept
  // its type and order.
  auto reread = config::LoadClient(path_);
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  EXPECT_EQ(reread->Key, "ab");
  EXPECT_EQ(reread->Servers, (std::vector<std::string>{"x:1", "y:2"}));
}

TEST_F(PatchTOML, NewFileIsPrivateAndBadFileIsLeftAlone) {
  ASSERT_FALSE(patchClientTOML(path_, {{"network_id", std::string("n1")}}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The array is never closed, so the old content cannot be parsed and there is nothing to merge
  // the patch into.
  std::ofstream(path_, std::ios::trunc) << "key = [unclosed\n";
  Error e = patchClientTOML(path_, {{"key", std::string("x")}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("toml: ", 0), 0u) << e.Message();
  // The broken text must survive byte for byte, which holds only if parsing comes before the file
  // is opened for writing.
  EXPECT_EQ(Read(), "key = [unclosed\n");
}

}  // namespace
}  // namespace nv::clientapp
