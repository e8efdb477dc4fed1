#include "common/net/fd_conn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/net/socket.h"

namespace nv::net {
namespace {

using namespace std::chrono_literals;

TEST(FdConn, ReadWriteAndEof) {
  auto p = TcpPair();
  ASSERT_TRUE(p) << p.error().Message();
  auto [a, b] = *p;
  const std::string msg = "hello";
  EXPECT_EQ(WriteAll(*a, AsBytes(msg)).n, 5u);
  uint8_t buf[5];
  auto r = ReadFull(*b, buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), msg);
  EXPECT_EQ(b->RemoteAddr().address, a->LocalAddr().address);
  a->Close();
  EXPECT_TRUE(b->Read(buf).err.Is(ErrEOF));
}

// A half-closed side has sent its last byte but still reads the answer.
TEST(FdConn, CloseWriteKeepsTheReadSide) {
  auto p = TcpPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  ASSERT_EQ(WriteAll(*a, AsBytes(std::string("req"))).n, 3u);
  ASSERT_FALSE(a->CloseWrite());
  uint8_t buf[8];
  ASSERT_FALSE(ReadFull(*b, std::span<uint8_t>(buf, 3)).err);
  EXPECT_TRUE(b->Read(buf).err.Is(ErrEOF));
  ASSERT_EQ(WriteAll(*b, AsBytes(std::string("resp"))).n, 4u);
  ASSERT_FALSE(ReadFull(*a, std::span<uint8_t>(buf, 4)).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "resp");
  EXPECT_TRUE(a->Write(AsBytes(std::string("x"))).err);
  a->Close();
  EXPECT_TRUE(a->CloseWrite().Is(ErrClosed));
}

// Fills the connection from a until neither a's send queue nor the peer's receive queue takes
// more; returns how many bytes that was.
size_t FillUntilFull(FdConn& a) {
  std::vector<uint8_t> chunk(65536, 0x5a);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::send(a.Fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += size_t(n);
  }
}

bool DescriptorClosedWithin(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (::fcntl(fd, F_GETFD) != -1) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A side that closes while its last bytes are still queued and its peer still sends: the peer
// reads every byte, then the end of stream, and no reset (a plain close resets the connection
// as soon as the peer's bytes arrive, and the peer loses the queued ones). The descriptor goes
// once the peer has ended its side, or `limit` after it took the last byte if it never does.
TEST(FdConn, CloseLingeringLetsThePeerReadToTheEnd) {
  for (bool peer_ends : {true, false}) {
    SCOPED_TRACE(peer_ends ? "the peer ends its side" : "the peer never ends its side");
    auto p = TcpPair();
    ASSERT_TRUE(p);
    auto [a, b] = *p;
    const int fd = a->Fd();
    const size_t queued = FillUntilFull(*a);
    ASSERT_GT(queued, 0u);
    ASSERT_EQ(WriteAll(*b, AsBytes(std::string("before"))).n, 6u);  // unread when a closes
    EXPECT_FALSE(a->CloseLingering(peer_ends ? std::chrono::milliseconds(60s) : 50ms));
    EXPECT_TRUE(a->Read(std::span<uint8_t>()).err.Is(ErrClosed));
    EXPECT_TRUE(a->Write(AsBytes(std::string("x"))).err.Is(ErrClosed));
    ASSERT_EQ(WriteAll(*b, AsBytes(std::string("after"))).n, 5u);  // arrives after the close

    ASSERT_FALSE(b->SetReadDeadline(std::chrono::system_clock::now() + 30s));
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    IoResult r;
    while (!(r = b->Read(buf)).err) got += r.n;
    EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
    EXPECT_EQ(got, queued);
    if (peer_ends) b->Close();
    EXPECT_TRUE(DescriptorClosedWithin(fd, 10s));
    b->Close();
  }
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A peer that neither reads nor ends its side would keep every lingering close's descriptors for
// the longest linger: at a usual descriptor limit a few hundred closes a minute would leave none
// for new connections. Beyond a share of the limit a close is abrupt and frees them at once.
TEST(FdConn, LingeringClosesAreBoundedInNumber) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto ln = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(
      (*ln)->LocalAddr().address.substr((*ln)->LocalAddr().address.rfind(':') + 1))));
  const int base = OpenDescriptors();
  // The peers: bare sockets, one descriptor each, that never read and never end.
  constexpr int kCloses = 200;
  std::vector<int> peers;
  std::vector<std::shared_ptr<FdConn>> ours;
  for (int i = 0; i < kCloses; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto a = (*ln)->Accept();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ours.push_back(*a);
    ASSERT_EQ(::send(fd, "unread", 6, MSG_NOSIGNAL), 6);  // a close with it would reset
    ASSERT_GT(FillUntilFull(**a), 0u);
  }
  for (auto& a : ours) EXPECT_FALSE(a->CloseLingering(std::chrono::milliseconds(60s)));
  ours.clear();
  // Each lingering close keeps its socket and a timer; at most a quarter of the limit goes to
  // them together, beside the few the watch and the timer service open on first use.
  const int held = OpenDescriptors() - base - kCloses;
  EXPECT_LE(held, 1024 / 4 + 8);
  for (int fd : peers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(FdConn, CloseFromAnotherThreadUnblocksRead) {
  auto p = TcpPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  std::thread t([b = b] {
    uint8_t buf[16];
    auto r = b->Read(buf);
    EXPECT_TRUE(r.err.IsKind(ErrKind::kClosed)) << r.err.Message();
  });
  std::this_thread::sleep_for(20ms);  // let the read block; the close must still reach it
  EXPECT_FALSE(b->Close());
  t.join();
  EXPECT_EQ(b->Close(), Error());  // same result every time
  EXPECT_TRUE(b->Read(std::span<uint8_t>()).err.Is(ErrClosed));
}

// The ways a read stops blocking, for the tables of the waits below.
struct ReadableCase {
  const char* name;
  std::function<void(FdConn& a, FdConn& b)> cause;  // a is the peer, b waits
  bool immediate;                                   // cause runs before the wait
  std::optional<ErrKind> read_kind;                 // none: the read returns data
};

std::vector<ReadableCase> ReadableCauses() {
  return {
      {"data arrives", [](FdConn& a, FdConn&) { WriteAll(a, AsBytes(std::string("x"))); }, false,
       std::nullopt},
      {"data already there", [](FdConn& a, FdConn&) { WriteAll(a, AsBytes(std::string("x"))); },
       true, std::nullopt},
      {"peer closes", [](FdConn& a, FdConn&) { a.Close(); }, false, ErrKind::kEof},
      {"closed here", [](FdConn&, FdConn& b) { b.Close(); }, false, ErrKind::kClosed},
  };
}

// WaitReadable blocks until the Read after it would not: each way that can happen, the Read
// that follows, and that it neither consumes data nor outlives its cause.
TEST(FdConn, WaitReadableReturnsForEachWayAReadWouldNotBlock) {
  auto cases = ReadableCauses();
  cases.insert(cases.end(), {
      {"deadline set while waiting",
       [](FdConn&, FdConn& b) { b.SetReadDeadline(Clock_t::now() + 30ms); }, false,
       ErrKind::kTimeout},
      {"deadline already past", [](FdConn&, FdConn& b) { b.SetReadDeadline(Clock_t::now() - 1s); },
       true, ErrKind::kTimeout},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TcpPair();
    ASSERT_TRUE(p);
    auto [a, b] = *p;
    if (c.immediate) c.cause(*a, *b);
    std::thread later;
    std::atomic<bool> caused{c.immediate};
    if (!c.immediate) {
      later = std::thread([&, a = a, b = b] {
        // The pause only gives the wait time to block; the checks hold either way.
        std::this_thread::sleep_for(20ms);
        caused = true;
        c.cause(*a, *b);
      });
    }
    Error werr = b->WaitReadable();
    EXPECT_TRUE(caused) << "returned before anything happened";
    if (later.joinable()) later.join();
    uint8_t buf[4];
    auto r = b->Read(buf);
    if (!c.read_kind) {
      EXPECT_FALSE(werr) << werr.Message();
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.n, 1u);
    } else {
      EXPECT_TRUE(r.err.IsKind(*c.read_kind)) << r.err.Message();
      // A close may wake the wait through the socket's shutdown before its own signal: the
      // wait then reports nothing and the read tells. A deadline can only come from the wait.
      if (*c.read_kind == ErrKind::kTimeout) {
        EXPECT_TRUE(werr.IsKind(ErrKind::kTimeout));
      }
    }
  }
}

// The threadless wait: ready comes once, from another thread, for each way a read would not
// block; with a read deadline set the stream declines and the caller waits itself.
TEST(FdConn, NotifyReadableCallsBackForEachWayAReadWouldNotBlock) {
  auto cases = ReadableCauses();
  cases.push_back({"deadline set while watched",
                   [](FdConn&, FdConn& b) { b.SetReadDeadline(Clock_t::now() + 30ms); }, false,
                   ErrKind::kTimeout});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TcpPair();
    ASSERT_TRUE(p);
    auto [a, b] = *p;
    if (c.immediate) c.cause(*a, *b);
    std::atomic<bool> caused{c.immediate};
    std::atomic<int> calls{0};
    std::promise<std::thread::id> ready;
    ASSERT_TRUE(b->NotifyReadable([&] {
      EXPECT_TRUE(caused) << "called before anything happened";
      if (calls++ == 0) ready.set_value(std::this_thread::get_id());
    }));
    auto fired = ready.get_future();
    if (!c.immediate) {
      // Nothing to read yet: no call.
      EXPECT_EQ(fired.wait_for(20ms), std::future_status::timeout);
      caused = true;
      c.cause(*a, *b);
    }
    ASSERT_EQ(fired.wait_for(10s), std::future_status::ready);
    // What happens on the socket comes through the watch thread; a Close or deadline set here
    // calls back on this thread.
    if (!c.read_kind || *c.read_kind == ErrKind::kEof) {
      EXPECT_NE(fired.get(), std::this_thread::get_id());
    }
    uint8_t buf[4];
    auto r = b->Read(buf);
    if (!c.read_kind) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.n, 1u);
    } else {
      EXPECT_TRUE(r.err.IsKind(*c.read_kind)) << r.err.Message();
    }
    a->Close();
    b->Close();
    EXPECT_EQ(calls.load(), 1);
  }

  auto p = TcpPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  b->SetReadDeadline(Clock_t::now() + 1h);
  EXPECT_FALSE(b->NotifyReadable([] { ADD_FAILURE() << "called although declined"; }));
  b->Close();
  EXPECT_FALSE(b->NotifyReadable([] { ADD_FAILURE() << "called on a closed stream"; }));
}

// The failure watch sees a peer's reset and nothing else: not input, not the end of the peer's
// stream, not a watch for input on the same socket; Close drops it uncalled.
TEST(FdConn, NotifyFailedCallsBackOnlyWhenThePeerResets) {
  struct Case {
    const char* name;
    bool data;      // the peer sends a byte first
    bool fin;       // then ends its stream, which is read to the end
    bool readable;  // the socket is watched for input as well
  };
  for (const Case& c : {Case{"reset", false, false, false},
                        Case{"input and end of stream, then reset", true, true, false},
                        Case{"watched for input too", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto p = TcpPair();
    ASSERT_TRUE(p);
    auto [a, b] = *p;
    std::atomic<bool> reset{false};
    std::atomic<int> calls{0};
    std::promise<void> failed;
    ASSERT_TRUE(b->NotifyFailed([&] {
      EXPECT_TRUE(reset) << "called before the reset";
      if (calls++ == 0) failed.set_value();
    }));
    std::promise<void> readable;
    if (c.readable) {
      ASSERT_TRUE(b->NotifyReadable([&] { readable.set_value(); }));
    }
    uint8_t one = 'x', buf[4];
    if (c.data) {
      ASSERT_FALSE(WriteAll(*a, {&one, 1}).err);
    }
    if (c.readable) {
      EXPECT_EQ(readable.get_future().wait_for(10s), std::future_status::ready);
    }
    if (c.fin) {
      ASSERT_FALSE(a->CloseWrite());
      EXPECT_EQ(b->Read(buf).n, 1u);
      EXPECT_TRUE(b->Read(buf).err.IsKind(ErrKind::kEof));
    }
    reset = true;
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(a->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    a->Close();
    EXPECT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
    b->Close();
    EXPECT_EQ(calls.load(), 1);
  }

  auto p = TcpPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  ASSERT_TRUE(b->NotifyFailed([token = std::move(token)] { ADD_FAILURE() << "called after Close"; }));
  EXPECT_FALSE(held.expired());
  b->Close();
  EXPECT_TRUE(held.expired()) << "Close keeps the dropped callback";
  EXPECT_FALSE(b->NotifyFailed([] { ADD_FAILURE() << "called on a closed stream"; }));
  a->Close();
}

TEST(FdConn, DeadlinesWhileBlockedAndInThePast) {
  auto p = SocketPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  uint8_t buf[4];
  // A deadline already past fails at once and leaves the connection usable.
  b->SetReadDeadline(std::chrono::system_clock::now() - 1s);
  EXPECT_TRUE(b->Read(buf).err.Is(ErrTimeout));
  b->SetReadDeadline(kNoDeadline);
  std::thread t([b = b] {
    uint8_t x[4];
    auto start = std::chrono::steady_clock::now();
    auto r = b->Read(x);
    EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
  std::this_thread::sleep_for(10ms);
  b->SetReadDeadline(std::chrono::system_clock::now() + 50ms);  // applies to the blocked read
  t.join();
  b->SetReadDeadline(kNoDeadline);
  a->Write(AsBytes(std::string("ok")));
  EXPECT_EQ(b->Read(buf).n, 2u);
}

// Pushing a deadline later (or clearing it) does not wake the waiter; the wait must still honour
// the new deadline when the old one passes, not time out on the stale one.
TEST(FdConn, DeadlinePushedLaterOrClearedWhileBlocked) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "pushed later");
    auto p = SocketPair();
    ASSERT_TRUE(p);
    auto [a, b] = *p;
    // The first deadline leaves a loaded machine (a sanitizer build, a parallel suite) a second
    // to move it while the reader waits on it.
    b->SetReadDeadline(std::chrono::system_clock::now() + 1s);
    std::thread t([b = b] {
      uint8_t x[2];
      auto r = ReadFull(*b, x);
      EXPECT_FALSE(r.err) << r.err.Message();
    });
    std::this_thread::sleep_for(20ms);  // the reader is waiting on the first deadline
    b->SetReadDeadline(clear ? kNoDeadline : std::chrono::system_clock::now() + 30s);
    std::this_thread::sleep_for(1300ms);  // well past the first deadline
    a->Write(AsBytes(std::string("ok")));
    t.join();
  }
}

// A proxy holds two of these per client: each costs its socket, and a wake event only once a
// thread waits on it (a connection that parks on the watch never makes one), which both
// directions then share, so a process near its descriptor limit serves as many clients as it
// can.
TEST(FdConn, AWakeEventOnlyOnceAThreadWaitsAndOneForBothDirections) {
  const int before = OpenDescriptors();
  auto p = SocketPair();
  ASSERT_TRUE(p);
  EXPECT_EQ(OpenDescriptors() - before, 2);  // two sockets
  EXPECT_FALSE(p->first->ReadableWithin(1ms));
  EXPECT_EQ(OpenDescriptors() - before, 3);  // and the waiter's wake event
  EXPECT_TRUE(p->first->WritableWithin(1ms));
  EXPECT_FALSE(p->first->ReadableWithin(1ms));
  EXPECT_EQ(OpenDescriptors() - before, 3);  // shared by both directions, made once
  p->first->Close();
  p->second->Close();
  EXPECT_EQ(OpenDescriptors(), before);
}

// With one wake event for both directions, a waiter woken by a signal meant for the other
// direction must pass it on: a reader and a writer blocked at once each see their own deadline
// and Close, whichever of them is woken first.
TEST(FdConn, ReaderAndWriterWaitingTogetherEachGetTheirWakeUp) {
  struct Case {
    std::string name;
    std::function<void(FdConn&)> first, second;  // wake one direction, then the other
    bool read_first;
  };
  const auto past = [] { return std::chrono::system_clock::now() - 1s; };
  const std::vector<Case> cases = {
      {"write deadline, then read deadline", [&](FdConn& c) { c.SetWriteDeadline(past()); },
       [&](FdConn& c) { c.SetReadDeadline(past()); }, false},
      {"read deadline, then write deadline", [&](FdConn& c) { c.SetReadDeadline(past()); },
       [&](FdConn& c) { c.SetWriteDeadline(past()); }, true},
      {"close wakes both", [](FdConn& c) { c.Close(); }, [](FdConn&) {}, true},
  };
  for (const auto& tc : cases) {
    for (int round = 0; round < 100; ++round) {
      auto p = SocketPair();
      ASSERT_TRUE(p);
      auto [a, b] = *p;
      // b's writer blocks once the pair's buffers are full (a never reads); b's reader blocks
      // since a never writes.
      std::promise<Error> read_done, write_done;
      std::thread reader([b = b, &read_done] {
        uint8_t x[16];
        read_done.set_value(b->Read(x).err);
      });
      std::thread writer([b = b, &write_done] {
        std::vector<uint8_t> chunk(64 * 1024);
        Error e;
        while (!(e = b->Write(chunk).err)) {
        }
        write_done.set_value(e);
      });
      auto rf = read_done.get_future(), wf = write_done.get_future();
      tc.first(*b);
      auto& first = tc.read_first ? rf : wf;
      Error e1 = first.get();
      EXPECT_TRUE(e1.IsKind(ErrKind::kTimeout) || e1.Is(ErrClosed)) << tc.name << ": " << e1.Message();
      tc.second(*b);
      auto& second = tc.read_first ? wf : rf;
      Error e2 = second.get();
      EXPECT_TRUE(e2.IsKind(ErrKind::kTimeout) || e2.Is(ErrClosed)) << tc.name << ": " << e2.Message();
      reader.join();
      writer.join();
      a->Close();
      b->Close();
    }
  }
}

TEST(FdConn, PlatformHooks) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto none = DialPlatform(nullptr, nullptr, "127.0.0.1:1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(lines.empty());

  auto neg = DialPlatform([](const std::string&) { return -1; }, nullptr, "10.0.0.1:443");
  EXPECT_EQ(neg.error().Message(), "platform socket for 10.0.0.1:443: fd -1");

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto refused =
      DialPlatform([&](const std::string&) { return sv[0]; }, [](int) { return false; }, "h:1");
  EXPECT_EQ(refused.error().Message(), fmt::format("protect adopted fd {} failed", sv[0]));
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);  // the adopted descriptor was closed
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("norvane-debug: protect adopted fd={} ok=false", sv[0])),
            std::string::npos);
  ::close(sv[1]);
  EXPECT_EQ(ConnFromFd(-3).error().Message(), "invalid fd -3");
}

TEST(HostPort, SplitAndJoin) {
  struct {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {{"a.b:80", "a.b", "80"}, {"[::1]:443", "::1", "443"}, {":8446", "", "8446"}};
  for (auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  for (const char* bad : {"a.b", "::1:80", "[::1]"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
}

TEST(Dial, RefusedAndTimeout) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().address;
  (*l).reset();
  auto r = DialTCPTimeout(addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace nv::net

namespace nv::net {
namespace {
TEST(FdConn, WritePartsKeepsTheByteStream) {
  auto p = SocketPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  uint8_t buf[8] = {'h', 'e', 'a', 'd', 'b', 'o', 'd', 'y'};
  uint8_t other[2] = {'!', '?'};
  EXPECT_EQ(
      a->WriteParts({std::span<const uint8_t>(buf, 4), std::span<const uint8_t>(buf + 4, 4)}).n,
      8u);
  EXPECT_EQ(a->WriteParts({std::span<const uint8_t>(buf, 2), std::span<const uint8_t>(other, 2)}).n,
            4u);
  uint8_t got[12];
  ASSERT_FALSE(ReadFull(*b, got).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 12), "headbodyhe!?");
}

// Scattered parts bigger than the socket buffer go out in several sends, each one resuming
// inside a part: the reader must still see every byte once, in order.
TEST(FdConn, ScatteredPartsSurviveShortSends) {
  auto p = SocketPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  std::vector<uint8_t> head(5), mid(3 << 20), tail(1 << 20);
  uint8_t v = 0;
  for (auto* part : {&head, &mid, &tail}) {
    for (auto& x : *part) x = v++;
  }
  std::vector<uint8_t> got(head.size() + mid.size() + tail.size());
  std::thread reader([&] { EXPECT_FALSE(ReadFull(*b, got).err); });
  std::span<const uint8_t> parts[] = {head, mid, tail};
  EXPECT_EQ(a->WriteGather(parts).n, got.size());
  reader.join();
  std::vector<uint8_t> want = head;
  want.insert(want.end(), mid.begin(), mid.end());
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_TRUE(got == want);
}
}  // namespace
}  // namespace nv::net
