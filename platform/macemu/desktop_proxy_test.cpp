// The SOCKS proxy mirrored into GNOME's settings (a scripted gsettings) and KDE's kioslaverc (a
// file in a private folder), and taken back exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fake_runner.h"
#include "platform/macemu/applets.h"
#include "platform/macemu/desktopproxy.h"

namespace nv::macemu {
namespace {

using json = nlohmann::ordered_json;
using platform::FakeRunner;

// Gives each test its own configuration folder, named by process and test, and points
// XDG_CONFIG_HOME at it. f_ stands in for the commands and saved_ for the record kept between
// runs; both live for one test, so an on and a later off share them.
class DesktopProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("macemu-desktop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // Clears what the machine running the tests may have set, so no real desktop takes part. A
    // test brings in GNOME by setting the bus address, and KDE by setting its variable or writing
    // kioslaverc.
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"})
      ::unsetenv(v);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  // Env is built anew for each call, but f_ and saved_ carry over, so off finds what on recorded.
  DesktopProxyOutcome Mirror(bool on, std::string port = "1080") {
    Env env{f_, dir_.string()};
    return MirrorSocksProxy(env, saved_, on, "127.0.0.1", port);
  }
  std::string Kde() {
    // A missing file reads as an empty string, so tests that care about the difference also check
    // that the file exists.
    std::ifstream f(dir_ / "kioslaverc");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // code under test reads it.
  void WriteKde(const std::string& text) { std::ofstream(dir_ / "kioslaverc") << text; }

  FakeRunner f_;
  json saved_ = json::object();
  std::filesystem::path dir_;
};

TEST_F(DesktopProxy, NoDesktopTakesNothing) {
  EXPECT_FALSE(Mirror(true).applied);
  // Not even a reading command is run: without a bus address the GNOME side returns first, and
  // without a file or variable the KDE side does.
  EXPECT_TRUE(f_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kioslaverc"));
}

// kioslaverc keeps every other line; off puts back the values (or their absence) that were there.
TEST_F(DesktopProxy, KdeSettingIsSetAndPutBack) {
  // Each case gives the file before and after on; off must bring back the first text. The cases
  // cover adding the group, replacing both keys in place, and adding them after the group's last
  // line but before the blank line that follows it.
  struct {
    const char* name;
    std::string before;
    std::string on;
  } cases[] = {
      {"no file", "", "[Proxy Settings]\nProxyType=1\nsocksProxy=socks://127.0.0.1 1080\n"},
      {"other groups and keys",
       "[Cache]\nMaxSize=10\n\n[Proxy Settings]\nNoProxyFor=localhost\nProxyType=0\n"
       "socksProxy=socks://corp 1080\n\n[Other]\nA=b\n",
       "[Cache]\nMaxSize=10\n\n[Proxy Settings]\nNoProxyFor=localhost\nProxyType=1\n"
       "socksProxy=socks://127.0.0.1 1080\n\n[Other]\nA=b\n"},
      {"group without the keys", "[Proxy Settings]\nNoProxyFor=x\n\n[B]\nC=d\n",
       "[Proxy Settings]\nNoProxyFor=x\nProxyType=1\nsocksProxy=socks://127.0.0.1 "
       "1080\n\n[B]\nC=d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saved_ = json::object();
    std::filesystem::remove(dir_ / "kioslaverc");
    // Empty means no file, so only the variable can show that KDE is there. In the other cases the
    // variable is unset and the file alone must be enough.
    if (c.before.empty()) {
      ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    } else {
      ::unsetenv("XDG_CURRENT_DESKTOP");
      WriteKde(c.before);
    }
    EXPECT_TRUE(Mirror(true).applied);
    EXPECT_EQ(Kde(), c.on);
    EXPECT_TRUE(Mirror(true).applied);  // a second service: the first values stay the saved ones
    // One off undoes both on calls, since the record is not counted per service.
    EXPECT_EQ(Mirror(false).error, "");
    EXPECT_EQ(Kde(), c.before);
    // Reading gives an empty string for both a missing and an empty file, so this proves that a
    // file made by on was deleted.
    EXPECT_EQ(std::filesystem::exists(dir_ / "kioslaverc"), !c.before.empty());
    EXPECT_FALSE(saved_.contains("kde"));
  }
}

// In a session, running KDE programs are told to read the setting again, after on and off.
TEST_F(DesktopProxy, KdeProgramsAreToldToRereadIt) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  const std::string reread =
      "dbus-send --session --type=signal /KIO/Scheduler "
      "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:";
  f_.On(reread);
  EXPECT_TRUE(Mirror(true).applied);  // gsettings fails here: KDE alone took it
  Mirror(false);
  std::vector<std::string> sent;
  for (const auto& c : f_.Calls())
    if (c.rfind("dbus-send", 0) == 0) sent.push_back(c);
  // One signal for on and one for off; other commands, such as the gsettings attempt, are filtered
  // out.
  EXPECT_EQ(sent, (std::vector<std::string>{reread, reread}));
}

TEST_F(DesktopProxy, KdeProxyChangedSinceIsLeftAlone) {
  WriteKde("[Proxy Settings]\nProxyType=0\n");
  Mirror(true);
  // ProxyType is 1 here as well, so only the address tells the user's proxy from the one that was
  // set.
  const std::string mine = "[Proxy Settings]\nProxyType=1\nsocksProxy=socks://10.0.0.5 9050\n";
  WriteKde(mine);
  Mirror(false);
  EXPECT_EQ(Kde(), mine);
  // Off without an earlier on touches nothing.
  Mirror(false);
  // The first off has already dropped the record, so the second returns before it looks at the
  // file.
  EXPECT_EQ(Kde(), mine);
}

TEST_F(DesktopProxy, KdeFileThroughALinkIsRefused) {
  std::ofstream(dir_ / "target") << "[Proxy Settings]\nProxyType=0\n";
  std::filesystem::create_symlink(dir_ / "target", dir_ / "kioslaverc");
  // The link counts as an existing file, so KDE is tried, and the refusal comes from the write
  // step.
  auto o = Mirror(true);
  EXPECT_FALSE(o.applied);
  EXPECT_NE(o.error.find("not a plain file"), std::string::npos) << o.error;
  // Reads the target directly to show that nothing was written through the link.
  std::ifstream f(dir_ / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "[Proxy Settings]\nProxyType=0\n");
}

TEST_F(DesktopProxy, KdeFolderOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  auto other = dir_ / "other";
  std::filesystem::create_directories(other);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  // kioslaverc does not exist yet, so the owner of the folder decides.
  auto o = Mirror(true);
  EXPECT_FALSE(o.applied);
  EXPECT_NE(o.error.find("belongs to another user"), std::string::npos) << o.error;
  EXPECT_FALSE(std::filesystem::exists(other / "kioslaverc"));
}

// GNOME: the values read before are written back only while the proxy is still the one set.
TEST_F(DesktopProxy, GnomeSettingIsSetAndPutBack) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  f_.AllowPrefix("gsettings set");
  // Answers to the same command are given in the order they are registered, and the last one
  // repeats. The mode is read three times: before the change, to confirm it, and at off, where
  // 'manual' is given again.
  f_.On("gsettings get org.gnome.system.proxy mode", "'auto'\n");
  f_.On("gsettings get org.gnome.system.proxy mode", "'manual'\n");
  f_.On("gsettings get org.gnome.system.proxy.socks host", "'corp'\n");
  f_.On("gsettings get org.gnome.system.proxy.socks host", "'127.0.0.1'\n");
  f_.On("gsettings get org.gnome.system.proxy.socks port", "9050\n");
  f_.On("gsettings get org.gnome.system.proxy.socks port", "1080\n");
  EXPECT_TRUE(Mirror(true).applied);
  Mirror(false);
  std::vector<std::string> sets;
  for (const auto& c : f_.Calls())
    if (c.rfind("gsettings set", 0) == 0) sets.push_back(c);
  // Both directions write host and port before mode, so the mode never switches while the address
  // is still the other one. The old values go back with the quotes they were read with.
  EXPECT_EQ(sets, (std::vector<std::string>{
                      "gsettings set org.gnome.system.proxy.socks host \"'127.0.0.1'\"",
                      "gsettings set org.gnome.system.proxy.socks port 1080",
                      "gsettings set org.gnome.system.proxy mode \"'manual'\"",
                      "gsettings set org.gnome.system.proxy.socks host \"'corp'\"",
                      "gsettings set org.gnome.system.proxy.socks port 9050",
                      "gsettings set org.gnome.system.proxy mode \"'auto'\""}));
}

TEST_F(DesktopProxy, GnomeWithoutALastingBackendOrChangedSince) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  f_.AllowPrefix("gsettings set");
  // A memory backend: the change is accepted and gone.
  f_.On("gsettings get org.gnome.system.proxy mode", "'none'\n");
  f_.On("gsettings get org.gnome.system.proxy.socks host", "''\n");
  f_.On("gsettings get org.gnome.system.proxy.socks port", "0\n");
  // The mode still reads 'none' after the change, so on reports that nothing took it and drops its
  // record.
  EXPECT_FALSE(Mirror(true).applied);
  EXPECT_FALSE(saved_.contains("gnome"));

  // Set, then the user picks another proxy: off leaves it.
  FakeRunner g;
  g.AllowPrefix("gsettings set");
  g.On("gsettings get org.gnome.system.proxy mode", "'none'\n");
  g.On("gsettings get org.gnome.system.proxy mode", "'manual'\n");
  g.On("gsettings get org.gnome.system.proxy.socks host", "''\n");
  g.On("gsettings get org.gnome.system.proxy.socks host", "'127.0.0.1'\n");
  // The third host answer is what off sees: the address has changed while the mode is still
  // 'manual'. That mismatch is enough to stop, so the port is not read again.
  g.On("gsettings get org.gnome.system.proxy.socks host", "'10.1.1.1'\n");
  g.On("gsettings get org.gnome.system.proxy.socks port", "0\n");
  Env env{g, dir_.string()};
  EXPECT_TRUE(MirrorSocksProxy(env, saved_, true, "127.0.0.1", "1080").applied);
  // Marks where the commands of off begin, since on has its own set commands in the same list.
  size_t before = g.Calls().size();
  MirrorSocksProxy(env, saved_, false, "127.0.0.1", "1080");
  for (size_t i = before; i < g.Calls().size(); i++)
    EXPECT_NE(g.Calls()[i].rfind("gsettings set", 0), 0u) << g.Calls()[i];
  // The record is dropped even though nothing was put back, so a later off has nothing to act on.
  EXPECT_FALSE(saved_.contains("gnome"));
}

// `open` of the Network preferences starts the desktop's proxy panel: the running desktop's
// first, else any installed; none is an error, never a silent success.
TEST_F(DesktopProxy, OpenNetworkPreferencesStartsTheDesktopsPanel) {
  // PATH belongs to the whole process, so it is copied here and restored at the end for the tests
  // that follow.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  auto fake = [&](const std::string& name) {
    // The script sets its own PATH because the test's PATH holds only the fake tools, and mv would
    // not be found. It writes to ran.tmp and renames it, so the waiting loop cannot read a
    // half-written file.
    std::ofstream(bin / name) << "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"" << name << " $*\" > \""
                              << (dir_ / "ran.tmp").string() << "\"\nmv \""
                              << (dir_ / "ran.tmp").string() << "\" \"" << (dir_ / "ran").string()
                              << "\"\n";
    // The search for a tool accepts only executable files.
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  };
  // Returns the status and error text on failure, else the command line the fake panel wrote. The
  // wait is at most 500 steps of 10 ms, about 5 seconds, after which the result is empty.
  auto open = [&](const char* desktop) {
    ::setenv("XDG_CURRENT_DESKTOP", desktop, 1);
    // Removes the previous panel's output, which would otherwise end the wait at once.
    std::filesystem::remove(dir_ / "ran");
    Env env{f_, dir_.string()};
    AppletIO io;
    int rc = OpenApplet({"x-apple.systempreferences:com.apple.preference.network"}, env, io);
    if (rc != 0) return "status " + std::to_string(rc) + ": " + io.err;
    // The panel runs detached: wait for what it wrote, within a bound.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "ran"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(dir_ / "ran");
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(open("GNOME"),
            "status 1: open: this desktop has no proxy settings to open (GNOME or KDE)\n");
  fake("gnome-control-center");
  fake("systemsettings");
  EXPECT_EQ(open("GNOME"), "gnome-control-center network\n");
  EXPECT_EQ(open("KDE"), "systemsettings kcm_proxy\n");
  // No other KDE tool is in the folder, so the search goes on to the GNOME panel.
  std::filesystem::remove(bin / "systemsettings");
  EXPECT_EQ(open("KDE"), "gnome-control-center network\n");
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace nv::macemu
