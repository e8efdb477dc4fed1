#include "platform/utun.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace nv::platform {
namespace {

// Each case runs in a network namespace of its own, so interfaces vanish with the process.
class UtunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(UtunTest, NamesAndBusyUnits) {
  auto a = Utun::Open("utun50");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->Name(), "utun50");
  auto b = Utun::Open("utun50");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Errno(), EBUSY);
  auto any = Utun::Open("");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->Name().rfind("utun", 0), 0u);
  auto bad = Utun::Open("tun0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Interface name must be utun[0-9]*");
}

// A persistent interface of that name that nobody holds (made by another program) is busy too:
// opening it would adopt it and leave it changed.
TEST_F(UtunTest, APersistentInterfaceIsNeverAdopted) {
  ASSERT_EQ(std::system("ip tuntap add dev utun56 mode tun"), 0);
  auto a = Utun::Open("utun56");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Errno(), EBUSY);
}

TEST_F(UtunTest, CloseWakesABlockedRead) {
  auto d = Utun::Open("utun51");
  ASSERT_TRUE(d.ok());
  Error got;
  std::thread t([&] {
    uint8_t buf[2000];
    got = (*d)->Read(buf).err;
  });
  EXPECT_FALSE((*d)->Close());
  t.join();
  EXPECT_TRUE(got.Is(ErrClosed));
  EXPECT_FALSE((*d)->Close());
  uint8_t frame[24] = {0, 0, 0, 2, 0x45};
  EXPECT_TRUE((*d)->Write(frame).err.Is(ErrClosed));
}

TEST_F(UtunTest, WriteChecksTheFamilyHeader) {
  auto d = Utun::Open("utun52");
  ASSERT_TRUE(d.ok());
  uint8_t bad[24] = {0, 0, 0, 7, 0x45};
  EXPECT_EQ((*d)->Write(bad).err.Errno(), EAFNOSUPPORT);
  uint8_t empty[4] = {0, 0, 0, 2};
  EXPECT_EQ((*d)->Write(empty).err.Errno(), EINVAL);
}

// The two-step read: nothing queued is no error; a wait ends for the caller's wake descriptor
// (which it leaves signalled) or for Close, whichever comes first.
TEST_F(UtunTest, TryReadAndWaitReadable) {
  auto d = Utun::Open("utun53");
  ASSERT_TRUE(d.ok());
  uint8_t hdr[4], pkt[2000];
  auto r = (*d)->TryReadV(hdr, pkt);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  EXPECT_TRUE((*d)->WaitReadable(wake).Is(ErrWoken));
  EXPECT_TRUE((*d)->ReadV(hdr, pkt, wake).err.Is(ErrWoken));
  uint64_t n = 0;
  EXPECT_EQ(::read(wake, &n, sizeof n), 8);  // still signalled: draining is the caller's
  EXPECT_EQ(n, 1u);

  Error got;
  std::thread t([&] { got = (*d)->WaitReadable(wake); });
  EXPECT_FALSE((*d)->Close());
  t.join();
  EXPECT_TRUE(got.Is(ErrClosed));
  EXPECT_TRUE((*d)->TryReadV(hdr, pkt).err.Is(ErrClosed));
  EXPECT_TRUE((*d)->WaitReadable().Is(ErrClosed));
  ::close(wake);
}

}  // namespace
}  // namespace nv::platform
