#include "client/transport/carrier.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "client/transport/async_test_util.h"
#include "common/encoding.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"

namespace nv::transport {
namespace {

using securetest::Threads;

int OpenFds() {
  // The shared watch's own descriptors come with its first use, and stay.
  net::ReadableWatch::Shared();
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

// A port nothing listens on.
int RefusedPort() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  return (*l)->Port();
}

// A loopback listener whose accept queue is full: the kernel drops the SYNs of every further
// connect, which then waits as one to an unreachable server does.
class Blackhole {
 public:
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // A backlog of 0 holds one connection; it fills the queue.
    auto filler = net::DialTCPTimeout(Addr(), std::chrono::seconds(10));
    EXPECT_TRUE(filler.ok()) << filler.error().Message();
    filler_ = *filler;
  }
  ~Blackhole() {
    filler_->Close();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  net::StreamConnPtr filler_;
};

// One dial through the async entry: done's result, and how often done was called.
using Outcome = securetest::DoneOutcome<Carrier>;

struct FailureCase {
  std::string name;
  std::function<CarrierOptions()> opts;
  std::string want;  // a regular expression for the whole text
};

std::vector<FailureCase> Failures(const std::string& refused) {
  return {
      {"refused", [=] { return CarrierOptions{.address = refused}; },
       "dial tcp " + refused + ": connect: connection refused"},
      {"name not found",
       [] { return CarrierOptions{.address = "no-such-host.invalid:443"}; },
       "dial tcp: lookup no-such-host\\.invalid: no such host"},
      {"bad port", [] { return CarrierOptions{.address = "127.0.0.1:http2"}; },
       "dial tcp 127\\.0\\.0\\.1:http2: invalid port \"http2\""},
      {"protect hook refuses",
       [=] {
         CarrierOptions o{.address = refused};
         o.protect = [](int) { return false; };
         return o;
       },
       "protect fd [0-9]+ failed"},
      {"platform hook fails",
       [=] {
         CarrierOptions o{.address = refused};
         o.dial = [](const std::string&) { return -1; };
         return o;
       },
       "platform socket for " + refused + ": fd -1"},
      {"adopted socket refused",
       [=] {
         CarrierOptions o{.address = refused};
         o.dial = [](const std::string&) { return ::socket(AF_INET, SOCK_STREAM, 0); };
         o.protect = [](int) { return false; };
         return o;
       },
       "protect adopted fd [0-9]+ failed"},
  };
}

TEST(DialCarrier, FailuresKeepTheirTexts) {
  const std::string refused = "127.0.0.1:" + std::to_string(RefusedPort());
  for (const auto& c : Failures(refused)) {
    SCOPED_TRACE(c.name);
    int before = OpenFds();
    auto r = DialCarrier(c.opts());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(r.error().Message(), std::regex(c.want))) << r.error().Message();
    EXPECT_EQ(OpenFds(), before);

    Outcome out;
    DialCarrierAsync(c.opts(), out.Done());
    ASSERT_TRUE(out.Wait());
    ASSERT_FALSE(out.result->ok());
    EXPECT_TRUE(std::regex_match(out.result->error().Message(), std::regex(c.want)))
        << out.result->error().Message();
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(OpenFds(), before);
  }
}

// The limit runs out while the connect waits: the socket is closed and the text is the one a
// connect deadline gives, whichever entry waits.
TEST(DialCarrier, LimitEndsAWaitingConnect) {
  Blackhole hole;
  const std::string want = "dial tcp " + hole.Addr() + ": i/o timeout";
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "async");
    rt::FakeClock clock;
    CarrierOptions o{.address = hole.Addr(), .limit = std::chrono::seconds(20), .clock = &clock};
    int before = OpenFds();
    Outcome out;
    std::thread t;
    if (blocking) {
      t = std::thread([&] { out.Done()(DialCarrier(o)); });
    } else {
      DialCarrierAsync(o, out.Done());
    }
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(19));
    {
      std::lock_guard<std::mutex> l(out.mu);
      EXPECT_FALSE(out.result.has_value());
    }
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(out.Wait());
    if (t.joinable()) t.join();
    ASSERT_FALSE(out.result->ok());
    EXPECT_EQ(out.result->error().Message(), want);
    EXPECT_TRUE(out.result->error().IsKind(ErrKind::kTimeout));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(OpenFds(), before);
  }
}

// The limit runs out while a hook holds the dial on a worker: the dial ends only once the hook
// has returned and its socket is closed, with the text a connect deadline gives.
TEST(DialCarrierAsync, LimitDuringAHookWaitsForIt) {
  auto l = net::TcpListener::Listen("127.0.0.1:0").value();
  rt::FakeClock clock;
  int before = OpenFds();
  Outcome out;
  CarrierOptions o{.address = l->LocalAddr().address, .limit = std::chrono::seconds(20),
                   .clock = &clock};
  o.protect = [&](int) {
    clock.Advance(std::chrono::seconds(20));
    std::lock_guard<std::mutex> g(out.mu);
    EXPECT_FALSE(out.result.has_value()) << "ended while the hook held its socket";
    return true;
  };
  DialCarrierAsync(o, out.Done());
  ASSERT_TRUE(out.Wait());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Message(), "dial tcp " + l->LocalAddr().address + ": i/o timeout");
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(OpenFds(), before);
}

// A connect that waits holds no thread: many of them park on the watch, the call returns at
// once, no worker is busy, and each ends with the limit's text when the clock passes it.
TEST(DialCarrierAsync, WaitingDialsHoldNoThread) {
  Blackhole hole;
  rt::FakeClock clock;
  constexpr int kDials = 100;
  int fds = OpenFds();
  int threads = Threads();
  std::vector<std::unique_ptr<Outcome>> outs;
  for (int i = 0; i < kDials; i++) {
    outs.push_back(std::make_unique<Outcome>());
    DialCarrierAsync({.address = hole.Addr(), .limit = std::chrono::seconds(20), .clock = &clock},
                     outs.back()->Done());
  }
  // The watch's thread may start with the first.
  EXPECT_LE(Threads(), threads + 1);
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);
  EXPECT_EQ(OpenFds(), fds + kDials);
  for (auto& o : outs) {
    std::lock_guard<std::mutex> l(o->mu);
    EXPECT_FALSE(o->result.has_value());
  }
  clock.Advance(std::chrono::seconds(20));
  for (auto& o : outs) {
    ASSERT_TRUE(o->Wait());
    ASSERT_FALSE(o->result->ok());
    EXPECT_EQ(o->result->error().Message(), "dial tcp " + hole.Addr() + ": i/o timeout");
    EXPECT_EQ(o->calls, 1);
  }
  EXPECT_EQ(OpenFds(), fds);
}

// The connect finishes on the watch: the carrier is the caller's with its limit still running
// for the steps after it, and a cancelled caller ends a waiting dial with its own reason.
TEST(DialCarrierAsync, ConnectsAndHandsOverTheLimit) {
  auto l = net::TcpListener::Listen("127.0.0.1:0").value();
  rt::FakeClock clock;
  Outcome out;
  DialCarrierAsync({.address = l->LocalAddr().address, .limit = std::chrono::seconds(20),
                    .clock = &clock},
                   out.Done());
  ASSERT_TRUE(out.Wait());
  ASSERT_TRUE(out.result->ok()) << out.result->error().Message();
  Carrier& c = **out.result;
  EXPECT_EQ(c.conn->RemoteAddr().address, l->LocalAddr().address);
  EXPECT_EQ(c.limit->Deadline(), clock.Now() + std::chrono::seconds(20));
  EXPECT_FALSE(c.limit->IsDone());
  auto peer = l->Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(c.conn->Write(AsBytes(std::string("x"))).err);

  Blackhole hole;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  Outcome waiting;
  DialCarrierAsync({.address = hole.Addr(), .ctx = ctx}, waiting.Done());
  cancel();
  ASSERT_TRUE(waiting.Wait());
  ASSERT_FALSE(waiting.result->ok());
  EXPECT_EQ(waiting.result->error().Message(), "dial tcp " + hole.Addr() + ": context canceled");
}

}  // namespace
}  // namespace nv::transport
