// ioreg: the power manager's root entry with the staged (or full-wake) capabilities.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake_runner.h"
#include "platform/macemu/applets.h"

namespace nv::macemu {
namespace {

// Spells the expected text out a second time instead of sharing it with the applet, so a change to
// any byte of the output makes the tests fail.
std::string Dump(const std::string& caps) {
  return "+-o IOPMrootDomain  <class IOPMrootDomain, id 0x100000100, registered, matched, active, "
         "busy 0 (0 ms), retain 40>\n"
         "  | {\n"
         "  | \"IOClass\" = \"IOPMrootDomain\"\n"
         "  | \"IOProviderClass\" = \"IOResources\"\n"
         "  | \"IOSleepSupported\" = Yes\n"
         "  | \"System Capabilities\" = " +
         caps +
         "\n"
         "  | }\n";
}

// Each test has its own state folder, and each Run builds a new Env on it, so the staged file is
// what carries over between calls.
class IoregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("macemu-ioreg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the text as given, without adding a newline, so the cases control every byte that the
  // applet reads.
  void Stage(const std::string& content) { std::ofstream(dir_ / "power") << content; }
  struct Out {
    int rc;
    std::string out, err;
  };
  Out Run(Args args) {
    // dir_ itself is the state folder, which makes dir_/power the file that the applet opens.
    Env env{f_, dir_.string()};
    AppletIO io;
    int rc = IoregApplet(args, env, io);
    return {rc, io.out, io.err};
  }

  platform::FakeRunner f_;
  std::filesystem::path dir_;
};

const Args kQuery = {"-n", "IOPMrootDomain", "-d1", "-r"};

// Covers the missing file, which reads as 3, blanks on either side of the number, and the top of
// the 32-bit range, 4294967295.
TEST_F(IoregTest, RootDomainWithStagedCapabilities) {
  struct {
    const char* staged;  // null: no file
    std::string caps;
  } cases[] = {
      {nullptr, "3"},  // a full wake
      {"1\n", "1"},    // a maintenance wake
      {" 0 ", "0"},
      {"4294967295", "4294967295"},
  };
  for (const auto& c : cases) {
    // Each case starts without the file; otherwise a case with no staged text would read the value
    // of the one before.
    std::filesystem::remove(dir_ / "power");
    if (c.staged) Stage(c.staged);
    Out o = Run(kQuery);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.out, Dump(c.caps));
    EXPECT_EQ(o.err, "");
  }
  // The flags in another order and the depth as two words are the same query.
  std::filesystem::remove(dir_ / "power");
  EXPECT_EQ(Run({"-r", "-d", "1", "-n", "IOPMrootDomain"}).out, Dump("3"));
  // The answer comes from the state folder alone: no external tool may have been run.
  EXPECT_TRUE(f_.Calls().empty());
}

// The first five cases fail on their arguments and the others on the file's content. A minus sign
// is not accepted for an unsigned value, and 4294967296 is one more than 32 bits can hold, so
// neither may wrap round to some other capability.
TEST_F(IoregTest, OtherQueriesAndBadStateFailClearly) {
  struct {
    Args args;
    const char* staged;
    std::string err;
  } cases[] = {
      {{}, nullptr, "ioreg: unsupported arguments: \nusage: ioreg -n IOPMrootDomain -d1 -r\n"},
      {{"-l"},
       nullptr,
       "ioreg: unsupported arguments: -l\nusage: ioreg -n IOPMrootDomain -d1 -r\n"},
      {{"-n", "IOUSB", "-d1", "-r"},
       nullptr,
       "ioreg: unsupported arguments: -n IOUSB -d1 -r\nusage: ioreg -n IOPMrootDomain -d1 -r\n"},
      {{"-n", "IOPMrootDomain", "-d1"},
       nullptr,
       "ioreg: unsupported arguments: -n IOPMrootDomain -d1\n"
       "usage: ioreg -n IOPMrootDomain -d1 -r\n"},
      {{"-n", "IOPMrootDomain", "-d2", "-r"},
       nullptr,
       "ioreg: unsupported arguments: -n IOPMrootDomain -d2 -r\n"
       "usage: ioreg -n IOPMrootDomain -d1 -r\n"},
      {kQuery, "dark", "ioreg: bad power state in " + (dir_ / "power").string() + ": \"dark\"\n"},
      {kQuery, "", "ioreg: bad power state in " + (dir_ / "power").string() + ": \"\"\n"},
      {kQuery, "-1", "ioreg: bad power state in " + (dir_ / "power").string() + ": \"-1\"\n"},
      {kQuery, "4294967296",
       "ioreg: bad power state in " + (dir_ / "power").string() + ": \"4294967296\"\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "power");
    if (c.staged) Stage(c.staged);
    Out o = Run(c.args);
    EXPECT_EQ(o.rc, 1);
    // Nothing goes to standard output on failure, so a caller that parses it cannot mistake part
    // of an entry for an answer.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace nv::macemu
