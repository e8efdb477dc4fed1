#include "client/mux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include "client/mux/stream.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"

namespace nv::mux {
namespace {

using std::chrono::seconds;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(net::StreamConn& c, size_t n) {
  std::string out(n, '\0');
  auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  EXPECT_FALSE(r.err) << r.err.Message();
  out.resize(r.n);
  return out;
}

// A carrier whose reads return a few bytes at a time (sizes cycling through 1..13), so frame
// headers and payloads are cut at every possible place.
class ChoppyConn : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::IoResult Read(std::span<uint8_t> b) override {
    n_ = n_ % 13 + 1;
    return inner_->Read(b.first(std::min(b.size(), n_)));
  }

 private:
  size_t n_ = 0;
};

// A carrier that lets a number of bytes through, then holds the next read until opened.
class GatedConn : public net::ForwardingConn {
 public:
  GatedConn(net::StreamConnPtr inner, size_t pass) : ForwardingConn(std::move(inner)), left_(pass) {}
  net::IoResult Read(std::span<uint8_t> b) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!open_ && left_ == 0) {
        if (!told_) reached_.set_value();
        told_ = true;
        cv_.wait(l, [&] { return open_; });
      }
      if (!open_) b = b.first(std::min(b.size(), left_));
    }
    auto r = inner_->Read(b);
    std::lock_guard<std::mutex> l(mu_);
    if (!open_) left_ -= r.n;
    return r;
  }
  // Ready once a read waits at the gate.
  std::future<void> Reached() { return reached_.get_future(); }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
  bool open_ = false, told_ = false;
  std::promise<void> reached_;
};

// A carrier whose writes, once held, wait until let go (or until their write deadline).
class HeldWriteConn : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::IoResult Write(std::span<const uint8_t> b) override {
    if (Error e = Wait()) return {0, e};
    return inner_->Write(b);
  }
  net::IoResult WriteParts(std::initializer_list<std::span<const uint8_t>> parts) override {
    if (Error e = Wait()) return {0, e};
    return inner_->WriteParts(parts);
  }
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    if (Error e = Wait()) return {0, e};
    return inner_->WriteGather(parts);
  }
  Error SetWriteDeadline(Time t) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      deadline_ = t;
    }
    cv_.notify_all();
    return inner_->SetWriteDeadline(t);
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  void LetGo() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Ready once a write waits.
  std::future<void> Reached() { return reached_.get_future(); }

 private:
  Error Wait() {
    std::unique_lock<std::mutex> l(mu_);
    if (held_ && !told_) {
      told_ = true;
      reached_.set_value();
    }
    while (held_) {
      if (deadline_ != kNoDeadline && Clock_t::now() >= deadline_) return ErrTimeout;
      if (deadline_ == kNoDeadline) {
        cv_.wait(l);
      } else {
        cv_.wait_until(l, deadline_);
      }
    }
    return Error();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, told_ = false;
  Time deadline_ = kNoDeadline;
  std::promise<void> reached_;
};

// Both roles over one loopback carrier (read in small pieces on both ends when choppy).
struct Pair {
  std::shared_ptr<Session> client, server;
  explicit Pair(Config cfg = {}, bool choppy = false) {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    net::StreamConnPtr a = p->first, b = p->second;
    if (choppy) {
      a = std::make_shared<ChoppyConn>(a);
      b = std::make_shared<ChoppyConn>(b);
    }
    client = *Session::Client(a, cfg);
    server = *Session::Server(b, cfg);
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
};

TEST(SessionTest, StreamsCarryDataBothWaysAndEndWithEOF) {
  Pair p;
  auto a = p.client->OpenStream();
  auto b = p.client->OpenStream();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->ID(), 1u);
  EXPECT_EQ((*b)->ID(), 3u);
  auto sa = p.server->AcceptStream();
  auto sb = p.server->AcceptStream();
  ASSERT_TRUE(sa.ok() && sb.ok());

  ASSERT_FALSE(net::WriteAll(**b, Bytes("to b")).err);
  ASSERT_FALSE(net::WriteAll(**a, Bytes("to a")).err);
  EXPECT_EQ(ReadN(**sb, 4), "to b");
  EXPECT_EQ(ReadN(**sa, 4), "to a");
  ASSERT_FALSE(net::WriteAll(**sa, Bytes("back")).err);
  EXPECT_EQ(ReadN(**a, 4), "back");

  // A FIN reads as end of stream on the other side; the closer's own Read fails as closed.
  EXPECT_FALSE((*a)->Close());
  uint8_t c;
  EXPECT_TRUE((*sa)->Read({&c, 1}).err.Is(ErrEOF));
  EXPECT_TRUE((*a)->Read({&c, 1}).err.Is(ErrClosed));
  EXPECT_TRUE((*a)->Write(Bytes("x")).err.Is(ErrClosed));
  // Both sides closed: the stream leaves both sessions.
  EXPECT_FALSE((*sa)->Close());
  EXPECT_TRUE(p.client->Ping().ok());
  EXPECT_EQ(p.server->NumStreams(), 1u);
  EXPECT_EQ(p.client->NumStreams(), 1u);
}

// Several streams move data both ways at once, in writes from a byte to several windows and
// reads of odd sizes: frames of different streams interleave on the carrier, payloads larger
// than the reader's read-ahead come in, and (choppy carrier) every header and payload arrives
// in pieces. Every byte must arrive once, in order, on its own stream; with the default window
// and with a larger one the receiver may grant.
TEST(SessionTest, InterleavedBulkStreamsArriveIntact) {
  struct Case {
    uint32_t window;
    bool choppy;
    size_t bytes;
  };
  for (auto c : {Case{kInitialStreamWindow, false, 3 << 20},
                 Case{4 * kInitialStreamWindow, false, 3 << 20},
                 Case{kInitialStreamWindow, true, 1 << 20}}) {
    SCOPED_TRACE(testing::Message() << c.window << (c.choppy ? " choppy" : ""));
    Config cfg;
    cfg.MaxStreamWindowSize = c.window;
    Pair p(cfg, c.choppy);
    constexpr int kStreams = 3;
    const size_t kBytes = c.bytes;
    auto pattern = [](int s, size_t i) { return static_cast<uint8_t>(i * 7 + i / 251 + s * 31); };
    std::vector<StreamPtr> ours, theirs;
    for (int i = 0; i < kStreams; i++) ours.push_back(*p.client->OpenStream());
    for (int i = 0; i < kStreams; i++) theirs.push_back(*p.server->AcceptStream());
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < kStreams; i++) {
      for (auto [from, to] : {std::pair{ours[i], theirs[i]}, std::pair{theirs[i], ours[i]}}) {
        threads.emplace_back([&, i, from = from] {
          std::vector<uint8_t> data(kBytes);
          for (size_t k = 0; k < kBytes; k++) data[k] = pattern(i, k);
          static constexpr size_t kSizes[] = {5, 70000, 12, 1, 600000, 3, 16384, 1, 300000, 40};
          size_t w = 0;
          for (size_t off = 0, n = 0; off < kBytes; off += n) {
            n = std::min(kSizes[w++ % std::size(kSizes)], kBytes - off);
            if (net::WriteAll(*from, std::span(data).subspan(off, n)).err) return bad++, void();
          }
        });
        threads.emplace_back([&, i, to = to] {
          std::vector<uint8_t> buf(40000);
          for (size_t got = 0; got < kBytes;) {
            size_t want = std::min<size_t>(1 + (got % 39999), kBytes - got);
            auto r = to->Read(std::span(buf).first(want));
            if (r.err) return bad++, void();
            for (size_t k = 0; k < r.n; k++) {
              if (buf[k] != pattern(i, got + k)) return bad++, void();
            }
            got += r.n;
          }
        });
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

// Many streams sending at once share the carrier's writer: frames of all sizes from every
// stream go out batched (small ones copied together) and must arrive whole and in order per
// stream, also where a reader takes its bytes a little at a time, so that its stream's input
// piles up in blocks, is read across their edges and holds its sender at the window.
TEST(SessionTest, ManyStreamsAtOnceArriveIntactAndInOrder) {
  struct Case {
    int streams;
    bool slow_readers;
  };
  for (auto c : {Case{64, false}, Case{32, true}}) {
    SCOPED_TRACE(testing::Message() << c.streams << (c.slow_readers ? " slow" : ""));
    Pair p;
    const size_t kBytes = c.slow_readers ? 384 << 10 : 512 << 10;
    auto pattern = [](int s, size_t i) { return static_cast<uint8_t>(i * 13 + i / 509 + s * 17); };
    std::vector<StreamPtr> ours, theirs;
    for (int i = 0; i < c.streams; i++) ours.push_back(*p.client->OpenStream());
    for (int i = 0; i < c.streams; i++) theirs.push_back(*p.server->AcceptStream());
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < c.streams; i++) {
      threads.emplace_back([&, i] {
        std::vector<uint8_t> data(kBytes);
        for (size_t k = 0; k < kBytes; k++) data[k] = pattern(i, k);
        // Below and above the size that is copied beside its header, and single bytes.
        static constexpr size_t kSizes[] = {1, 32780, 200, 16384, 16385, 7, 65536, 3000};
        size_t w = i;
        for (size_t off = 0, n = 0; off < kBytes; off += n) {
          n = std::min(kSizes[w++ % std::size(kSizes)], kBytes - off);
          if (net::WriteAll(*theirs[i], std::span(data).subspan(off, n)).err) {
            return bad++, void();
          }
        }
      });
      threads.emplace_back([&, i] {
        // Every other reader is slow: a few hundred bytes per read, letting others run between.
        const bool slow = c.slow_readers && i % 2 == 0;
        std::vector<uint8_t> buf(64 << 10);
        for (size_t got = 0; got < kBytes;) {
          size_t want = slow ? 1 + (got * 7 + 300) % 700 : buf.size();
          auto r = ours[i]->Read(std::span(buf).first(std::min(want, kBytes - got)));
          if (r.err) return bad++, void();
          for (size_t k = 0; k < r.n; k++) {
            if (buf[k] != pattern(i, got + k)) return bad++, void();
          }
          got += r.n;
          if (slow) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
  }
}

// A stream's last payload, short and followed at once by its FIN, is read before the end of
// stream, with many streams ending at about the same moment and their readers waiting in every
// way a relay waits: reading, reading a little at a time, watching (ReadableWithin, then
// NotifyReadable with the read on another thread).
TEST(SessionTest, LastPayloadBeforeEndOfStreamWhenManyStreamsEndAtOnce) {
  constexpr int kStreams = 48;
  constexpr size_t kFull = 32 << 10, kLast = 27525;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Pair p;
    const size_t full = 4 + round;
    const size_t total = full * kFull + kLast;
    auto pattern = [](int s, size_t i) { return static_cast<uint8_t>(i * 7 + i / 251 + s * 31); };
    std::vector<StreamPtr> ours, theirs;
    for (int i = 0; i < kStreams; i++) ours.push_back(*p.client->OpenStream());
    for (int i = 0; i < kStreams; i++) theirs.push_back(*p.server->AcceptStream());
    std::vector<std::string> bad(kStreams);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; i++) {
      threads.emplace_back([&, i] {
        std::vector<uint8_t> data(total);
        for (size_t k = 0; k < total; k++) data[k] = pattern(i, k);
        for (size_t off = 0; off < total; off += kFull) {
          if (net::WriteAll(*theirs[i], std::span(data).subspan(off, std::min(kFull, total - off)))
                  .err) {
            return;
          }
        }
        theirs[i]->Close();
      });
      threads.emplace_back([&, i] {
        auto& s = *ours[i];
        std::vector<uint8_t> buf(64 << 10);
        size_t got = 0;
        net::IoResult r;
        for (;;) {
          switch (i % 4) {
            case 1:  // a few hundred bytes at a time
              r = s.Read(std::span(buf).first(1 + (got * 7 + 300) % 700));
              std::this_thread::yield();
              break;
            case 2:  // watched, and read on the thread the watch calls back
              if (!s.ReadableWithin(std::chrono::milliseconds(1))) {
                std::promise<void> ready;
                auto f = ready.get_future();
                if (s.NotifyReadable([&] { ready.set_value(); })) f.wait();
              }
              r = s.Read(buf);
              break;
            case 3:  // waits without reading first
              (void)s.WaitReadable();
              r = s.Read(buf);
              break;
            default:
              r = s.Read(buf);
          }
          for (size_t k = 0; k < r.n; k++) {
            if (got + k >= total || buf[k] != pattern(i, got + k)) {
              bad[i] = "wrong byte at " + std::to_string(got + k);
              return;
            }
          }
          got += r.n;
          if (r.err) break;
        }
        if (!r.err.Is(ErrEOF) || got != total) {
          bad[i] = std::to_string(got) + " of " + std::to_string(total) + ", then " +
                   r.err.Message();
        }
        s.Close();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kStreams; i++) EXPECT_EQ(bad[i], "") << "stream " << i;
  }
}

// A peer may end a stream with the flag on its last data frame: that frame's payload is the
// stream's last input, and the end is seen only after it, even while the payload is still
// coming in on the carrier.
TEST(SessionTest, DataFrameThatEndsTheStreamIsReadBeforeTheEnd) {
  auto p = net::TcpPair();
  ASSERT_TRUE(p.ok());
  constexpr size_t kPayload = 150000, kFirst = 50000;
  auto gate = std::make_shared<GatedConn>(p->first, kHeaderSize + kFirst);
  auto reached = gate->Reached();
  auto client = *Session::Client(gate, Config{});
  auto s = *client->OpenStream();
  std::vector<uint8_t> frame(kHeaderSize + kPayload);
  EncodeHeader(Header{0, Type::kData, kFlagACK | kFlagFIN, s->ID(), kPayload},
               std::span<uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
  for (size_t i = 0; i < kPayload; i++) frame[kHeaderSize + i] = static_cast<uint8_t>(i * 11);
  // From a thread of its own: socket buffers squeezed by a loaded machine may take less than
  // the frame, and the rest moves only once the gate opens.
  auto wrote = std::async(std::launch::async, [&] { return net::WriteAll(*p->second, frame).err; });
  // The session's reader now waits inside the payload.
  reached.wait();
  EXPECT_FALSE(s->ReadPending()) << "the end of stream is there before the payload";
  gate->Open();
  std::vector<uint8_t> got, buf(64 << 10);
  net::IoResult r;
  do {
    r = s->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  } while (!r.err);
  EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
  EXPECT_FALSE(wrote.get());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), frame.begin() + kHeaderSize, frame.end()))
      << got.size() << " of " << kPayload << " bytes";
  client->Close();
}

TEST(SessionTest, WriteWaitsForWindowAndResumesAfterRead) {
  Pair p;
  auto a = *p.client->OpenStream();
  auto sa = *p.server->AcceptStream();
  std::string big(kInitialStreamWindow + 1000, 'w');
  // Nobody reads: exactly one window goes out, then the writer waits until its deadline.
  a->SetWriteDeadline(Clock_t::now() + std::chrono::milliseconds(300));
  auto r = a->Write(Bytes(big));
  EXPECT_EQ(r.n, kInitialStreamWindow);
  EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
  // Reading on the far side grants window again; the rest goes through.
  a->SetWriteDeadline(kNoDeadline);
  std::thread reader([&] { EXPECT_EQ(ReadN(*sa, big.size()).size(), big.size()); });
  EXPECT_FALSE(net::WriteAll(*a, Bytes(big.substr(r.n))).err);
  reader.join();
}

// A Read that gives window back must not wait for another stream's frame to get onto a
// carrier that takes nothing now: the grant goes out with that writer's next frames.
TEST(SessionTest, ReadGrantsWindowWithoutWaitingForABusyCarrier) {
  auto p = net::TcpPair();
  ASSERT_TRUE(p.ok());
  auto held = std::make_shared<HeldWriteConn>(p->first);
  Config cfg;
  cfg.ConnectionWriteTimeout = std::chrono::seconds(20);
  auto client = *Session::Client(held, cfg);
  auto server = *Session::Server(p->second, cfg);
  auto a = *client->OpenStream();
  auto b = *client->OpenStream();
  ASSERT_FALSE(a->Write(Bytes("a")).err);
  ASSERT_FALSE(b->Write(Bytes("b")).err);
  auto sa = *server->AcceptStream();
  auto sb = *server->AcceptStream();
  EXPECT_EQ(ReadN(*sa, 1), "a");
  EXPECT_EQ(ReadN(*sb, 1), "b");
  // A whole window for a, which it has not read yet.
  const std::string first(kInitialStreamWindow, 'x');
  ASSERT_FALSE(net::WriteAll(*sa, Bytes(first)).err);
  EXPECT_EQ(ReadN(*a, 1), "x");

  // b's next frame stays in the carrier write; b's Write returns without waiting for it.
  held->Hold();
  auto reached = held->Reached();
  EXPECT_FALSE(b->Write(Bytes("y")).err);
  reached.wait();
  // Reading the window grants it back, without waiting for the carrier either.
  EXPECT_EQ(ReadN(*a, first.size() - 1).size(), first.size() - 1);

  // Once the carrier takes bytes again, b's frame and the grant both arrive: the server may
  // send a second window.
  held->LetGo();
  EXPECT_EQ(ReadN(*sb, 1), "y");
  std::thread more([&] { EXPECT_FALSE(net::WriteAll(*sa, Bytes(first)).err); });
  EXPECT_EQ(ReadN(*a, first.size()).size(), first.size());
  more.join();
  client->Close();
  server->Close();
}

TEST(SessionTest, CloseReleasesBlockedReadAndWrite) {
  Pair p;
  auto a = *p.client->OpenStream();
  auto sa = *p.server->AcceptStream();
  std::string big(kInitialStreamWindow + 1, 'w');
  std::thread w([&] { EXPECT_TRUE(a->Write(Bytes(big)).err.Is(ErrClosed)); });
  std::thread r([&] {
    uint8_t buf[8];
    EXPECT_TRUE(a->Read(buf).err.Is(ErrClosed));
  });
  // The writer is parked once the far side holds a full window.
  std::string got = ReadN(*sa, 100);
  (void)got;
  a->Close();
  w.join();
  r.join();
}

// A Read waiting for data, or a Write waiting for window, reads the carrier itself while the
// session's reader thread does not: a Close or a deadline from another thread must still end
// that wait at once, though no frame arrives.
TEST(SessionTest, CloseAndDeadlineReachAWaitReadingTheCarrier) {
  for (bool write : {false, true}) {
    for (bool close : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (write ? "write" : "read") << (close ? " close" : " deadline"));
      Pair p;
      auto a = *p.client->OpenStream();
      auto sa = *p.server->AcceptStream();
      std::promise<Error> done;
      auto result = done.get_future();
      std::thread t;
      const std::string big(16 * kInitialStreamWindow, 'w');
      if (write) {
        t = std::thread([&] { done.set_value(a->Write(Bytes(big)).err); });
      } else {
        t = std::thread([&] {
          uint8_t buf[64];
          net::IoResult r;
          do r = a->Read(buf);
          while (!r.err);
          done.set_value(r.err);
        });
      }
      // Each round wakes the waiting thread through the reader thread once (a byte to read, or
      // half a window given back), after which it waits again, reading the carrier itself.
      bool leads = false;
      for (int round = 0; round < 300 && !leads; round++) {
        if (write) {
          ReadN(*sa, kInitialStreamWindow / 2);
        } else {
          ASSERT_FALSE(net::WriteAll(*sa, Bytes("x")).err);
        }
        for (int i = 0; i < 200 && !(leads = p.client->StreamReadsCarrierForTest()); i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (!leads) {
        p.client->Close();
        t.join();
        FAIL() << "the waiting stream never came to read the carrier itself";
      }
      const Time soon = Clock_t::now() + std::chrono::milliseconds(50);
      if (close) {
        a->Close();
      } else if (write) {
        a->SetWriteDeadline(soon);
      } else {
        a->SetReadDeadline(soon);
      }
      const bool ended = result.wait_for(seconds(10)) == std::future_status::ready;
      if (!ended) p.client->Close();
      t.join();
      ASSERT_TRUE(ended);
      Error err = result.get();
      if (close) {
        EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
      } else {
        EXPECT_TRUE(err.IsKind(ErrKind::kTimeout)) << err.Message();
      }
      EXPECT_FALSE(p.client->IsClosed());
    }
  }
}

// A stream can be waited on without a thread: whatever ends the wait (data, the peer's close, a
// local close, a read deadline, the session's end) calls the waiter back, once.
TEST(SessionTest, NotifyReadableCallsBackOnceWhateverEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(Pair&, Stream& a, Stream& sa)> end;
  };
  const Case cases[] = {
      {"data", [](Pair&, Stream&, Stream& sa) { (void)net::WriteAll(sa, Bytes("x")); }},
      {"peer close", [](Pair&, Stream&, Stream& sa) { sa.Close(); }},
      {"close", [](Pair&, Stream& a, Stream&) { a.Close(); }},
      {"read deadline",
       [](Pair&, Stream& a, Stream&) { a.SetReadDeadline(Clock_t::now() + seconds(3600)); }},
      {"session end", [](Pair& p, Stream&, Stream&) { p.server->Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto a = *p.client->OpenStream();
    ASSERT_FALSE(net::WriteAll(*a, Bytes("hi")).err);
    auto sa = *p.server->AcceptStream();
    EXPECT_EQ(ReadN(*sa, 2), "hi");
    EXPECT_TRUE(a->WaitsForInput());
    EXPECT_FALSE(a->ReadPending());
    std::promise<void> called;  // a second call would throw
    ASSERT_TRUE(a->NotifyReadable([&] { called.set_value(); }));
    c.end(p, *a, *sa);
    ASSERT_EQ(called.get_future().wait_for(seconds(10)), std::future_status::ready);
    // The wait is over (or has a deadline the caller keeps itself): nothing to wait for.
    EXPECT_FALSE(a->NotifyReadable([] { ADD_FAILURE() << "called back a second time"; }));
  }
}

// ReadableWithin waits for input up to its limit, reading the carrier itself meanwhile; a Close
// from another thread ends that wait at once.
TEST(SessionTest, ReadableWithinWaitsForInputAndEndsOnClose) {
  Pair p;
  auto a = *p.client->OpenStream();
  auto sa = *p.server->AcceptStream();
  EXPECT_FALSE(a->ReadableWithin(std::chrono::milliseconds(1)));
  std::promise<bool> got;
  auto result = got.get_future();
  std::thread t([&] { got.set_value(a->ReadableWithin(std::chrono::hours(1))); });
  ASSERT_FALSE(net::WriteAll(*sa, Bytes("x")).err);
  ASSERT_EQ(result.wait_for(seconds(10)), std::future_status::ready);
  t.join();
  EXPECT_TRUE(result.get());
  EXPECT_EQ(ReadN(*a, 1), "x");

  // A reader that waits with ReadableWithin, then reads what came; each byte sent wakes it once
  // through the reader thread, after which it waits again, reading the carrier itself.
  std::promise<Error> done;
  auto ended_with = done.get_future();
  t = std::thread([&] {
    uint8_t b;
    for (;;) {
      if (!a->ReadableWithin(std::chrono::hours(1))) return done.set_value(Error::New("no input"));
      if (auto r = a->Read({&b, 1}); r.err) return done.set_value(r.err);
    }
  });
  bool leads = false;
  for (int round = 0; round < 300 && !leads; round++) {
    EXPECT_FALSE(net::WriteAll(*sa, Bytes("x")).err);
    for (int i = 0; i < 200 && !(leads = p.client->StreamReadsCarrierForTest()); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(leads);
  a->Close();
  const bool ended = ended_with.wait_for(seconds(10)) == std::future_status::ready;
  if (!ended) p.client->Close();
  t.join();
  ASSERT_TRUE(ended);
  Error err = ended_with.get();
  EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
}

TEST(SessionTest, ReadDeadlineTimesOutAndStreamStaysUsable) {
  Pair p;
  auto a = *p.client->OpenStream();
  auto sa = *p.server->AcceptStream();
  uint8_t buf[4];
  a->SetReadDeadline(Clock_t::now() - seconds(1));
  EXPECT_TRUE(a->Read(buf).err.IsKind(ErrKind::kTimeout));
  a->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(net::WriteAll(*sa, Bytes("ok")).err);
  EXPECT_EQ(ReadN(*a, 2), "ok");
}

TEST(SessionTest, GoAwayRefusesNewOpensButKeepsStreams) {
  Pair p;
  auto a = *p.client->OpenStream();
  auto sa = *p.server->AcceptStream();
  ASSERT_FALSE(p.server->GoAway());
  // The ping's answer travels behind the go-away, so the client has seen it afterwards.
  ASSERT_TRUE(p.client->Ping().ok());
  auto s = p.client->OpenStream();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrRemoteGoAway));
  EXPECT_EQ(s.error().Message(), "remote end is not accepting connections");
  ASSERT_FALSE(net::WriteAll(*a, Bytes("still")).err);
  EXPECT_EQ(ReadN(*sa, 5), "still");
  EXPECT_FALSE(p.client->IsClosed());
}

TEST(SessionTest, StreamIdsRunOut) {
  Pair p;
  p.client->SetNextStreamIDForTest(UINT32_MAX - 2);
  EXPECT_TRUE(p.client->OpenStream().ok());
  auto s = p.client->OpenStream();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "streams exhausted");
}

TEST(SessionTest, EndOfSessionFailsItsStreams) {
  Pair p;
  auto a = *p.client->OpenStream();
  auto sa = *p.server->AcceptStream();
  std::thread r([&] {
    uint8_t buf[4];
    EXPECT_TRUE(sa->Read(buf).err);
  });
  p.client->Close();
  r.join();
  rt::WaitAny({&p.server->Done()});
  EXPECT_TRUE(p.server->IsClosed());
  EXPECT_TRUE(sa->Write(Bytes("x")).err);
  EXPECT_FALSE(p.server->OpenStream().ok());
}

// A client session whose peer is a raw socket the test speaks frames on.
struct RawPeer {
  rt::FakeClock clock;
  std::shared_ptr<Session> s;
  std::shared_ptr<net::FdConn> raw;
  explicit RawPeer(bool keepalive = false, bool accept_streams = true) {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    Config cfg;
    cfg.clock = &clock;
    cfg.EnableKeepAlive = keepalive;
    cfg.AcceptStreams = accept_streams;
    s = *Session::Client(p->first, cfg);
    raw = p->second;
  }
  ~RawPeer() { s->Close(); }
  Header Next() {
    std::array<uint8_t, kHeaderSize> b{};
    EXPECT_FALSE(net::ReadFull(*raw, b).err);
    auto h = DecodeHeader(b);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : Header{};
  }
  void Send(const Header& h) { ASSERT_FALSE(net::WriteAll(*raw, EncodeHeader(h)).err); }
  // A ping from the raw side answered: every frame sent before it has been processed.
  void RoundTrip() {
    Send(Header{0, Type::kPing, kFlagSYN, 0, 4242});
    EXPECT_EQ(Next(), (Header{0, Type::kPing, kFlagACK, 0, 4242}));
  }
  void Wire(std::vector<uint8_t> b) { ASSERT_FALSE(net::WriteAll(*raw, b).err); }
  Error WaitEnd() {
    rt::WaitAny({&s->Done()});
    return s->CloseReason();
  }
};

TEST(SessionTest, KeepAlivePingsAndEndsSessionWithoutAnswer) {
  RawPeer p(/*keepalive=*/true);
  ASSERT_TRUE(p.clock.WaitForTimers(1));
  p.clock.Advance(seconds(30));
  EXPECT_EQ(p.Next(), (Header{0, Type::kPing, kFlagSYN, 0, 0}));
  p.Send(Header{0, Type::kPing, kFlagACK, 0, 0});
  p.RoundTrip();  // the answer has been taken in
  // Whatever the keep-alive thread is doing, the answered ping's wait is over after this, so
  // the one timer left is the next interval's.
  p.clock.Advance(seconds(10));
  EXPECT_FALSE(p.s->IsClosed());
  ASSERT_TRUE(p.clock.WaitForTimers(1));
  p.clock.Advance(seconds(30));
  EXPECT_EQ(p.Next(), (Header{0, Type::kPing, kFlagSYN, 0, 1}));
  // No answer within the write timeout ends the session.
  p.clock.Advance(seconds(10));
  EXPECT_TRUE(p.WaitEnd().Is(ErrKeepAliveTimeout));
}

TEST(SessionTest, AnswersPeerPing) {
  RawPeer p;
  p.Send(Header{0, Type::kPing, kFlagSYN, 0, 77});
  EXPECT_EQ(p.Next(), (Header{0, Type::kPing, kFlagACK, 0, 77}));
}

TEST(SessionTest, UnacknowledgedOpenEndsSession) {
  RawPeer p;
  auto a = p.s->OpenStream();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(p.Next(), (Header{0, Type::kWindowUpdate, kFlagSYN, 1, 0}));
  p.clock.Advance(seconds(74));
  EXPECT_FALSE(p.s->IsClosed());
  p.clock.Advance(seconds(1));
  EXPECT_EQ(p.WaitEnd().Message(), "stream open timeout");
  uint8_t b;
  EXPECT_TRUE((*a)->Read({&b, 1}).err);
}

TEST(SessionTest, AcknowledgedOpenSurvivesOpenTimeout) {
  RawPeer p;
  auto a = *p.s->OpenStream();
  p.Next();
  p.Send(Header{0, Type::kWindowUpdate, kFlagACK, 1, 0});
  p.Wire({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i'});
  EXPECT_EQ(ReadN(*a, 2), "hi");
  p.clock.Advance(seconds(80));
  EXPECT_FALSE(p.s->IsClosed());
}

TEST(SessionTest, CloseWithoutPeerFinResetsAfterCloseTimeout) {
  RawPeer p;
  auto a = *p.s->OpenStream();
  p.Next();
  p.Send(Header{0, Type::kWindowUpdate, kFlagACK, 1, 0});
  p.RoundTrip();
  a->Close();
  EXPECT_EQ(p.Next(), (Header{0, Type::kWindowUpdate, kFlagFIN, 1, 0}));
  EXPECT_EQ(p.s->NumStreams(), 1u);
  p.clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(p.Next(), (Header{0, Type::kWindowUpdate, kFlagRST, 1, 0}));
  EXPECT_EQ(p.s->NumStreams(), 0u);
}

TEST(SessionTest, ProtocolFaultsEndSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    const char* reason;
  };
  const Case cases[] = {
      {"version", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid protocol version"},
      {"type", {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid msg type"},
      {"go-away protocol", {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "received protocol error go away"},
      {"go-away internal", {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "received internal error go away"},
      {"go-away unknown", {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, "unexpected go away received"},
      // A data frame larger than the window granted.
      {"window", {0, 0, 0, 1, 0, 0, 0, 2, 0, 4, 0, 1}, "recv window exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    p.Wire(c.wire);
    if (std::string(c.name) == "window") {
      // The session may end the carrier on the header alone, before it took the whole payload.
      std::vector<uint8_t> payload(kInitialStreamWindow + 1, 0);
      (void)net::WriteAll(*p.raw, payload);
    }
    EXPECT_EQ(p.WaitEnd().Message(), c.reason);
  }
}

// An open for a stream that already exists ends the session, whether the peer opened it before
// or it is one of ours, and whether or not this side takes the peer's streams: a reset in its
// place would leave our stream's local connection waiting on a stream the peer confused.
TEST(SessionTest, DuplicateOpenIsProtocolError) {
  for (bool accepts : {true, false}) {
    for (bool ours : {false, true}) {
      SCOPED_TRACE(std::string(accepts ? "accepting" : "refusing") + (ours ? ", ours" : ", peer's"));
      RawPeer p(false, accepts);
      StreamPtr a;
      if (ours) {
        a = *p.s->OpenStream();
        EXPECT_EQ(p.Next(), (Header{0, Type::kWindowUpdate, kFlagSYN, 1, 0}));
        p.Send(Header{0, Type::kWindowUpdate, kFlagACK, 1, 0});
        p.Send(Header{0, Type::kWindowUpdate, kFlagSYN, 1, 0});
      } else {
        p.Send(Header{0, Type::kWindowUpdate, kFlagSYN, 2, 0});
        if (!accepts) {
          EXPECT_EQ(p.Next(), (Header{0, Type::kWindowUpdate, kFlagRST, 2, 0}));
        }
        p.Send(Header{0, Type::kWindowUpdate, kFlagSYN, 2, 0});
      }
      if (!ours && !accepts) {
        // A refused stream is forgotten: its second open is refused again, the session lives.
        EXPECT_EQ(p.Next(), (Header{0, Type::kWindowUpdate, kFlagRST, 2, 0}));
        p.RoundTrip();
        EXPECT_FALSE(p.s->IsClosed());
        continue;
      }
      EXPECT_EQ(p.Next(), (Header{0, Type::kGoAway, 0, 0, kGoAwayProtoErr}));
      EXPECT_EQ(p.WaitEnd().Message(), "duplicate stream initiated");
      if (a) {
        uint8_t b;
        EXPECT_TRUE(a->Read({&b, 1}).err);
      }
    }
  }
}

// A carrier that takes nothing while full, as a socket whose peer stopped reading: TryWrite
// takes no byte and Write waits. Open lets bytes through again and calls the readiness waiter.
// nonblocking: whether it says its writes never wait (a socket) or not (a TLS carrier).
class FullCarrier : public net::ForwardingConn {
 public:
  FullCarrier(net::StreamConnPtr inner, bool nonblocking)
      : ForwardingConn(std::move(inner)), nonblocking_(nonblocking) {}
  bool WritesWithoutWaiting() const override { return nonblocking_; }
  net::IoResult TryWrite(std::span<const uint8_t> b) override {
    if (Stuck(false)) return {0, Error()};
    return inner_->TryWrite(b);
  }
  bool NotifyWritable(std::function<void()> ready) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (full_) {
        ready_ = std::move(ready);
        return true;
      }
    }
    return inner_->NotifyWritable(std::move(ready));
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    if (Stuck(true)) return {0, ErrClosed};
    return inner_->Write(b);
  }
  net::IoResult WriteParts(std::initializer_list<std::span<const uint8_t>> parts) override {
    if (Stuck(true)) return {0, ErrClosed};
    return inner_->WriteParts(parts);
  }
  net::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    if (Stuck(true)) return {0, ErrClosed};
    return inner_->WriteGather(parts);
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      ready_ = nullptr;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  void Fill() {
    std::lock_guard<std::mutex> l(mu_);
    full_ = true;
  }
  void Open() {
    std::function<void()> ready;
    {
      std::lock_guard<std::mutex> l(mu_);
      full_ = false;
      ready = std::move(ready_);
    }
    cv_.notify_all();
    if (ready) ready();
  }
  // Until a write has come to the full carrier; false after 10 s.
  bool AwaitAttempt() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, seconds(10), [&] { return attempts_ > 0; });
  }

 private:
  // true: the carrier closed (wait) or is full (no wait).
  bool Stuck(bool wait) {
    std::unique_lock<std::mutex> l(mu_);
    if (full_) {
      attempts_++;
      cv_.notify_all();
    }
    if (!wait) return full_ || closed_;
    cv_.wait(l, [&] { return !full_ || closed_; });
    return closed_;
  }
  const bool nonblocking_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false, closed_ = false;
  size_t attempts_ = 0;
  std::function<void()> ready_;
};

// A client session over a FullCarrier, and the raw server end of it.
struct FullPeer {
  struct Frame {
    Header h;
    std::string payload;
    bool operator==(const Frame&) const = default;
  };
  rt::FakeClock clock;
  std::shared_ptr<FullCarrier> carrier;
  std::shared_ptr<net::StreamConn> raw;
  std::shared_ptr<Session> s;
  std::vector<StreamPtr> streams;

  FullPeer(bool nonblocking, int nstreams) {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    carrier = std::make_shared<FullCarrier>(p->first, nonblocking);
    raw = p->second;
    Config cfg;
    cfg.clock = &clock;
    cfg.EnableKeepAlive = false;
    s = *Session::Client(carrier, cfg);
    for (int i = 0; i < nstreams; i++) {
      streams.push_back(*s->OpenStream());
      const uint32_t id = streams.back()->ID();
      EXPECT_EQ(Next(), (Frame{Header{0, Type::kWindowUpdate, kFlagSYN, id, 0}, ""}));
      Send(Header{0, Type::kWindowUpdate, kFlagACK, id, 0});
    }
    // Every acknowledgement taken in: no open timer is left.
    Send(Header{0, Type::kPing, kFlagSYN, 0, 1});
    EXPECT_EQ(Next(), (Frame{Header{0, Type::kPing, kFlagACK, 0, 1}, ""}));
  }
  ~FullPeer() {
    carrier->Open();
    s->Close();
  }
  Frame Next() {
    std::array<uint8_t, kHeaderSize> b{};
    if (net::ReadFull(*raw, b).err) return {};
    auto h = DecodeHeader(b);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) return {};
    Frame f{*h, ""};
    if (h->type == Type::kData) f.payload = ReadN(*raw, h->length);
    return f;
  }
  void Send(const Header& h, const std::string& payload = "") {
    ASSERT_FALSE(net::WriteAll(*raw, EncodeHeader(h)).err);
    ASSERT_FALSE(net::WriteAll(*raw, Bytes(payload)).err);
  }
  // Runs fn on the process-wide watch's thread; false when it has not returned within 10 s
  // (the carrier is opened then, so that it returns at last).
  bool OnWatch(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    EXPECT_TRUE(net::ReadableWatch::Shared().Post([fn, done] {
      fn();
      done->set_value();
    }));
    if (f.wait_for(seconds(10)) == std::future_status::ready) return true;
    carrier->Open();
    f.wait();
    return false;
  }
};

// While the carrier takes nothing, writes on the watch's thread return at once (their frames
// wait in the session), and nothing holds the thread that reads the carrier. Once the carrier
// takes bytes again every frame goes out: each stream's frames in the order they were written,
// its end after its data, a stream's open before its data; window updates, pings and go-aways
// go ahead of the data still waiting. The frame under way when the carrier filled goes first.
TEST(SessionTest, WritesOnAFullCarrierReturnAtOnceAndGoOutInOrderOnceItDrains) {
  enum class Op { kData, kEnd, kOpen, kGoAway, kGrant, kPeerPing };
  struct Step {
    Op op;
    int stream = 0;  // 0, 1: opened before the carrier filled; 2: opened by a kOpen step
    std::string data = "";
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // What a grant gives back: the peer sent this much to stream 0, read by the kGrant step.
  constexpr size_t kGranted = 160 * 1024;
  const std::vector<Case> cases = {
      {"one stream's data, then its end",
       {{Op::kData, 0, "one"}, {Op::kData, 0, "two"}, {Op::kEnd, 0}}},
      {"control frames overtake waiting data",
       {{Op::kData, 0, "x"},
        {Op::kData, 1, "y"},
        {Op::kGoAway},
        {Op::kData, 0, "z"},
        {Op::kPeerPing}}},
      {"a stream opened meanwhile",
       {{Op::kData, 0, "x"}, {Op::kOpen}, {Op::kData, 2, "new"}, {Op::kEnd, 2},
        {Op::kData, 1, "y"}}},
      {"a grant among data and ends",
       {{Op::kData, 1, "x"},
        {Op::kData, 0, "y"},
        {Op::kGrant, 0},
        {Op::kEnd, 1},
        {Op::kData, 0, "w"},
        {Op::kEnd, 0}}},
  };
  for (const bool nonblocking : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nonblocking ? ", socket carrier" : ", waiting carrier"));
      FullPeer p(nonblocking, 2);
      const std::string granted(kGranted, 'g');
      p.Send(Header{0, Type::kData, 0, p.streams[0]->ID(), uint32_t(kGranted)}, granted);
      p.carrier->Fill();
      std::vector<std::pair<FullPeer::Frame, bool>> issued;  // and whether it is control
      auto id = [&](int i) { return p.streams[size_t(i)]->ID(); };
      bool first = true;
      for (const auto& st : c.steps) {
        bool ok = true;
        switch (st.op) {
          case Op::kData:
            ASSERT_TRUE(p.OnWatch([&] {
              auto r = p.streams[size_t(st.stream)]->TryWrite(Bytes(st.data));
              ok = !r.err && r.n == st.data.size();
            }));
            issued.push_back({{Header{0, Type::kData, 0, id(st.stream), uint32_t(st.data.size())},
                               st.data},
                              false});
            break;
          case Op::kEnd:
            ASSERT_TRUE(p.OnWatch([&] { ok = !p.streams[size_t(st.stream)]->Close(); }));
            issued.push_back({{Header{0, Type::kWindowUpdate, kFlagFIN, id(st.stream), 0}, ""},
                              false});
            break;
          case Op::kOpen:
            ASSERT_TRUE(p.OnWatch([&] {
              auto r = p.s->OpenStream();
              ok = r.ok();
              if (ok) p.streams.push_back(*r);
            }));
            ASSERT_TRUE(ok);
            issued.push_back({{Header{0, Type::kWindowUpdate, kFlagSYN, id(2), 0}, ""}, true});
            break;
          case Op::kGoAway:
            ASSERT_TRUE(p.OnWatch([&] { ok = !p.s->GoAway(); }));
            issued.push_back({{Header{0, Type::kGoAway, 0, 0, kGoAwayNormal}, ""}, true});
            break;
          case Op::kGrant:
            ASSERT_TRUE(p.OnWatch([&] {
              ok = ReadN(*p.streams[size_t(st.stream)], kGranted) == granted;
            }));
            issued.push_back(
                {{Header{0, Type::kWindowUpdate, 0, id(st.stream), uint32_t(kGranted)}, ""},
                 true});
            break;
          case Op::kPeerPing:
            // The data behind the ping is read only after the reader answered the ping.
            p.Send(Header{0, Type::kPing, kFlagSYN, 0, 77});
            p.Send(Header{0, Type::kData, 0, id(1), 1}, "p");
            ASSERT_TRUE(p.OnWatch([&] { ok = ReadN(*p.streams[1], 1) == "p"; }));
            issued.push_back({{Header{0, Type::kPing, kFlagACK, 0, 77}, ""}, true});
            break;
        }
        ASSERT_TRUE(ok);
        if (std::exchange(first, false)) {
          ASSERT_TRUE(p.carrier->AwaitAttempt());
        }
      }
      std::vector<FullPeer::Frame> want{issued[0].first};
      for (bool control : {true, false}) {
        for (size_t i = 1; i < issued.size(); i++) {
          if (issued[i].second == control) want.push_back(issued[i].first);
        }
      }
      p.carrier->Open();
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(p.Next(), want[i]) << "frame " << i;
      }
    }
  }
}

// A full queue holds writers as a closed window does: TryWrite takes nothing more, and the
// writer parks until the queue drains. What a session holds for a stalled carrier is bounded.
TEST(SessionTest, WritersParkOnAFullQueueAndGoOnOnceItDrains) {
  for (const bool nonblocking : {true, false}) {
    SCOPED_TRACE(nonblocking ? "socket carrier" : "waiting carrier");
    FullPeer p(nonblocking, 4);
    p.carrier->Fill();
    const std::string chunk(64 * 1024, 'c');
    size_t queued = 0;
    auto woke = std::make_shared<std::promise<void>>();
    bool parked = false;
    ASSERT_TRUE(p.OnWatch([&] {
      for (size_t i = 0; i < 64 && !parked; i++) {
        auto& st = p.streams[i % p.streams.size()];
        auto r = st->TryWrite(Bytes(chunk));
        ASSERT_FALSE(r.err);
        queued += r.n;
        if (r.n == 0) parked = st->NotifyWritable([woke] { woke->set_value(); });
      }
    }));
    ASSERT_TRUE(parked);
    EXPECT_LT(queued, 1024u * 1024) << "more than the streams' windows: nothing bounded it";
    auto w = woke->get_future();
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    p.carrier->Open();
    size_t got = 0;
    while (got < queued) {
      auto f = p.Next();
      ASSERT_EQ(f.h.type, Type::kData);
      got += f.payload.size();
    }
    EXPECT_EQ(got, queued);
    EXPECT_EQ(w.wait_for(seconds(10)), std::future_status::ready);
  }
}

// A clean close sends on what was queued before it, then ends the carrier; a carrier that takes
// nothing is closed after a bounded wait; one that takes nothing while no close waits ends the
// session after the write timeout.
TEST(SessionTest, QueuedFramesOnCloseAndOnAStalledCarrier) {
  struct Case {
    const char* name;
    bool close;
    bool drains;
    Duration advance;
  };
  const std::vector<Case> cases = {
      {"close, carrier drains", true, true, Duration::zero()},
      {"close, carrier stalled", true, false, seconds(5)},
      {"no close, carrier stalled", false, false, seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullPeer p(true, 1);
    p.carrier->Fill();
    auto& a = p.streams[0];
    ASSERT_TRUE(p.OnWatch([&] { EXPECT_EQ(a->TryWrite(Bytes("last")).n, 4u); }));
    ASSERT_TRUE(p.carrier->AwaitAttempt());
    ASSERT_TRUE(p.OnWatch([&] { a->Close(); }));
    if (c.close) {
      ASSERT_TRUE(p.OnWatch([&] { p.s->Close(); }));
    }
    if (c.drains) {
      p.carrier->Open();
      EXPECT_EQ(p.Next(), (FullPeer::Frame{Header{0, Type::kData, 0, a->ID(), 4}, "last"}));
      EXPECT_EQ(p.Next(), (FullPeer::Frame{Header{0, Type::kWindowUpdate, kFlagFIN, a->ID(), 0},
                                           ""}));
    } else {
      // The write timeout, and the flush of a close (which ends the stream's close timer) or
      // the stream's close timer.
      ASSERT_TRUE(p.clock.WaitForTimers(2));
      p.clock.Advance(c.advance);
    }
    uint8_t b;
    EXPECT_TRUE(net::ReadFull(*p.raw, {&b, 1}).err.IsKind(ErrKind::kEof));
    rt::WaitAny({&p.s->Done()});
    if (!c.close) {
      EXPECT_TRUE(p.s->CloseReason().Is(ErrConnectionWriteTimeout));
    }
  }
}

TEST(SessionTest, BadConfigRefused) {
  auto pr = net::TcpPair();
  Config cfg;
  cfg.MaxStreamWindowSize = 1024;
  EXPECT_FALSE(Session::Client(pr->first, cfg).ok());
}

}  // namespace
}  // namespace nv::mux
