#include "common/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/net/readable_watch.h"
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
    EXPECT_EQ(IntOpt(c.fd, IPPROTO_TCP, TCP_NODELAY), 1);
  }
  ::close(raw);
  // Both ends name the same two addresses, and both sockets are non-blocking.
  EXPECT_EQ((*dialled)->LocalAddr().address, (*accepted)->RemoteAddr().address);
  EXPECT_EQ((*dialled)->RemoteAddr().address, (*accepted)->LocalAddr().address);
  EXPECT_EQ((*accepted)->LocalAddr().address, (*l)->LocalAddr().address);
  for (int fd : {(*dialled)->Fd(), (*accepted)->Fd()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
}

TEST(Socket, AddressesOfAcceptedAndDialledIPv6Sockets) {
  auto l = TcpListener::Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Message();
  auto dialled = DialTCPTimeout((*l)->LocalAddr().address, 5s);
  ASSERT_TRUE(dialled);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*dialled)->RemoteAddr().address, (*l)->LocalAddr().address);
  EXPECT_EQ((*accepted)->RemoteAddr().address, (*dialled)->LocalAddr().address);
  EXPECT_TRUE((*accepted)->RemoteAddr().address.starts_with("[::1]:"));
  // Asked after the close, an address is not taken from whatever reuses the descriptor.
  (*accepted)->Close();
  EXPECT_EQ((*accepted)->LocalAddr().address, "");
}

// One descriptor per connection that no thread waits on (its socket; a waiter adds its wake
// event), given back by Close; a listener holds three.
TEST(Socket, DescriptorsPerConnectionAndListener) {
  int before = OpenFds();
  {
    // The listening socket, its wake event and the descriptor it holds back for refusing.
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    EXPECT_EQ(OpenFds() - before, 3);
    // A connection: its socket.
    auto pair = SocketPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(OpenFds() - before, 3 + 2);
    pair->first->Close();
    EXPECT_EQ(OpenFds() - before, 3 + 1);
  }
  EXPECT_EQ(OpenFds(), before);
}

using AcceptFn = void (*)(TcpListener&, const rt::ContextPtr&,
                         const std::function<void(std::shared_ptr<FdConn>)>&,
                         const std::function<void(const Error&)>&);
struct Loop {
  const char* name;
  AcceptFn accept;
};
// The loop on a thread of its own and the one on the watch keep the same promises.
const Loop kLoops[] = {{"own thread", AcceptLoop}, {"on the watch", AcceptOnWatch}};

// Whether the far end closed c: end of stream or a reset, as opposed to still waiting.
bool ClosedByPeer(FdConn& c) {
  c.SetReadDeadline(std::chrono::system_clock::now() + 20s);
  uint8_t b;
  auto r = c.Read({&b, 1});
  return r.err && !r.err.IsKind(ErrKind::kTimeout);
}

// Whether the far end closed c cleanly: an end of stream, not a reset.
// Asked of the socket itself: at the limit a waiting FdConn cannot make its wake event.
bool EndedByPeer(FdConn& c) {
  pollfd p{c.Fd(), POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  uint8_t b;
  const ssize_t n = ::recv(c.Fd(), &b, 1, 0);
  EXPECT_EQ(n, 0) << (n < 0 ? std::strerror(errno) : "data");
  return n == 0;
}

// Out of descriptors, a listener refuses each waiting connection at once (the client sees it
// closed rather than waiting in the queue for a descriptor that may never come), reports the
// shortage once for the whole burst, and keeps listening: once descriptors are free it serves
// again.
// A refusal is a clean close (an end of stream), also from a listener whose connections come cut
// on exit.
TEST(Socket, AcceptLoopOutlivesDescriptorExhaustion) {
  for (const auto& [lp, what] : {std::pair{kLoops[0], ListenFor::kAny},
                                 std::pair{kLoops[1], ListenFor::kAny},
                                 std::pair{kLoops[1], ListenFor::kRelays}}) {
    SCOPED_TRACE(std::string(lp.name) + (what == ListenFor::kRelays ? ", for relays" : ""));
    // Made before any limit is lowered: the watch needs descriptors of its own.
    (void)ReadableWatch::Shared();
    auto l = TcpListener::Listen("127.0.0.1:0", what);
    ASSERT_TRUE(l);
    // Two clients wait in the backlog.
    auto waiting = DialTCPTimeout((*l)->LocalAddr().address, 5s);
    ASSERT_TRUE(waiting);
    auto later = DialTCPTimeout((*l)->LocalAddr().address, 5s);
    ASSERT_TRUE(later);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(NextFd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    rt::Event served, told;
    std::mutex mu;
    int failures = 0;
    Error first;
    std::thread loop([&, ctx = ctx] {
      lp.accept(
          **l, ctx, [&](std::shared_ptr<FdConn> c) { served.Fire(); },
          [&](const Error& e) {
            std::lock_guard<std::mutex> g(mu);
            if (failures++ == 0) first = e;
            told.Fire();
          });
    });
    EXPECT_TRUE(EndedByPeer(**waiting));
    EXPECT_TRUE(EndedByPeer(**later));
    // The clients may see their refusal before the listener has returned from it.
    EXPECT_TRUE(told.Wait(std::chrono::system_clock::now() + 20s));
    {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_EQ(failures, 1);
      EXPECT_EQ(first.Errno(), EMFILE) << first.Message();
    }
    EXPECT_FALSE(served.Fired());
    (*waiting)->Close();
    (*later)->Close();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // A refusal already under way as the limit lifts may still take the first one that comes.
    for (int tries = 0; tries < 3 && !served.Fired(); tries++) {
      auto after = DialTCPTimeout((*l)->LocalAddr().address, 5s);
      ASSERT_TRUE(after);
      EXPECT_TRUE(ClosedByPeer(**after));  // the serve function above drops it at once
    }
    EXPECT_TRUE(served.Fired());
    (*l)->Close();
    loop.join();
    cancel();
  }
}

// The slot that refusing frees is the listener's alone: another thread that opens descriptors
// all the while (a dial, a timer of another connection) must not take it, or every client that
// comes after would wait in the queue until some descriptor frees up.
TEST(Socket, RefusalAtTheLimitOutlastsOtherThreadsOpeningDescriptors) {
  for (const Loop& lp : kLoops) {
    SCOPED_TRACE(lp.name);
    // Made before any limit is lowered: the watch needs descriptors of its own.
    (void)ReadableWatch::Shared();
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    std::vector<std::shared_ptr<FdConn>> waiting;
    for (int i = 0; i < 16; i++) {
      auto c = DialTCPTimeout((*l)->LocalAddr().address, 5s);
      ASSERT_TRUE(c);
      waiting.push_back(*c);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(NextFd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    std::atomic<bool> stop{false};
    std::vector<int> taken;
    std::thread thief([&] {
      while (!stop.load()) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) taken.push_back(fd);
      }
    });
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::thread loop([&, ctx = ctx] {
      lp.accept(**l, ctx, [](std::shared_ptr<FdConn>) {}, nullptr);
    });
    const auto until = std::chrono::system_clock::now() + 20s;
    int refused = 0;
    for (auto& c : waiting) {
      c->SetReadDeadline(until);
      uint8_t b;
      auto r = c->Read({&b, 1});
      refused += r.err && !r.err.IsKind(ErrKind::kTimeout);
    }
    stop.store(true);
    thief.join();
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(refused, 16) << taken.size() << " descriptor(s) taken by the other thread";
    (*l)->Close();
    loop.join();
    cancel();
  }
}

// A connection the server cannot start a thread for (the system's task limit) is refused with
// a reset and told once for the burst; the loop, and with it the process, goes on serving.
TEST(Socket, AcceptLoopRefusesWhatItHasNoThreadFor) {
  for (const Loop& lp : kLoops) {
    SCOPED_TRACE(lp.name);
    // Made before any limit is lowered: the watch needs descriptors of its own.
    (void)ReadableWatch::Shared();
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::atomic<int> refuse{2};
    rt::Event served;
    std::mutex mu;
    std::vector<Error> told;
    std::thread loop([&, ctx = ctx] {
      lp.accept(
          **l, ctx,
          [&](std::shared_ptr<FdConn> c) {
            if (refuse.fetch_sub(1) > 0) {
              throw std::system_error(EAGAIN, std::generic_category(), "thread");
            }
            served.Fire();
          },
          [&](const Error& e) {
            std::lock_guard<std::mutex> g(mu);
            told.push_back(e);
          });
    });
    for (int i = 0; i < 2; i++) {
      // The reset may come before the dial has seen its connection complete: refused either way.
      auto c = DialTCPTimeout((*l)->LocalAddr().address, 5s);
      if (!c) {
        EXPECT_EQ(c.error().Errno(), ECONNRESET) << "dial " << i << ": " << c.error().Message();
        continue;
      }
      uint8_t b;
      auto r = (*c)->Read({&b, 1});
      EXPECT_TRUE(r.err && !r.err.Is(ErrEOF))
          << "refused connection " << i << ": " << r.err.Message();
      (*c)->Close();
    }
    auto after = DialTCPTimeout((*l)->LocalAddr().address, 5s);
    ASSERT_TRUE(after);
    EXPECT_TRUE(served.Wait(std::chrono::system_clock::now() + 20s));
    {
      std::lock_guard<std::mutex> g(mu);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].Errno(), EAGAIN) << told[0].Message();
    }
    (*l)->Close();
    loop.join();
    cancel();
  }
}

// A burst of connections is taken by the watch: each is served on the watch's thread, and the
// thread that asked only waits for the end, which the listener's close and the context's each
// bring.
TEST(Socket, AcceptOnWatchTakesABurstOnTheWatch) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "ended by the listener's close" : "ended by the context");
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    constexpr int kBurst = 200;  // more than a turn takes
    std::vector<std::shared_ptr<FdConn>> clients;
    for (int i = 0; i < kBurst; i++) {
      auto c = DialTCPTimeout((*l)->LocalAddr().address, 5s);
      ASSERT_TRUE(c);
      clients.push_back(*c);
    }
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::atomic<int> served{0}, elsewhere{0};
    rt::Event all;
    std::thread loop([&, ctx = ctx] {
      AcceptOnWatch(
          **l, ctx,
          [&](std::shared_ptr<FdConn> c) {
            if (!ReadableWatch::OnWatchThread()) elsewhere++;
            c->Close();
            if (++served == kBurst) all.Fire();
          },
          nullptr);
    });
    EXPECT_TRUE(all.Wait(std::chrono::system_clock::now() + 20s)) << served.load();
    EXPECT_EQ(elsewhere.load(), 0);
    for (auto& c : clients) EXPECT_TRUE(ClosedByPeer(*c));
    if (byClose) {
      (*l)->Close();
    } else {
      cancel();
    }
    loop.join();
    cancel();
  }
}

// A relay's local sockets come from the listener with the options the relay would give each,
// and every way of ending one still ends it as asked: a close or a lingering close as an end of
// stream after what was sent, a reset as a reset.
TEST(Socket, ConnectionsForRelaysComeWithTheirOptions) {
  enum class End { kClose, kLinger, kReset, kDropped };
  for (End end : {End::kClose, End::kLinger, End::kReset, End::kDropped}) {
    SCOPED_TRACE(int(end));
    auto l = TcpListener::Listen("127.0.0.1:0", ListenFor::kRelays);
    ASSERT_TRUE(l);
    auto client = DialTCPTimeout((*l)->LocalAddr().address, 5s);
    ASSERT_TRUE(client);
    auto accepted = (*l)->Accept();
    ASSERT_TRUE(accepted);
    std::shared_ptr<FdConn> c = std::move(*accepted);
    EXPECT_EQ(IntOpt(c->Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT), int(kLocalUnsentLimit));
    linger cut{};
    socklen_t len = sizeof cut;
    ASSERT_EQ(::getsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &cut, &len), 0);
    EXPECT_EQ(cut.l_onoff, 1);
    EXPECT_EQ(cut.l_linger, 0);
    // What it knows it has is not set again; what differs is.
    c->LimitUnsent(kLocalUnsentLimit);
    c->LimitUnsent(2 * kLocalUnsentLimit);
    EXPECT_EQ(IntOpt(c->Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT), int(2 * kLocalUnsentLimit));

    // A reset drops what was sent before it: only the ends that keep it send some.
    const uint8_t last[3] = {'e', 'n', 'd'};
    if (end != End::kReset) {
      ASSERT_FALSE(WriteAll(*c, last).err);
    }
    switch (end) {
      case End::kClose:
        c->Close();
        break;
      case End::kLinger:
        c->CloseLingering(1s);
        break;
      case End::kReset:
        (void)c->Reset();
        break;
      case End::kDropped:
        c.reset();
        break;
    }
    (*client)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    uint8_t got[8];
    if (end == End::kReset) {
      auto r = (*client)->Read(got);
      EXPECT_TRUE(r.err && !r.err.IsKind(ErrKind::kTimeout)) << "no reset";
      EXPECT_FALSE(r.err.IsKind(ErrKind::kEof)) << "an end of stream, not a reset";
      continue;
    }
    auto r = ReadFull(**client, std::span<uint8_t>(got, 3));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(got, got + 3), "end");
    EXPECT_TRUE((*client)->Read(got).err.IsKind(ErrKind::kEof));
  }
}

// Work the watch's own thread posts runs on that thread once the turn it was posted in is done:
// after the call that posted it has returned, with no other event to wake the watch, and a post
// from posted work runs too.
TEST(Socket, APostFromTheWatchRunsAfterItsTurn) {
  auto& watch = ReadableWatch::Shared();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(std::move(s));
  };
  rt::Event done;
  ASSERT_TRUE(watch.Post([&] {
    ASSERT_TRUE(watch.Post([&] {
      EXPECT_TRUE(ReadableWatch::OnWatchThread());
      note("posted");
      ASSERT_TRUE(watch.Post([&] {
        note("posted by the posted");
        done.Fire();
      }));
    }));
    note("poster returns");
  }));
  ASSERT_TRUE(done.Wait(std::chrono::system_clock::now() + 20s));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order,
            (std::vector<std::string>{"poster returns", "posted", "posted by the posted"}));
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
