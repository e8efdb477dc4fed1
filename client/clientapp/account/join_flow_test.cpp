/*
 * Runs the join and leave modes end to end against a fake service on this machine and checks what
 * the service was asked, what was printed and what is on disk afterwards. Each test points
 * redeemJoin or leaveJoinedNetwork at a configuration path inside its own temporary folder, wraps
 * the call in Capture, then reads the file back through Load. The service has to sit on a loopback
 * address, because JoinPost turns plain http to other hosts into https and FakeHTTP is reached
 * over http here. Tests share no state, since the fixture wipes the folder before and after each
 * one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/clientapp/account/join.h"
#include "client/probe/testutil_http.h"

namespace nv::clientapp {
namespace {

using probe::testutil::FakeHTTP;

// Runs a mode with standard output and error captured.
struct Captured {
  Error err;
  std::string out, errText;
};
// Points both streams at local buffers while f runs and puts the old buffers back before the local
// ones go out of scope. Without that, the next write to std::cout would go through a dead pointer.
template <typename F>
Captured Capture(F f) {
  std::ostringstream out, err;
  auto* o = std::cout.rdbuf(out.rdbuf());
  auto* e = std::cerr.rdbuf(err.rdbuf());
  Error r = f();
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  return {r, out.str(), err.str()};
}

class JoinFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests apart. The remove_all
    // below clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("nv-joinflow-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // "sub" is only named here and not created, so a test can start without a configuration
    // folder. Write creates it when a test needs a file.
    cfg_ = (dir_ / "sub" / "client.toml").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "sub");
    std::ofstream(cfg_) << text;
  }
  config::Client Load() {
    // A file that does not load fails the test without stopping it. The empty Client lets the
    // caller's remaining checks run and report too.
    auto c = config::LoadClient(cfg_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : config::Client{};
  }
  std::filesystem::path dir_;
  std::string cfg_;
};

// A refused invite leaves no device key, device id or folder that this run made; what was there
// before stays.
TEST_F(JoinFlow, AFailedJoinLeavesNothingOfItsOwn) {
  FakeHTTP svc([](const FakeHTTP::Request&) -> FakeHTTP::Reply { return {403, "used"}; });
  std::string link = "token=inv&server=http%3A%2F%2F127.0.0.1:" + std::to_string(svc.Port());
  auto fresh = Capture([&] { return redeemJoin(link, cfg_, "", false); });
  EXPECT_EQ(fresh.err.Message(), "invite is invalid, expired, or already used");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));

  // The second run finds a configuration and a device id but no device key, so the key is the one
  // file it could add and the one that must be gone after the refusal.
  Write("token = \"t\"\n");
  std::ofstream(dir_ / "sub" / "device-id") << "kept-id\n";
  auto again = Capture([&] { return redeemJoin(link, cfg_, "", false); });
  EXPECT_TRUE(again.err);
  EXPECT_TRUE(std::filesystem::exists(cfg_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sub" / "device-id"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub" / "device.key"));
}

// net-b starts as an extra and becomes the primary network, while net-a goes the other way. The
// result lists net-a first, then the untouched net-c:tap, and net-b no longer appears among the
// extras.
TEST_F(JoinFlow, JoinRewritesTheFile) {
  FakeHTTP svc([](const FakeHTTP::Request& r) -> FakeHTTP::Reply {
    return {200, R"({"key":"k1","networkId":"net-b","kind":"mesh","name":"Office",)"
                 R"("servers":["s1:443","s2:443"],"tls":false})"};
  });
  Write(
      "# mine\ntoken = \"t\"\nnetwork_id = \"net-a\"\nnetwork_kind = \"l2\"\n"
      "extra_networks = \"net-b, net-c:tap\"\n");
  auto got = Capture([&] {
    // The trailing "/" must be stripped before the path is added and before the address is
    // recorded. The checks on "/join" and on AuthURL below would fail otherwise.
    return redeemJoin("token=inv&server=http%3A%2F%2F127.0.0.1:" + std::to_string(svc.Port()) + "/",
                      cfg_, "", false);
  });
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.out, "joined Office (net-b) → " + cfg_ + "\n");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/join");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["token"], "inv");
  EXPECT_EQ(body["pubKey"].get<std::string>().size(), 64u);
  auto c = Load();
  EXPECT_EQ(c.Key, "k1");
  EXPECT_EQ(c.NetworkID, "net-b");
  EXPECT_EQ(c.NetworkKind, "mesh");
  EXPECT_EQ(c.ExtraNetworks, "net-a, net-c:tap");
  EXPECT_EQ(c.Transport, "ws");
  EXPECT_EQ(c.WSPath, "/vpn");
  // The answer's key replaces the token as the credential, so the old token must not survive in
  // the file.
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Server, "s1:443");
  // No key path was passed and the file named none, so the key lands beside the configuration and
  // its path is written down.
  EXPECT_EQ(c.DeviceKeyPath, (dir_ / "sub" / "device.key").string());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sub" / "device.key"));
  // The service that granted the membership, for the leave.
  EXPECT_EQ(c.AuthURL, "http://127.0.0.1:" + std::to_string(svc.Port()));
}

TEST_F(JoinFlow, JoinFailuresLeaveTheFileAlone) {
  struct Case {
    int status;
    std::string body, want;
  };
  // Each text is compared as a prefix, because the parser's own message follows "join response: ".
  // The 500 row also shows the body being trimmed before it is quoted, and the third row that a
  // 200 without a key still counts as a failure.
  std::vector<Case> cases = {
      {403, "no", "invite is invalid, expired, or already used"},
      {500, "  broken \n", "join failed (HTTP 500): broken"},
      {200, R"({"networkId":"n"})", "server did not return an encryption key"},
      {200, "not json", "join response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeHTTP svc([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{c.status, c.body}; });
    // Written anew on each pass, so every case starts from the same file and "old" can only be
    // there if the run left it alone.
    Write("key = \"old\"\n");
    auto got = Capture([&] {
      return redeemJoin("token=x&server=http%3A%2F%2F127.0.0.1:" + std::to_string(svc.Port()), cfg_,
                        "", false);
    });
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message().rfind(c.want, 0), 0u) << got.err.Message();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(Load().Key, "old");
  }
  // parseJoinURL accepts a link without a server, so it is redeemJoin that has to refuse it,
  // having no address to ask.
  auto noServer = Capture([&] { return redeemJoin("token=x", cfg_, "", false); });
  EXPECT_EQ(noServer.err.Message(), "join URL missing server=");
}

// The file loses the membership whatever the service says; only a confirmed leave (200, or
// 404: already gone) prints "left" and succeeds, any other answer ends with an error that says
// the file was changed anyway.
TEST_F(JoinFlow, LeaveDropsMembershipWhateverTheServiceSays) {
  struct Case {
    int status;
    std::string wantErr;  // empty: success
  };
  std::vector<Case> cases = {
      {200, ""},
      {404, ""},
      {403, "did not confirm the leave (leave rejected (HTTP 403): nope)"},
      {500, "did not confirm the leave (leave failed (HTTP 500): nope)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHTTP svc([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{c.status, "nope"}; });
    // The auth_url ends in "/", yet the request must reach "/join/leave" with a single slash.
    // Leaving the primary net-a promotes net-b, whose ":l2" moves into network_kind, and net-c
    // remains as the only extra.
    Write("auth_url = \"http://127.0.0.1:" + std::to_string(svc.Port()) +
          "/\"\nnetwork_id = \"net-a\"\nextra_networks = \"net-b:l2, net-c\"\n");
    // The leave is signed, so the key has to exist first. This is the place the run looks in when
    // it is given no key path.
    auto key = auth::LoadOrGenerateKey((dir_ / "sub" / "device.key").string());
    ASSERT_TRUE(key.ok());
    // The blanks around the id are deliberate: the request, the printed line and the error must
    // all carry plain "net-a".
    auto got = Capture([&] { return leaveJoinedNetwork(" net-a ", cfg_, "", false); });
    if (c.wantErr.empty()) {
      ASSERT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.out, "left net-a → " + cfg_ + "\n");
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.Message().find("net-a is dropped from " + cfg_), std::string::npos)
          << got.err.Message();
      EXPECT_NE(got.err.Message().find(c.wantErr), std::string::npos) << got.err.Message();
      EXPECT_EQ(got.out, "");
    }
    EXPECT_EQ(got.errText, "");
    auto reqs = svc.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/join/leave");
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["networkId"], "net-a");
    EXPECT_EQ(body["sig"].get<std::string>().size(), 128u);
    // These checks sit outside the branch above because the file must end up the same for all four
    // statuses.
    auto cfg = Load();
    EXPECT_EQ(cfg.NetworkID, "net-b");
    EXPECT_EQ(cfg.NetworkKind, "l2");
    EXPECT_EQ(cfg.ExtraNetworks, "net-c");
  }
}

// Without a device key nothing can prove the leave to the service: the file changes, and the
// run says the service was not told.
TEST_F(JoinFlow, LeaveWithoutKeyOrIdentity) {
  // The file names no service either, but the missing key is what the error reports. net-a is the
  // only membership, so both the id and the kind must come back empty.
  Write("network_id = \"net-a\"\nnetwork_kind = \"l2\"\n");
  auto got = Capture([&] { return leaveJoinedNetwork("net-a", cfg_, "", false); });
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Message().find("no device key to sign the leave with"), std::string::npos)
      << got.err.Message();
  EXPECT_EQ(got.errText, "");
  auto cfg = Load();
  EXPECT_EQ(cfg.NetworkID, "");
  EXPECT_EQ(cfg.NetworkKind, "");
  // Blanks trim down to nothing and are refused as a missing id.
  EXPECT_EQ(Capture([&] { return leaveJoinedNetwork("  ", cfg_, "", false); }).err.Message(),
            "leave-network: overlay id required");
}

// A network the file does not list, or no file at all, is refused before the service is asked
// or anything is written.
TEST_F(JoinFlow, LeaveOfNoMembershipIsRefused) {
  // Answers 200 to everything, so a request sent by mistake would succeed quietly. The empty
  // request list further down is what proves that neither refused run asked.
  FakeHTTP svc([&](const FakeHTTP::Request&) { return FakeHTTP::Reply{200, "{}"}; });
  std::string root = "http://127.0.0.1:" + std::to_string(svc.Port());
  auto none = Capture([&] { return leaveJoinedNetwork("net-a", cfg_, "", false, root); });
  EXPECT_EQ(none.err.Message(), "leave-network: no configuration file at " + cfg_ +
                                    ": nothing to leave (name the file -join wrote with -config)");
  EXPECT_FALSE(std::filesystem::exists(cfg_));
  const std::string text = "network_id = \"net-a\"\nextra_networks = \"net-b:l2\"\n";
  Write(text);
  // With a key in place, the refusal below cannot be put down to a missing one.
  auto key = auth::LoadOrGenerateKey((dir_ / "sub" / "device.key").string());
  ASSERT_TRUE(key.ok());
  auto nope = Capture([&] { return leaveJoinedNetwork("net-nope", cfg_, "", false, root); });
  // The message lists bare ids: the entry "net-b:l2" shows up as net-b.
  EXPECT_EQ(nope.err.Message(),
            "leave-network: not a member of net-nope (" + cfg_ + " lists net-a, net-b)");
  EXPECT_EQ(nope.out, "");
  EXPECT_TRUE(svc.Requests().empty());
  // Compares the raw text and not the loaded values, since a rewrite could keep the values and
  // still change the layout.
  std::ifstream in(cfg_);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), text);
  // -auth-url names the service over the file's addresses.
  auto ok = Capture([&] { return leaveJoinedNetwork("net-b", cfg_, "", false, root + "/"); });
  ASSERT_FALSE(ok.err) << ok.err.Message();
  // Exactly one request, made by the leave that succeeded; the two refusals before it added none.
  ASSERT_EQ(svc.Requests().size(), 1u);
  EXPECT_EQ(svc.Requests()[0].target, "/join/leave");
}

}  // namespace
}  // namespace nv::clientapp
