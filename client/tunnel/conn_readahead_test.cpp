// The reader's read-ahead and the writer's batches: frames that arrive split anywhere or many to a
// read come out whole and in order, errors and deadlines land on the frame they belong to, and a
// batch of frames is the same byte stream as that many single writes.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include "client/obfs/padding.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/testutil.h"
#include "common/test_names.h"

namespace nv::tunnel {
namespace {

using testing::Bytes;
using testing::Pattern;
using testing::RawPeer;
using Buf = std::vector<uint8_t>;

// A stream whose reads follow a script: each step is a run of bytes (served over as many reads
// as the reader's buffers need, never two steps in one read) or an error returned once. After
// the script, reads see end of stream. Records what the reader asked for and what was written.
class ScriptConn : public net::StreamConn {
 public:
  struct Step {
    Buf bytes;
    Error err;
  };
  explicit ScriptConn(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  net::IoResult Read(std::span<uint8_t> b) override {
    std::lock_guard<std::mutex> l(mu_);
    asked_.push_back(b.size());
    if (steps_.empty()) return {0, ErrEOF};
    Step& s = steps_.front();
    if (s.err) {
      Error e = s.err;
      steps_.pop_front();
      return {0, e};
    }
    size_t n = std::min(b.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, b.begin());
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + long(n));
    if (s.bytes.empty()) steps_.pop_front();
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> l(mu_);
    writes_.emplace_back(b.begin(), b.end());
    return {b.size(), {}};
  }
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      gathers_.push_back(parts.size());
    }
    return StreamConn::WriteGather(parts);
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time t) override {
    std::lock_guard<std::mutex> l(mu_);
    deadlines_.push_back(t);
    return {};
  }
  Error SetWriteDeadline(Time) override { return {}; }

  std::vector<size_t> Asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }
  std::vector<Buf> Writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  std::vector<size_t> Gathers() {
    std::lock_guard<std::mutex> l(mu_);
    return gathers_;
  }
  size_t Deadlines() {
    std::lock_guard<std::mutex> l(mu_);
    return deadlines_.size();
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<size_t> asked_;
  std::vector<Buf> writes_;
  std::vector<size_t> gathers_;
  std::vector<Time> deadlines_;
};

Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf Header(uint32_t l) { return {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)}; }

RawPeer Sealer() { return RawPeer(nullptr, testing::TestCipher()); }

ConnPtr Reader(std::shared_ptr<ScriptConn> raw) {
  return Conn::NewConn(std::move(raw), testing::TestCipher());
}

std::string Text(const Result<Payload>& r) {
  return r.ok() ? std::string(r->str()) : Text(r.error());
}

TEST(ConnReadAhead, FramesSplitAtEveryByteBoundaryComeOutWhole) {
  RawPeer p = Sealer();
  const Buf big = Pattern(300);
  // A ping in the middle is answered from the buffer and not returned.
  const Buf stream = Cat({p.Frame(Bytes("alpha")), p.Frame({}), p.Frame(pingFrame), p.Frame(big),
                          p.Frame(Bytes("omega"))});
  auto check = [&](std::vector<ScriptConn::Step> steps, const std::string& what) {
    auto raw = std::make_shared<ScriptConn>(std::move(steps));
    auto c = Reader(raw);
    EXPECT_EQ(Text(c->ReadFrame()), "alpha") << what;
    auto empty = c->ReadFrame();
    ASSERT_TRUE(empty.ok()) << what << ": " << Text(empty.error());
    EXPECT_TRUE(empty->empty()) << what;
    auto got = c->ReadFrame();
    ASSERT_TRUE(got.ok()) << what << ": " << Text(got.error());
    EXPECT_EQ(got->ToVector(), big) << what;
    EXPECT_EQ(Text(c->ReadFrame()), "omega") << what;
    EXPECT_EQ(Text(c->ReadFrame()), "EOF") << what;
    EXPECT_EQ(raw->Writes().size(), 2u) << what;  // the pong: header and body
  };
  for (size_t k = 1; k < stream.size(); ++k) {
    check({{Buf(stream.begin(), stream.begin() + long(k))},
           {Buf(stream.begin() + long(k), stream.end())}},
          "split at " + std::to_string(k));
  }
  std::vector<ScriptConn::Step> bytewise;
  for (uint8_t b : stream) bytewise.push_back({Buf{b}});
  check(std::move(bytewise), "one byte per read");
}

TEST(ConnReadAhead, SeveralFramesComeInOneReadAndAWaitingReaderAsksForLittle) {
  RawPeer p = Sealer();
  Buf all;
  for (int i = 0; i < 20; ++i) all = Cat({all, p.Frame(Pattern(1400, uint32_t(i)))});
  auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{{all}});
  auto c = Reader(raw);
  for (int i = 0; i < 20; ++i) {
    auto got = c->ReadFrame();
    ASSERT_TRUE(got.ok()) << i << ": " << Text(got.error());
    EXPECT_EQ(got->ToVector(), Pattern(1400, uint32_t(i)));
  }
  // A small first read, then one read for the rest of all twenty frames.
  EXPECT_EQ(raw->Asked().size(), 2u);
  EXPECT_EQ(Text(c->ReadFrame()), "EOF");
  // Once everything buffered is consumed, the next wait holds no read-ahead buffer: it asks
  // for a packet's worth, not for the read-ahead's.
  EXPECT_LE(raw->Asked().back(), 2048u);
}

TEST(ConnReadAhead, LargestFrameAfterSmallOnesInTheSameBuffer) {
  RawPeer p = Sealer();
  const Buf max = Pattern(kMaxFrame - crypto::kOverhead, 7);  // L = 65536
  const Buf f = p.Frame(max);
  ASSERT_EQ(f.size(), kHeaderSize + kMaxFrame);
  // The big frame starts behind two small ones and ends in front of a third, so its first
  // part has to move to the front of the buffer to make room for the rest.
  const Buf first =
      Cat({p.Frame(Bytes("a")), p.Frame(Bytes("b")), Buf(f.begin(), f.begin() + 1000)});
  const Buf second = Cat({Buf(f.begin() + 1000, f.end()), p.Frame(Bytes("c"))});
  auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{{first}, {second}});
  auto c = Reader(raw);
  EXPECT_EQ(Text(c->ReadFrame()), "a");
  EXPECT_EQ(Text(c->ReadFrame()), "b");
  auto got = c->ReadFrame();
  ASSERT_TRUE(got.ok()) << Text(got.error());
  EXPECT_EQ(got->ToVector(), max);
  EXPECT_EQ(Text(c->ReadFrame()), "c");
}

struct AfterGood {
  const char* name;
  std::function<Buf(RawPeer&)> tail;  // follows two good frames in the same read
  const char* err;
  friend void PrintTo(const AfterGood& c, std::ostream* os) { *os << c.name; }
};

const AfterGood kAfterGood[] = {
    {"forged",
     [](RawPeer&) {
       return Cat({Header(60), Pattern(60)});
     },
     "chacha20poly1305: message authentication failed"},
    {"over_the_limit",
     [](RawPeer&) {
       return Cat({Header(65537), Buf(100)});
     },
     "tunnel: frame too large: 65537"},
    {"too_short",
     [](RawPeer&) {
       return Cat({Header(5), Buf(5)});
     },
     "chacha20: ciphertext too short"},
    {"eof_in_header",
     [](RawPeer&) {
       return Buf{0, 0, 1};
     },
     "unexpected EOF"},
    {"eof_after_header", [](RawPeer&) { return Header(40); }, "EOF"},
    {"eof_in_body",
     [](RawPeer& p) {
       auto f = p.Frame(Bytes("cut short"));
       f.resize(f.size() - 3);
       return f;
     },
     "unexpected EOF"},
};

class ConnReadAheadAfterGood : public ::testing::TestWithParam<AfterGood> {};

TEST_P(ConnReadAheadAfterGood, GoodFramesFirstThenTheError) {
  RawPeer p = Sealer();
  const Buf bytes = Cat({p.Frame(Bytes("one")), p.Frame(Bytes("two")), GetParam().tail(p)});
  auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{{bytes}});
  auto c = Reader(raw);
  EXPECT_EQ(Text(c->ReadFrame()), "one");
  EXPECT_EQ(Text(c->ReadFrame()), "two");
  auto r = c->ReadFrame();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), GetParam().err);
  EXPECT_TRUE(c->Done().Fired());
  EXPECT_EQ(Text(c->CloseCause()), std::string("read: ") + GetParam().err);
  EXPECT_EQ(c->ReadFrame().error(), ErrClosed);
}

// The same over a socket, with the reader waiting for input first (as the stream relay does):
// the read after that wait goes straight into the read-ahead and must end the same way.
TEST_P(ConnReadAheadAfterGood, TheSameAfterAWaitThatSawInput) {
  using namespace std::chrono_literals;
  auto [ra, rb] = testing::RawTcpPair();
  RawPeer p = Sealer();
  const Buf bytes = Cat({p.Frame(Bytes("one")), GetParam().tail(p)});
  ASSERT_FALSE(net::WriteAll(*ra, bytes).err);
  ASSERT_FALSE(ra->CloseWrite());
  auto c = Conn::NewConn(rb, testing::TestCipher());
  ASSERT_TRUE(c->FrameWithin(10s));
  EXPECT_EQ(Text(c->ReadFrame()), "one");
  auto r = c->ReadFrame();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), GetParam().err);
  EXPECT_EQ(Text(c->CloseCause()), std::string("read: ") + GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Tails, ConnReadAheadAfterGood, ::testing::ValuesIn(kAfterGood),
                         CaseName());

// A reader whose payloads go to a consumer that can take only so much (a local client reading
// slowly) reads ahead no further than that: the rest stays in the stream, where the kernel holds
// it, instead of in a buffer of up to a megabyte per connection. When the consumer catches up,
// the read-ahead grows again.
TEST(ConnReadAhead, ReadsAheadOnlyAsFarAsTheConsumerHasRoom) {
  RawPeer p = Sealer();
  constexpr int kFrames = 12;
  constexpr size_t kPayload = 8000;
  Buf all;
  for (int i = 0; i < kFrames; ++i) all = Cat({all, p.Frame(Pattern(kPayload, uint32_t(i)))});
  const size_t wire = all.size() / kFrames;  // every frame is the same size on the wire
  struct Case {
    std::string name;
    std::function<size_t(int call)> room;  // null: no consumer told
    size_t min_first, max_first;           // bytes taken from the stream for the first frame
    size_t max_later;                       // the most taken by any later frame's reads
  };
  const std::vector<Case> cases = {
      {"no consumer: everything ready in one read", nullptr, all.size(), all.size(), 0},
      {"consumer full: one frame at a time", [](int) { return size_t(0); }, wire, wire, wire},
      {"room for 20000 bytes", [](int) { return size_t(20000); }, wire, 4 + 20000, 4 + 20000},
      {"room beyond any limit", [](int) { return std::numeric_limits<size_t>::max(); }, all.size(),
       all.size(), 0},
      {"full at first, then caught up", [](int call) { return call < 3 ? 0 : size_t(1) << 30; },
       wire, wire, all.size() - 3 * wire},
  };
  for (const auto& tc : cases) {
    auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{{all}});
    auto c = Reader(raw);
    int calls = 0;
    if (tc.room) c->SetReadAheadRoom([&] { return tc.room(calls++); });
    auto taken = [&] {
      size_t sum = 0;
      for (size_t a : raw->Asked()) sum += a;  // the script has bytes for every read
      return sum;
    };
    size_t before = 0, most = 0;
    for (int i = 0; i < kFrames; ++i) {
      auto got = c->ReadFrame();
      ASSERT_TRUE(got.ok()) << tc.name << " " << i << ": " << Text(got.error());
      EXPECT_EQ(got->ToVector(), Pattern(kPayload, uint32_t(i))) << tc.name << " " << i;
      const size_t now = std::min(taken(), all.size());
      if (i == 0) {
        EXPECT_GE(now, tc.min_first) << tc.name;
        EXPECT_LE(now, tc.max_first) << tc.name;
      } else {
        most = std::max(most, now - before);
      }
      before = now;
    }
    EXPECT_LE(most, tc.max_later) << tc.name;
    EXPECT_EQ(Text(c->ReadFrame()), "EOF") << tc.name;
  }
}

TEST(ConnReadAhead, DeadlinesEndOnlyWaitsForBytesNotYetArrived) {
  RawPeer p = Sealer();
  const Buf one = p.Frame(Bytes("one")), two = p.Frame(Bytes("two"));
  {
    // Buffered frames are delivered (each pushing read-idle forward); the timeout comes when
    // the reader has to wait, and leaves the connection open.
    auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{
        {Cat({one, two})}, {{}, ErrTimeout}, {p.Frame(Bytes("three"))}});
    auto c = Reader(raw);
    ASSERT_FALSE(c->SetReadIdleTimeout(std::chrono::seconds(90)));
    EXPECT_EQ(Text(c->ReadFrame()), "one");
    ASSERT_FALSE(c->SetReadDeadline(Time(std::chrono::seconds(1))));  // long past
    const size_t reads = raw->Asked().size();
    EXPECT_EQ(Text(c->ReadFrame()), "two");
    EXPECT_EQ(raw->Asked().size(), reads);  // from the buffer, not the stream
    EXPECT_EQ(raw->Deadlines(), 4u);        // armed, "one", the caller's, "two"
    EXPECT_EQ(Text(c->ReadFrame()), Text(ErrTimeout));
    EXPECT_FALSE(c->Done().Fired());
    EXPECT_EQ(Text(c->ReadFrame()), "three");
  }
  // A timeout once part of a frame is here ends the connection, in the header or in the body.
  for (size_t cut : {size_t(2), size_t(9)}) {
    auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{
        {Cat({one, Buf(two.begin(), two.begin() + long(cut))})}, {{}, ErrTimeout}});
    auto c = Reader(raw);
    EXPECT_EQ(Text(c->ReadFrame()), "one");
    EXPECT_EQ(Text(c->ReadFrame()), Text(ErrTimeout)) << cut;
    EXPECT_TRUE(c->Done().Fired()) << cut;
    EXPECT_EQ(Text(c->CloseCause()), "read: " + Text(ErrTimeout)) << cut;
  }
}

// A relay gives its stack back while the tunnel is quiet and then waits above the frame
// reader: the quiet test must see frames the read-ahead already holds (the socket is empty
// then), wake for new bytes and for Close, and never call a stream that cannot wait "quiet".
TEST(ConnQuietWait, BufferedFramesNewBytesCloseAndStreamsThatCannotWait) {
  using namespace std::chrono_literals;
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto a = Conn::NewConn(ra, cipher), b = Conn::NewConn(rb, cipher);

  EXPECT_FALSE(b->FrameWithin(20ms));  // nothing sent yet
  const std::vector<uint8_t> one = Bytes("one"), two = Bytes("two");
  const std::span<const uint8_t> both[] = {one, two};
  ASSERT_EQ(a->WriteFrames(both).sent, 2u);  // one write: both land in one read
  EXPECT_TRUE(b->FrameWithin(10s));
  EXPECT_EQ(Text(b->ReadFrame()), "one");
  EXPECT_TRUE(b->FrameWithin(0ms));  // "two" is in the read-ahead, not in the socket
  b->WaitFrame();                    // returns at once for the same reason
  EXPECT_EQ(Text(b->ReadFrame()), "two");

  auto waited = std::async(std::launch::async, [&] {
    b->WaitFrame();
    return b->ReadFrame();
  });
  ASSERT_FALSE(a->WriteFrame(Bytes("three")));
  EXPECT_EQ(Text(waited.get()), "three");

  auto closed = std::async(std::launch::async, [&] { b->WaitFrame(); });
  b->Close();
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(b->FrameWithin(10s));  // closed: the read tells

  // A stream that ends cleanly at a frame boundary, right after a wait: the end as it is.
  auto [re, rf] = testing::RawTcpPair();
  ASSERT_FALSE(re->CloseWrite());
  auto f = Conn::NewConn(rf, cipher);
  f->WaitFrame();
  EXPECT_EQ(f->ReadFrame().error(), ErrEOF);
  EXPECT_EQ(Text(f->CloseCause()), "read: EOF");

  // A wrapper that does not say it waits: "not quiet" at once, so the caller just reads.
  auto [rc, rd] = testing::RawTcpPair();
  auto wrapped = Conn::NewConn(std::make_shared<testing::ProbeConn>(rd), cipher);
  EXPECT_TRUE(wrapped->FrameWithin(10s));
}

TEST(ConnWriteFrames, ABatchIsTheSameStreamAsSingleWrites) {
  // Over a real socket pair, with sequencing and an obfuscator: the numbers run on across
  // single frames and batches, and groups larger than one seal buffer stay in order.
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  auto a = Conn::NewConn(ra, cipher), b = Conn::NewConn(rb, cipher);
  for (auto* c : {a.get(), b.get()})
    c->WithObfs(std::make_shared<obfs::Padding>()).WithSequencing();
  std::vector<Buf> sent;
  for (int i = 0; i < 100; ++i) sent.push_back(Pattern(size_t(i) * 97 % 3000, uint32_t(i)));
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  auto reader = std::async(std::launch::async, [&] {
    std::vector<Buf> got;
    for (size_t i = 0; i < sent.size() + 2; ++i) {
      auto r = b->ReadFrame();
      if (!r.ok()) break;
      got.push_back(r->ToVector());
    }
    return got;
  });
  ASSERT_FALSE(a->WriteFrame(Bytes("first")));
  auto res = a->WriteFrames(spans);
  EXPECT_EQ(res.sent, sent.size());
  EXPECT_FALSE(res.err) << Text(res.err);
  ASSERT_FALSE(a->WriteFrame(Bytes("last")));
  auto got = reader.get();
  ASSERT_EQ(got.size(), sent.size() + 2);
  EXPECT_EQ(got.front(), Bytes("first"));
  EXPECT_EQ(got.back(), Bytes("last"));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i + 1], sent[i]) << i;
  EXPECT_FALSE(b->Done().Fired());
}

TEST(ConnWriteFrames, OneHandOverWithAPartPerHeaderAndBody) {
  auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
  auto c = Conn::NewConn(raw, testing::TestCipher());
  const Buf x = Bytes("x"), yy = Bytes("yy"), zzz = Bytes("zzz");
  std::span<const uint8_t> three[] = {x, yy, zzz};
  EXPECT_EQ(c->WriteFrames(three).sent, 3u);
  EXPECT_EQ(raw->Gathers(), std::vector<size_t>{6});
  // A message-oriented stream still sees each header and each sealed part as its own write.
  auto w = raw->Writes();
  ASSERT_EQ(w.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[2 * i], Header(uint32_t(i + 1 + crypto::kOverhead)));
    EXPECT_EQ(w[2 * i + 1].size(), i + 1 + crypto::kOverhead);
  }
  EXPECT_EQ(c->WriteFrames({}).sent, 0u);
  EXPECT_EQ(raw->Writes().size(), 6u);
}

TEST(ConnWriteFrames, StopsAtTheFirstPayloadThatCannotBeSent) {
  struct Case {
    const char* name;
    bool seq;
    size_t bad_size;
    const char* err;
  } cases[] = {
      {"payload", false, kMaxFrame + 1, "tunnel: frame too large: payload 65537"},
      {"wrapped", true, kMaxFrame - crypto::kOverhead,
       "tunnel: frame too large: wrapped payload 65508, overhead 36"},
  };
  for (const auto& tc : cases) {
    auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
    auto c = Conn::NewConn(raw, testing::TestCipher());
    if (tc.seq) c->WithSequencing();
    const Buf ok1 = Bytes("ok1"), ok2 = Bytes("ok2"), bad(tc.bad_size), ok3 = Bytes("ok3");
    std::span<const uint8_t> batch[] = {ok1, ok2, bad, ok3};
    auto res = c->WriteFrames(batch);
    EXPECT_EQ(res.sent, 2u) << tc.name;
    EXPECT_EQ(Text(res.err), tc.err) << tc.name;
    EXPECT_TRUE(res.err.Is(ErrFrameTooLarge)) << tc.name;
    EXPECT_EQ(raw->Writes().size(), 4u) << tc.name;  // two frames, header and body each
    EXPECT_FALSE(c->Done().Fired()) << tc.name;
    ASSERT_FALSE(c->WriteFrame(ok3)) << tc.name;
  }
  auto raw = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
  auto c = Conn::NewConn(raw, testing::TestCipher());
  c->Close();
  const Buf x = Bytes("x");
  std::span<const uint8_t> one[] = {x};
  auto res = c->WriteFrames(one);
  EXPECT_EQ(res.sent, 0u);
  EXPECT_EQ(res.err, ErrClosed);
}

}  // namespace
}  // namespace nv::tunnel
