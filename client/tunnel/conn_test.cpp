// Conn between two ends over a real loopback TCP pair.
#include "client/tunnel/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/obfs/noise.h"
#include "client/obfs/padding.h"
#include "client/tunnel/testutil.h"
#include "common/test_names.h"

namespace nv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Pattern;
using testing::ProbeConn;
using testing::RawPeer;

constexpr auto kWait = 10s;  // upper bound for things that should happen at once

template <typename T>
T Get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
  return f.get();
}

struct Ends {
  ConnPtr a, b;
};

Ends MakeEnds(obfs::ObfuscatorPtr o = nullptr, bool seq = false,
              rt::Clock& clock = rt::SystemClock()) {
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  Ends e{Conn::NewConn(ra, cipher, clock), Conn::NewConn(rb, cipher, clock)};
  for (auto& c : {e.a, e.b}) {
    c->WithObfs(o);
    if (seq) c->WithSequencing();
  }
  return e;
}

struct RoundTripCase {
  const char* name;
  const char* obfs;  // nullptr: no obfuscator
  bool seq;
  // Failure messages name the case instead of dumping its bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class ConnRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ConnRoundTrip, PayloadsArriveWholeAndInOrder) {
  const auto& tc = GetParam();
  obfs::ObfuscatorPtr o;
  if (tc.obfs) o = *obfs::New(tc.obfs);
  auto e = MakeEnds(o, tc.seq);
  // The largest payload that fits this obfuscator's worst-case wrapping.
  size_t limit = 65536 - 28 - (tc.seq ? 8 : 0);
  if (tc.obfs && std::string(tc.obfs) == "padding") limit -= 2 + 256;
  if (tc.obfs && std::string(tc.obfs) == "adaptive") limit -= 2;
  if (tc.obfs && std::string(tc.obfs) == "noise") limit -= 1;
  std::vector<size_t> sizes = {0, 1, 7, 100, 1400, 16384, 32768, limit};

  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto p = e.b->ReadFrame();
      if (!p.ok()) {
        ADD_FAILURE() << Text(p.error());
        break;
      }
      got.push_back(p->ToVector());
    }
    return got;
  });
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_FALSE(e.a->WriteFrame(Pattern(sizes[i], uint32_t(i)))) << sizes[i];
  }
  auto got = Get(reader);
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got[i], Pattern(sizes[i], uint32_t(i)));
  e.a->Close();
  e.b->Close();
}

INSTANTIATE_TEST_SUITE_P(Obfuscators, ConnRoundTrip,
                         ::testing::Values(RoundTripCase{"plain", nullptr, false},
                                           RoundTripCase{"none", "none", false},
                                           RoundTripCase{"none_seq", "none", true},
                                           RoundTripCase{"padding", "padding", false},
                                           RoundTripCase{"adaptive_seq", "adaptive", true},
                                           RoundTripCase{"noise", "noise", false},
                                           RoundTripCase{"noise_seq", "noise", true}),
                         CaseName());

TEST(ConnSize, LimitsAtTheBoundaries) {
  struct Case {
    bool seq;
    size_t n;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {false, 65508, nullptr},
      {false, 65509, "tunnel: frame too large: wrapped payload 65509, overhead 28"},
      {false, 65536, "tunnel: frame too large: wrapped payload 65536, overhead 28"},
      {true, 65500, nullptr},
      {true, 65501, "tunnel: frame too large: wrapped payload 65501, overhead 36"},
      {false, 65537, "tunnel: frame too large: payload 65537"},
      {true, 65537, "tunnel: frame too large: payload 65537"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seq=" << c.seq << " n=" << c.n);
    auto e = MakeEnds(nullptr, c.seq);
    auto reader = std::async(std::launch::async, [&] { return e.b->ReadFrame(); });
    Error err = e.a->WriteFrame(Pattern(c.n));
    if (c.err) {
      EXPECT_EQ(Text(err), c.err);
      EXPECT_TRUE(err.Is(ErrFrameTooLarge));
      EXPECT_FALSE(e.a->Done().Fired());  // stays open and usable
      ASSERT_FALSE(e.a->WriteFrame(Bytes("after")));
      auto p = Get(reader);
      ASSERT_TRUE(p.ok()) << Text(p.error());
      EXPECT_EQ(p->str(), "after");
    } else {
      EXPECT_FALSE(err) << Text(err);
      auto p = Get(reader);
      ASSERT_TRUE(p.ok()) << Text(p.error());
      EXPECT_EQ(p->ToVector(), Pattern(c.n));
    }
  }
}

TEST(ConnWire, EmptyPayloadIsA28ByteSealedPartAndCountsAsActivityNotData) {
  for (bool seq : {false, true}) {
    rt::FakeClock clock(std::chrono::system_clock::now());
    auto cipher = testing::TestCipher();
    // Two links: a -> raw peer to look at the wire, raw peer -> b to feed b.
    auto [ra, ra_peer] = testing::RawTcpPair();
    auto [rb_peer, rb] = testing::RawTcpPair();
    auto a = Conn::NewConn(ra, cipher, clock);
    auto b = Conn::NewConn(rb, cipher, clock);
    if (seq) {
      a->WithSequencing();
      b->WithSequencing();
    }
    Time start = clock.Now();
    RawPeer wire(ra_peer, cipher), peer(rb_peer, cipher);
    ASSERT_FALSE(a->WriteFrame({}));
    auto f = wire.ReadFrame();
    EXPECT_EQ(f.len, seq ? 36u : 28u);
    EXPECT_EQ(f.plaintext.size(), seq ? 8u : 0u);

    // Then b receives an empty payload: present, empty, activity but not data.
    clock.Advance(5s);
    peer.SendFrame(seq ? RawPeer::WithSeq(0, {}) : std::vector<uint8_t>{});
    auto p = b->ReadFrame();
    ASSERT_TRUE(p.ok()) << Text(p.error());
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(b->LastActivity(), start + 5s);
    EXPECT_EQ(b->LastData(), start);

    clock.Advance(5s);
    peer.SendFrame(seq ? RawPeer::WithSeq(1, Bytes("x")) : Bytes("x"));
    p = b->ReadFrame();
    ASSERT_TRUE(p.ok()) << Text(p.error());
    EXPECT_EQ(b->LastData(), start + 10s);
  }
}

TEST(ConnPingPong, PingIsAnsweredOncePongIsConsumedBothAreActivity) {
  rt::FakeClock clock(std::chrono::system_clock::now());
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto b = Conn::NewConn(rb, cipher, clock);
  RawPeer peer(ra, cipher);
  Time start = clock.Now();

  auto reader = std::async(std::launch::async, [&] { return b->ReadFrame(); });
  clock.Advance(3s);
  peer.SendFrame(pingFrame);
  auto pong = peer.ReadFrame();
  EXPECT_EQ(pong.plaintext, std::vector<uint8_t>(pongFrame.begin(), pongFrame.end()));
  clock.Advance(3s);
  peer.SendFrame(pongFrame);
  peer.SendFrame(Bytes("data"));
  auto p = Get(reader);
  ASSERT_TRUE(p.ok()) << Text(p.error());
  EXPECT_EQ(p->str(), "data");  // neither ping nor pong came back
  EXPECT_EQ(b->LastActivity(), start + 6s);

  // Exactly one pong was sent: the next frame on the wire is the one b writes now.
  ASSERT_FALSE(b->WriteFrame(Bytes("next")));
  EXPECT_EQ(peer.ReadFrame().plaintext, Bytes("next"));
}

TEST(ConnNoise, NoiseIsDroppedPushesReadIdleButIsNotActivity) {
  rt::FakeClock clock(std::chrono::system_clock::now() + 1h);  // deadlines well in the future
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto probe = std::make_shared<ProbeConn>(rb);
  auto noise = std::make_shared<obfs::Noise>();
  noise->clock = &clock;
  auto a = Conn::NewConn(ra, cipher, clock);
  auto b = Conn::NewConn(probe, cipher, clock);
  a->WithObfs(noise);
  b->WithObfs(noise);
  ASSERT_FALSE(b->SetReadIdleTimeout(90s));

  rt::Chan<std::string> got(10);
  std::thread reader([&] {
    for (;;) {
      auto p = b->ReadFrame();
      if (!p.ok()) break;
      got.TrySend(std::string(p->str()));
    }
  });
  auto next = [&] { return got.RecvDeadline(std::chrono::system_clock::now() + kWait); };
  ASSERT_FALSE(a->WriteFrame(Bytes("first")));  // starts a's noise sender
  ASSERT_EQ(next(), "first");                    // and b's, on receipt
  ASSERT_TRUE(clock.WaitForTimers(2));
  Time activity = b->LastActivity();
  Time before = clock.Now();
  size_t deadlines = probe->ReadDeadlines().size();
  clock.Advance(299ms);  // one noise frame each way, each sent at its own moment on the way
  // b's read-idle deadline moves when a's noise frame arrives.
  for (int i = 0; i < 10000 && probe->ReadDeadlines().size() == deadlines; ++i) {
    std::this_thread::sleep_for(1ms);  // polling for the frame's arrival, not timing it
  }
  ASSERT_GT(probe->ReadDeadlines().size(), deadlines);
  EXPECT_GT(probe->ReadDeadlines().back(), before + 90s);
  EXPECT_LE(probe->ReadDeadlines().back(), clock.Now() + 90s);
  EXPECT_EQ(b->LastActivity(), activity);
  ASSERT_FALSE(a->WriteFrame(Bytes("second")));
  EXPECT_EQ(next(), "second");  // the noise frame itself never came out
  a->Close();
  b->Close();
  reader.join();
}

TEST(ConnNoise, NoiseFramesOnTheWire) {
  rt::FakeClock clock;
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto noise = std::make_shared<obfs::Noise>();
  noise->clock = &clock;
  auto a = Conn::NewConn(ra, cipher, clock);
  a->WithObfs(noise).WithSequencing();
  RawPeer peer(rb, cipher);
  ASSERT_FALSE(a->WriteFrame(Bytes("hi")));
  auto f = peer.ReadFrame();
  EXPECT_EQ(f.plaintext, RawPeer::WithSeq(0, Bytes("\x01hi")));
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(299ms);
    f = peer.ReadFrame();
    ASSERT_GE(f.plaintext.size(), 8u + 2u);
    ASSERT_LE(f.plaintext.size(), 8u + 65u);
    EXPECT_EQ(std::vector<uint8_t>(f.plaintext.begin(), f.plaintext.begin() + 9),
              RawPeer::WithSeq(seq, std::vector<uint8_t>{0x00}));  // noise takes numbers too
  }
  a->Close();
  EXPECT_EQ(clock.ArmedTimers(), 0u);  // the sender stopped with the connection
}

TEST(ConnSequencing, NumbersStartAtZeroAndADuplicateClosesTheReceiver) {
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto b = Conn::NewConn(rb, cipher);
  b->WithSequencing();
  RawPeer peer(ra, cipher);

  ASSERT_FALSE(b->WriteFrame(Bytes("x")));
  ASSERT_FALSE(b->WriteFrame(Bytes("y")));
  EXPECT_EQ(peer.ReadFrame().plaintext, RawPeer::WithSeq(0, Bytes("x")));
  EXPECT_EQ(peer.ReadFrame().plaintext, RawPeer::WithSeq(1, Bytes("y")));

  auto f0 = peer.Frame(RawPeer::WithSeq(0, Bytes("a")));
  auto f1 = peer.Frame(RawPeer::WithSeq(1, Bytes("b")));
  peer.Send(f0);
  peer.Send(f1);
  peer.Send(f1);  // the network delivers it a second time
  EXPECT_EQ(b->ReadFrame()->str(), "a");
  EXPECT_EQ(b->ReadFrame()->str(), "b");
  auto bad = b->ReadFrame();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Text(bad.error()), "sequence mismatch: got 1 expected 2 (replay?)");
  EXPECT_TRUE(b->Done().Fired());
  EXPECT_EQ(Text(b->CloseCause()), "read: sequence mismatch: got 1 expected 2 (replay?)");
  EXPECT_EQ(b->ReadFrame().error(), ErrClosed);
  EXPECT_EQ(b->WriteFrame(Bytes("z")), ErrClosed);
}

TEST(ConnReadIdle, TimesOutWithoutClosingAndFramesPushTheDeadline) {
  // Real time, short duration: the wait is the behaviour under test.
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto a = Conn::NewConn(ra, cipher);
  auto b = Conn::NewConn(rb, cipher);
  ASSERT_FALSE(b->SetReadIdleTimeout(50ms));
  auto r = b->ReadFrame();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(ErrKind::kTimeout)) << Text(r.error());
  EXPECT_FALSE(b->Done().Fired());
  ASSERT_FALSE(b->SetReadIdleTimeout(0s));  // disarmed: the expired deadline is cleared
  ASSERT_FALSE(a->WriteFrame(Bytes("still open")));
  EXPECT_EQ(b->ReadFrame()->str(), "still open");
}

TEST(ConnReadIdle, EveryFrameMovesTheDeadlineFromItsArrival) {
  rt::FakeClock clock(std::chrono::system_clock::now() + 1h);
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto probe = std::make_shared<ProbeConn>(rb);
  auto a = Conn::NewConn(ra, cipher, clock);
  auto b = Conn::NewConn(probe, cipher, clock);
  ASSERT_FALSE(b->SetReadIdleTimeout(90s));
  EXPECT_EQ(probe->ReadDeadlines().back(), clock.Now() + 90s);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(60s);  // a frame every 60 s: the 90 s deadline is never reached
    ASSERT_FALSE(a->WriteFrame(Bytes("tick")));
    ASSERT_TRUE(b->ReadFrame().ok());
    EXPECT_EQ(probe->ReadDeadlines().back(), clock.Now() + 90s);
  }
  // A deadline set by the caller stays until the next frame replaces it.
  Time mine = clock.Now() + 5s;
  ASSERT_FALSE(b->SetReadDeadline(mine));
  EXPECT_EQ(probe->ReadDeadlines().back(), mine);

  // A refused deadline is reported and the remembered duration does not change.
  probe->FailDeadlines(true);
  EXPECT_EQ(Text(b->SetReadIdleTimeout(10s)), "probe: deadline refused");
  probe->FailDeadlines(false);
  ASSERT_FALSE(a->WriteFrame(Bytes("tock")));
  ASSERT_TRUE(b->ReadFrame().ok());
  EXPECT_EQ(probe->ReadDeadlines().back(), clock.Now() + 90s);

  // adjustReadIdle follows a new duration only while read-idle is armed.
  b->adjustReadIdle(105s);
  EXPECT_EQ(probe->ReadDeadlines().back(), clock.Now() + 105s);
  ASSERT_FALSE(b->SetReadIdleTimeout(0s));
  size_t n = probe->ReadDeadlines().size();
  b->adjustReadIdle(30s);
  EXPECT_EQ(probe->ReadDeadlines().size(), n);
}

TEST(ConnClose, CloseFromAnotherThreadUnblocksReaderAndWriter) {
  auto e = MakeEnds();
  // a's reader waits for b, which never writes; a's writer blocks because b never reads.
  auto reader = std::async(std::launch::async, [&] { return e.a->ReadFrame(); });
  auto writer = std::async(std::launch::async, [&] {
    Error err;
    auto big = Pattern(60000);
    while (!(err = e.a->WriteFrame(big))) {
    }
    return err;
  });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);  // blocked, not failing
  EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);

  std::thread([&] { e.a->Close(); }).join();
  auto r = Get(reader);
  EXPECT_EQ(r.error(), ErrClosed);
  Error w = Get(writer);
  EXPECT_EQ(w, ErrClosed);
  EXPECT_TRUE(e.a->Done().Fired());
  EXPECT_FALSE(e.a->CloseCause()) << Text(e.a->CloseCause());  // a plain Close has no cause
}

TEST(ConnClose, ClosesOnceKeepingTheFirstCause) {
  auto e = MakeEnds();
  Error first = e.a->closeWith(Error::New("first cause"));
  Error second = e.a->closeWith(Error::New("second cause"));
  Error third = e.a->Close();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  EXPECT_EQ(Text(e.a->CloseCause()), "first cause");
  EXPECT_TRUE(e.a->Done().Fired());
  EXPECT_EQ(e.a->WriteFrame(Bytes("x")), ErrClosed);
  EXPECT_EQ(e.a->ReadFrame().error(), ErrClosed);
  // The peer sees the end of the stream.
  auto r = e.b->ReadFrame();
  EXPECT_EQ(r.error(), ErrEOF);
  EXPECT_EQ(Text(e.b->CloseCause()), "read: EOF");
}

// The end of a download: a sends its last frames and closes while b, still reading them, keeps
// sending frames of its own (noise does, until its side closes). b reads every frame and then
// the end of the stream: a waits for b's end instead of resetting the connection when b's
// frames arrive, which would make b lose the frames it had not read yet.
TEST(ConnClose, ThePeerReadsTheLastFramesWhileItStillSends) {
  auto e = MakeEnds(*obfs::New("noise"));
  constexpr int kFrames = 64;
  const auto payload = Pattern(32768);
  ASSERT_FALSE(e.b->WriteFrame(Bytes("unread when a closes")));
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFrames; ++i) {
      if (Error err = e.a->WriteFrame(payload)) return err;
    }
    return e.a->Close();
  });
  int got = 0;
  Result<Payload> p = ErrClosed;
  while ((p = e.b->ReadFrame()).ok()) {
    EXPECT_EQ(p->ToVector(), payload);
    ++got;
    if (got % 4 == 0) (void)e.b->WriteFrame(Bytes("still sending"));
  }
  EXPECT_FALSE(Get(sender));
  EXPECT_EQ(got, kFrames);
  EXPECT_EQ(p.error(), ErrEOF) << Text(p.error());
}

TEST(ConnClose, WriteFailureClosesWithWriteCause) {
  auto [ra, rb] = testing::RawTcpPair();
  auto probe = std::make_shared<ProbeConn>(ra);
  auto a = Conn::NewConn(probe, testing::TestCipher());
  probe->FailWrites(true);
  Error err = a->WriteFrame(Bytes("x"));
  EXPECT_EQ(Text(err), "probe: write refused");
  EXPECT_EQ(Text(a->CloseCause()), "write: probe: write refused");
  EXPECT_TRUE(a->Done().Fired());
}

// A carrier that ends itself when its read side reaches the end (a WebSocket does: it takes no
// more messages once the far end has gone). The read that finds the end returns only once a
// write has been refused, as the noise sender's may be at that very moment.
class EndsItselfOnEnd : public ProbeConn {
 public:
  using ProbeConn::ProbeConn;
  net::IoResult Read(std::span<uint8_t> b) override {
    auto r = ProbeConn::Read(b);
    if (r.err.IsKind(ErrKind::kEof)) {
      std::unique_lock<std::mutex> l(mu_);
      ended_ = true;
      refused_seen_ = cv_.wait_for(l, std::chrono::seconds(20), [&] { return refused_ > 0; });
    }
    return r;
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) {
        refused_++;
        cv_.notify_all();
        return {0, ErrClosed};
      }
    }
    return ProbeConn::Write(b);
  }
  bool WritableWithin(std::chrono::milliseconds) override { return true; }
  bool RefusedAtTheEnd() {
    std::lock_guard<std::mutex> l(mu_);
    return refused_seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int refused_ = 0;
  bool refused_seen_ = false;
};

// The far end's close is told as the end of the stream, after its last frame, even when a
// cover frame of this side's is refused by the carrier that has just ended: a relay takes any
// other failure for a transfer cut short and resets its client.
TEST(ConnClose, ACoverFrameRefusedByTheEndedCarrierLeavesTheEndToTheReader) {
  auto [ra, rb] = testing::RawTcpPair();
  auto carrier = std::make_shared<EndsItselfOnEnd>(ra);
  auto noise = *obfs::New("noise");
  auto a = Conn::NewConn(carrier, testing::TestCipher());
  auto b = Conn::NewConn(rb, testing::TestCipher());
  a->WithObfs(noise);
  b->WithObfs(noise);
  ASSERT_FALSE(b->WriteFrame(Bytes("last")));
  ASSERT_FALSE(b->Close());
  auto p = a->ReadFrame();  // starts a's noise
  ASSERT_TRUE(p.ok()) << Text(p.error());
  EXPECT_EQ(p->ToVector(), Bytes("last"));
  p = a->ReadFrame();
  ASSERT_TRUE(carrier->RefusedAtTheEnd());
  EXPECT_EQ(p.error(), ErrEOF) << Text(p.error());
  EXPECT_TRUE(a->CloseCause().Is(ErrEOF)) << Text(a->CloseCause());
}

// A carrier whose writes all fail with the given error, as a socket's do once the far end has
// reset it (its lingering close gave up while this side still sent noise): what the far end
// sent before it stays in the socket, to be read.
class RefusesWrites : public ProbeConn {
 public:
  RefusesWrites(net::StreamConnPtr inner, Error err) : ProbeConn(std::move(inner)), err_(err) {}
  net::IoResult Write(std::span<const uint8_t>) override {
    std::lock_guard<std::mutex> l(mu_);
    refused_++;
    cv_.notify_all();
    return {0, err_};
  }
  bool WritableWithin(std::chrono::milliseconds) override { return true; }
  bool WaitRefused() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return refused_ > 0; });
  }

 private:
  const Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  int refused_ = 0;
};

// A cover frame that the carrier refuses ends the noise, not the connection: the far end's last
// frames, sent before it went, are still read, and then its end. Failing the connection on the
// noise would have a relay reset its client though the download had come whole. The next frame
// of data meets the failure and closes the connection with it.
TEST(ConnClose, ACoverFrameRefusedLeavesTheFramesStillToReadAndTheEnd) {
  const struct {
    const char* name;
    Error err;
  } cases[] = {
      {"carrier ended itself", ErrClosed},
      {"far end reset", Error::FromErrno("write", ECONNRESET)},
      {"far end gone", Error::FromErrno("write", EPIPE)},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    auto [ra, rb] = testing::RawTcpPair();
    auto carrier = std::make_shared<RefusesWrites>(ra, c.err);
    auto noise = *obfs::New("noise");
    auto a = Conn::NewConn(carrier, testing::TestCipher());
    auto b = Conn::NewConn(rb, testing::TestCipher());
    a->WithObfs(noise);
    b->WithObfs(noise);
    const std::vector<std::vector<uint8_t>> sent = {Bytes("first"), Pattern(32768), Bytes("last")};
    for (const auto& f : sent) ASSERT_FALSE(b->WriteFrame(f));
    ASSERT_FALSE(b->Close());
    auto p = a->ReadFrame();  // starts a's noise, whose first frame is refused
    ASSERT_TRUE(p.ok()) << Text(p.error());
    EXPECT_EQ(p->ToVector(), sent[0]);
    ASSERT_TRUE(carrier->WaitRefused());
    for (size_t i = 1; i < sent.size(); ++i) {
      p = a->ReadFrame();
      ASSERT_TRUE(p.ok()) << i << ": " << Text(p.error()) << " (cause " << Text(a->CloseCause())
                          << ")";
      EXPECT_EQ(p->ToVector(), sent[i]);
    }
    p = a->ReadFrame();
    EXPECT_EQ(p.error(), ErrEOF) << Text(p.error());
    EXPECT_TRUE(a->CloseCause().Is(ErrEOF)) << Text(a->CloseCause());
  }();
}

// Data written after a refused cover frame fails with the carrier's failure and closes the
// connection with it, as any failed write of data does.
TEST(ConnClose, DataAfterARefusedCoverFrameClosesWithTheWriteCause) {
  auto [ra, rb] = testing::RawTcpPair();
  auto carrier = std::make_shared<RefusesWrites>(ra, Error::FromErrno("write", ECONNRESET));
  auto noise = *obfs::New("noise");
  auto a = Conn::NewConn(carrier, testing::TestCipher());
  auto b = Conn::NewConn(rb, testing::TestCipher());
  a->WithObfs(noise);
  b->WithObfs(noise);
  ASSERT_FALSE(b->WriteFrame(Bytes("hello")));
  ASSERT_TRUE(a->ReadFrame().ok());
  ASSERT_TRUE(carrier->WaitRefused());
  Error err = a->WriteFrame(Bytes("data"));
  EXPECT_EQ(err.Errno(), ECONNRESET) << Text(err);
  EXPECT_TRUE(a->Done().Fired());
  EXPECT_EQ(a->CloseCause().Errno(), ECONNRESET) << Text(a->CloseCause());
  EXPECT_TRUE(a->CloseCause().Message().starts_with("write: ")) << Text(a->CloseCause());
  b->Close();
}

// A carrier whose writes, once held, wait until the test lets them go and then fail: a noise
// frame stays inside its send while the connection closes around it.
class HeldWrites : public ProbeConn {
 public:
  using ProbeConn::ProbeConn;
  net::IoResult Write(std::span<const uint8_t> b) override {
    std::unique_lock<std::mutex> l(mu_);
    if (!hold_) {
      l.unlock();
      return ProbeConn::Write(b);
    }
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return {0, Error::New("probe: write refused")};
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return ProbeConn::Close();
  }
  bool WritableWithin(std::chrono::milliseconds) override { return true; }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }
  bool WaitHeld() { return WaitFor([&] { return held_; }); }
  bool WaitClosed() { return WaitFor([&] { return closed_; }); }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  template <typename F>
  bool WaitFor(F f) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), f);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false, released_ = false, closed_ = false;
};

// A close that waits for the noise sender's frame to leave its send does so after the close
// itself is done: a second close (the sender's own, when that frame fails) returns instead of
// waiting for the first, which waits for the sender.
TEST(ConnClose, ACloseWaitingForTheNoiseSenderHoldsNoOtherClose) {
  auto [ra, rb] = testing::RawTcpPair();
  auto carrier = std::make_shared<HeldWrites>(ra);
  auto noise = *obfs::New("noise");
  auto a = Conn::NewConn(carrier, testing::TestCipher());
  auto b = Conn::NewConn(rb, testing::TestCipher());
  a->WithObfs(noise);
  b->WithObfs(noise);
  ASSERT_FALSE(b->WriteFrame(Bytes("first")));
  carrier->Hold();
  auto p = a->ReadFrame();  // starts a's noise
  ASSERT_TRUE(p.ok()) << Text(p.error());
  ASSERT_TRUE(carrier->WaitHeld()) << "no noise frame was sent";
  auto first = std::async(std::launch::async, [&] { return a->Close(); });
  ASSERT_TRUE(carrier->WaitClosed());
  auto second = std::async(std::launch::async, [&] { return a->Close(); });
  const bool returned = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  carrier->Release();
  EXPECT_TRUE(returned) << "a second close waited for the noise sender";
  EXPECT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  (void)b->Close();
}

TEST(ConnTraffic, Classification) {
  struct Case {
    std::vector<uint8_t> p;
    bool traffic;
  } cases[] = {
      {{}, false},
      {{0x00, 'M', 'I', 'G', 'R', 'A', 'T', 'E'}, false},
      {{pingFrame.begin(), pingFrame.end()}, false},
      {{0xFF, 1, 2, 3, 4, 5, 6}, false},
      {{0xFF, 1, 2, 3, 4, 5}, true},
      {{0xFF, 1, 2, 3, 4, 5, 6, 7}, true},
      {Bytes("TUN"), true},
      {{0x45, 0, 0, 20}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTraffic(c.p), c.traffic);
}

// A raw stream that hands what arrives to NotifyInput's sink while the reader waits and holds
// nothing unread (as a multiplexed stream does), and keeps the rest for Read. Its input comes
// in the given chunks: pushed by Arrive while the reader waits, pulled by a Read that finds
// nothing left; after the last, Read reads end of stream.
class ChunkedInput : public net::StreamConn {
 public:
  explicit ChunkedInput(std::vector<std::vector<uint8_t>> chunks) : chunks_(std::move(chunks)) {}
  // The next chunk arrives; false when none is left.
  bool Arrive() {
    if (next_ == chunks_.size()) return false;
    std::span<const uint8_t> b = chunks_[next_++];
    bool wake = true;
    if (sink_ && buf_.empty()) {
      auto r = sink_(b);
      EXPECT_LE(r.taken, b.size());
      b = b.subspan(std::min(r.taken, b.size()));
      wake = r.wake || !b.empty();
    }
    buf_.insert(buf_.end(), b.begin(), b.end());
    if (wake && ready_) {
      sink_ = nullptr;
      std::exchange(ready_, nullptr)();
    }
    return true;
  }
  net::IoResult Read(std::span<uint8_t> out) override {
    if (buf_.empty() && next_ < chunks_.size()) {
      buf_ = chunks_[next_++];
    }
    if (buf_.empty()) return {0, ErrEOF};
    size_t n = std::min(out.size(), buf_.size());
    std::copy_n(buf_.begin(), n, out.begin());
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(n));
    return {n, Error()};
  }
  bool NotifyInput(std::function<void()> ready, InputSink sink) override {
    if (!buf_.empty()) return false;
    ready_ = std::move(ready);
    sink_ = std::move(sink);
    return true;
  }
  bool NotifyReadable(std::function<void()> ready) override { return NotifyInput(ready, nullptr); }
  bool OffersInput() const override { return true; }
  bool WaitsForInput() const override { return true; }
  bool ReadPending() override { return !buf_.empty(); }
  net::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), Error()}; }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time) override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }

 private:
  std::vector<std::vector<uint8_t>> chunks_;
  size_t next_ = 0;
  std::vector<uint8_t> buf_;
  std::function<void()> ready_;
  InputSink sink_;
};

// While its reader waits, a connection hands each whole traffic frame to the sink as it
// arrives, wherever the input is cut (inside a header, inside a body, several frames at once);
// a ping, an empty payload, and whatever follows them until the reader waits again, go to the
// reader. Every payload comes out once, in order, whichever way it went.
TEST(ConnDelivery, WholeTrafficFramesGoToTheSinkTheRestToTheReader) {
  struct Case {
    const char* name;
    size_t chunk;  // 0: sizes cycling through 1..13
    bool seq;
  };
  const Case cases[] = {{"bytes at a time", 0, false}, {"bytes at a time, sequenced", 0, true},
                        {"4 KiB chunks", 4096, false},  {"40000-byte chunks", 40000, true},
                        {"all at once", 1u << 24, false}};
  // Traffic, then a ping and an empty payload among more traffic, up to the largest payload.
  std::vector<std::vector<uint8_t>> sent;
  for (size_t n : {1, 700, 30000, 65536 - 28 - 8, 5}) sent.push_back(Pattern(n, uint32_t(n)));
  sent.push_back({pingFrame.begin(), pingFrame.end()});
  sent.push_back({});
  for (size_t n : {3, 20000, 9}) sent.push_back(Pattern(n, uint32_t(n)));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cipher = testing::TestCipher();
    // The sealed byte stream, as a peer sends it.
    auto [ra, rb] = testing::RawTcpPair();
    auto peer = Conn::NewConn(ra, cipher);
    if (tc.seq) peer->WithSequencing();
    std::vector<uint8_t> wire;
    std::thread collect([&, rb = rb] {
      uint8_t buf[65536];
      for (;;) {
        auto r = rb->Read(buf);
        wire.insert(wire.end(), buf, buf + r.n);
        if (r.err) break;
      }
    });
    for (const auto& p : sent) ASSERT_FALSE(peer->WriteFrame(p));
    peer->Close();
    collect.join();
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t off = 0, k = 0; off < wire.size(); k++) {
      size_t n = std::min(wire.size() - off, tc.chunk ? tc.chunk : k % 13 + 1);
      chunks.emplace_back(wire.begin() + ptrdiff_t(off), wire.begin() + ptrdiff_t(off + n));
      off += n;
    }
    auto in = std::make_shared<ChunkedInput>(std::move(chunks));
    auto reader = Conn::NewConn(in, cipher);
    if (tc.seq) reader->WithSequencing();
    std::vector<std::vector<uint8_t>> got;
    size_t bySink = 0;
    bool waiting = false, woken = false;
    for (;;) {
      if (!waiting) {
        waiting = reader->NotifyFrame([&] { woken = true; }, [&](Payload& p) {
          got.push_back(p.ToVector());
          bySink++;
          return true;
        });
        if (!waiting) {
          auto p = reader->ReadFrame();
          if (!p.ok()) {
            EXPECT_TRUE(p.error().Is(ErrEOF)) << Text(p.error());
            break;
          }
          got.push_back(p->ToVector());
          continue;
        }
      }
      if (!in->Arrive()) break;
      if (std::exchange(woken, false)) waiting = false;
    }
    std::vector<std::vector<uint8_t>> want = sent;
    want.erase(want.begin() + 5);  // the ping: answered, not returned
    EXPECT_EQ(got, want);
    // Everything before the ping went by the sink; the reader, once woken, read on itself.
    EXPECT_EQ(bySink, 5u);
  }
}

}  // namespace
}  // namespace nv::tunnel
