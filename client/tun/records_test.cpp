// Root's crash-recovery records: written only in a folder no other account can create into,
// still read at the names in the shared temporary folder that earlier clients used, and never
// stopped or steered by what another account puts at those names.
#include <sys/stat.h>
#include <unistd.h>

#include "client/tun/host_test_util.h"
#include "client/tun/statefile.h"

namespace nv::tun {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A folder like /tmp (sticky, everyone may create) for the earlier names, and the records
// folder, not yet made, in a folder of root's.
class RecordsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    shared_ = dir_ / "tmp";
    fs::create_directories(shared_);
    ::chmod(shared_.c_str(), 01777);
    records_ = dir_ / "records";
    ks_ = {(records_ / "killswitch-state.json").string(),
           (shared_ / "norvane-killswitch-state.json").string()};
    route_ = {(records_ / "route-state.json").string(),
              (shared_ / "norvane-route-state.json").string()};
  }
  std::unique_ptr<Host> Make() {
    HostDeps d;
    d.runner = &f_;
    d.routeStateFile = route_;
    d.killSwitchStateFile = ks_;
    d.pid = 4242;
    return std::make_unique<Host>(d);
  }
  static void Write(const std::string& path, const std::string& data, uid_t owner = 0) {
    std::ofstream(path) << data;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Logs())
      if (l == line) return true;
    return false;
  }

  fs::path shared_, records_;
  StateRecord ks_, route_;
};

// Whatever another account holds the earlier name with, the kill switch starts, its record
// goes to the records folder (made 0700), and the planted thing is left as it was.
TEST_F(RecordsTest, PlantedEarlierNamesNeverStopTheKillSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another owner)";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
      {"a file of another account", [](const std::string& p) { Write(p, "{}", kNobody); }},
      {"a link to a root-only file",
       [this](const std::string& p) {
         Write((dir_ / "secret").string(), "secret");
         fs::create_symlink(dir_ / "secret", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records_);
    fs::remove_all(ks_.legacy);
    c.plant(ks_.legacy);
    auto before = fs::symlink_status(ks_.legacy).type();
    f_.On("pfctl -ef -", "pf enabled\n").On("pfctl -f /etc/pf.conf");
    auto h = Make();
    Error e = h->EnableKillSwitch("utun50", "203.0.113.10");
    EXPECT_FALSE(e) << e.Message();
    struct stat st {};
    ASSERT_EQ(::lstat(records_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(fs::is_regular_file(ks_.path));
    EXPECT_EQ(*ReadOwnedFile(ks_.path), R"({"tun":"utun50","pid":4242})");
    h->DisableKillSwitch();
    EXPECT_FALSE(fs::exists(ks_.path));
    EXPECT_EQ(fs::symlink_status(ks_.legacy).type(), before) << "the planted thing stays";
    if (fs::exists(dir_ / "secret")) {
      EXPECT_EQ(*ReadOwnedFile((dir_ / "secret").string()), "secret");
    }
    f_.ClearCalls();
  }
}

// The records folder itself is trusted only as root's own directory that no one else writes
// to; otherwise the kill switch is refused with the reason, and nothing is loaded.
TEST_F(RecordsTest, UntrustedRecordsFolderRefusesTheKillSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (folders of another owner)";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"a link",
       [this] {
         fs::create_directory(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", records_);
       },
       "is a symbolic link"},
      {"a file", [this] { Write(records_.string(), ""); }, "is not a directory"},
      {"another owner's",
       [this] {
         fs::create_directory(records_);
         ASSERT_EQ(::chown(records_.c_str(), kNobody, kNobody), 0);
       },
       "belongs to another account"},
      {"group-writable",
       [this] {
         fs::create_directory(records_);
         ::chmod(records_.c_str(), 0770);
       },
       "is writable by other accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records_);
    c.make();
    auto h = Make();
    Error e = h->EnableKillSwitch("utun50", "203.0.113.10");
    EXPECT_EQ(e.Message(), "kill switch: cannot record its state: records folder " +
                               records_.string() + " " + c.why +
                               " (not enabled: after a crash nothing could lift it)");
    EXPECT_TRUE(f_.Calls().empty());
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "killswitch-state.json"));
  }
}

// A crash across an upgrade: the record at its earlier name is still read and removed. One of
// another account there is ignored (said in the log) and left alone.
TEST_F(RecordsTest, EarlierNamesAreReadOnlyWhenOurOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another owner)";
  f_.On("pfctl -f /etc/pf.conf");
  Write(ks_.legacy, R"({"tun":"utun7","pid":0})");
  Write(route_.legacy, R"({"servers":["198.51.100.9"]})");
  auto h = Make();
  EXPECT_EQ(h->readRouteState()->dump(), R"({"servers":["198.51.100.9"]})");
  h->recoverKillSwitch(false, false);
  EXPECT_EQ(f_.Calls(), (V{"pfctl -f /etc/pf.conf"}));
  EXPECT_FALSE(fs::exists(ks_.legacy));
  h->RemoveRoutes("utun7", "198.51.100.9", "", "", "", "");
  EXPECT_FALSE(fs::exists(route_.legacy));

  // Planted by another account: not trusted, not acted on, not removed.
  f_.ClearCalls();
  f_.On("pfctl -s rules", "");
  Write(ks_.legacy, R"({"tun":"utun7","pid":1})", kNobody);
  Write(route_.legacy, R"({"servers":["192.0.2.66"]})", kNobody);
  auto planted = Make();
  EXPECT_FALSE(planted->readRouteState());
  planted->recoverKillSwitch(false, false);
  EXPECT_EQ(f_.Calls(), (V{"pfctl -s rules"})) << "no rules of ours, nothing released";
  planted->RemoveRoutes("utun7", "203.0.113.10", "", "", "", "");
  EXPECT_TRUE(fs::exists(ks_.legacy));
  EXPECT_TRUE(fs::exists(route_.legacy));
  for (const auto& p : {ks_.legacy, route_.legacy})
    EXPECT_TRUE(Logged("tun: " + p + ": not a regular file of this account (ignored)")) << p;
  for (const auto& c : f_.Calls()) EXPECT_EQ(c.find("192.0.2.66"), std::string::npos) << c;
}

}  // namespace
}  // namespace nv::tun
