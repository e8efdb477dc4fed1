#include "common/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/rt/waitable.h"

namespace nv::net {
namespace {

using namespace std::chrono_literals;

int IntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The descriptor number the next open would get: with the soft limit set to it, every new
// descriptor fails with EMFILE.
int NextFd() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

int OpenFds() {
  int n = 0;
  for (int fd = 0; fd < 4096; fd++) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// A silently vanished peer host must not hold a connection for ever: every TCP socket the
// helpers hand out probes an idle peer.
TEST(Socket, KeepAliveOnDialledAcceptedAndAdoptedSockets) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto dialled = DialTCPTimeout((*l)->LocalAddr().address, 5s);
  ASSERT_TRUE(dialled);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  ASSERT_FALSE(ProtectFd(raw, nullptr));
  struct {
    const char* name;
    int fd;
  } cases[] = {{"dialled", (*dialled)->Fd()}, {"accepted", (*accepted)->Fd()}, {"adopted", raw}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntOpt(c.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOpt(c.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(IntOpt(c.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(IntOpt(c.fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  }
  ::close(raw);
}

// Three descriptors per connection (the socket and one wake event per direction), all given
// back by Close; a listener holds two.
TEST(Socket, DescriptorsPerConnectionAndListener) {
  int before = OpenFds();
  {
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    EXPECT_EQ(OpenFds() - before, 2);
    auto pair = SocketPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(OpenFds() - before, 2 + 2 * 3);
    pair->first->Close();
    EXPECT_EQ(OpenFds() - before, 2 + 3);
  }
  EXPECT_EQ(OpenFds(), before);
}

// Out of descriptors, a listener reports the failure, waits and tries again; once descriptors
// are free it serves the connection that waited meanwhile.
TEST(Socket, AcceptLoopOutlivesDescriptorExhaustion) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto client = DialTCPTimeout((*l)->LocalAddr().address, 5s);  // waits in the backlog
  ASSERT_TRUE(client);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(NextFd());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::Event failed, served;
  std::atomic<int> failures{0};
  Error first;
  std::thread loop([&, ctx = ctx] {
    AcceptLoop(
        **l, ctx, [&](std::shared_ptr<FdConn> c) { served.Fire(); },
        [&](const Error& e) {
          if (failures++ == 0) first = e;
          if (failures == 2) failed.Fire();  // retried, not given up
        });
  });
  bool sawFailures = failed.Wait(std::chrono::system_clock::now() + 20s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(sawFailures);
  EXPECT_TRUE(served.Wait(std::chrono::system_clock::now() + 20s));
  (*l)->Close();
  loop.join();
  cancel();
  EXPECT_EQ(first.Errno(), EMFILE) << first.Message();
}

TEST(Socket, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace nv::net
