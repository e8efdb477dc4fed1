#include "client/socks5/socks5.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "client/socks5/async.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

// A connection that replays scripted input (in chunks of `chunk` bytes, to exercise partial
// reads), records what is written and every deadline set.
class ScriptConn : public net::StreamConn {
 public:
  explicit ScriptConn(Bytes in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == in_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> buf) override {
    if (write_err) return {0, write_err};
    out.insert(out.end(), buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time t) override {
    deadlines.push_back(t);
    return {};
  }
  Error SetReadDeadline(Time t) override { return SetDeadline(t); }
  Error SetWriteDeadline(Time t) override { return SetDeadline(t); }
  size_t Unread() const { return in_.size() - pos_; }

  Bytes out;
  std::vector<Time> deadlines;
  Error write_err;

 private:
  Bytes in_;
  size_t pos_ = 0;
  size_t chunk_;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kHello = {5, 1, 0};
const Bytes kSelected = {5, 0};
const Bytes kRefusedMethod = {5, 0xFF};
Bytes ReplyBytes(uint8_t rep) {
  auto r = Reply(rep);
  return Bytes(r.begin(), r.end());
}

struct Case {
  const char* name;
  Bytes in;
  std::string target;  // expected target, or empty when an error is expected
  std::string error;   // expected error text
  Bytes out;           // exactly what the proxy writes
  size_t unread = 0;   // input bytes the proxy must leave unread
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"ipv4", Cat({kHello, {5, 1, 0, 1, 1, 2, 3, 4, 0, 80}}), "1.2.3.4:80", "", kSelected},
      {"no-auth among others", Cat({{5, 2, 2, 0}, {5, 1, 0, 1, 10, 0, 0, 1, 1, 0xbb}}),
       "10.0.0.1:443", "", kSelected},
      {"domain", Cat({kHello, {5, 1, 0, 3, 11}, Str("example.com"), {1, 0xbb}}), "example.com:443",
       "", kSelected},
      {"domain kept as received", Cat({kHello, {5, 1, 0, 3, 9}, Str("ExAmPlE.\x01"), {0, 0x50}}),
       "ExAmPlE.\x01:80", "", kSelected},
      {"domain with colon is bracketed", Cat({kHello, {5, 1, 0, 3, 3}, Str("a:b"), {0, 1}}),
       "[a:b]:1", "", kSelected},
      {"ipv6 loopback", Cat({kHello, {5, 1, 0, 4}, Bytes(15, 0), {1}, {0, 0x50}}), "[::1]:80", "",
       kSelected},
      {"ipv6", Cat({kHello, {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {1, 0x1f, 0x90}}),
       "[2001:db8::1]:8080", "", kSelected},
      {"ipv4-mapped ipv6 prints as ipv4",
       Cat({kHello, {5, 1, 0, 4}, Bytes(10, 0), {0xff, 0xff, 192, 168, 1, 9}, {0, 22}}),
       "192.168.1.9:22", "", kSelected},
      {"port 0 and 65535", Cat({kHello, {5, 1, 0, 1, 0, 0, 0, 0, 0xff, 0xff}}), "0.0.0.0:65535", "",
       kSelected},
      {"request after extra trailing bytes left unread",
       Cat({kHello, {5, 1, 0, 1, 1, 1, 1, 1, 0, 1}, Str("GET")}), "1.1.1.1:1", "", kSelected, 3},

      {"socks4 greeting gets no reply",
       {4, 1, 0, 80, 1, 2, 3, 4, 0},
       "",
       "not SOCKS5 (got 0x04)",
       {},
       7},
      {"only user/password offered",
       {5, 1, 2},
       "",
       "SOCKS client did not offer no-authentication method",
       kRefusedMethod},
      {"no methods",
       {5, 0},
       "",
       "SOCKS client did not offer no-authentication method",
       kRefusedMethod},
      {"bind refused before address", Cat({kHello, {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}}), "",
       "only CONNECT supported", Cat({kSelected, ReplyBytes(0x07)}), 6},
      {"udp associate refused", Cat({kHello, {5, 3, 0, 1, 1, 2, 3, 4, 0, 80}}), "",
       "only CONNECT supported", Cat({kSelected, ReplyBytes(0x07)}), 6},
      {"request version", Cat({kHello, {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}}), "",
       "invalid SOCKS request header", Cat({kSelected, ReplyBytes(0x01)}), 6},
      {"reserved byte", Cat({kHello, {5, 1, 1, 1, 1, 2, 3, 4, 0, 80}}), "",
       "invalid SOCKS request header", Cat({kSelected, ReplyBytes(0x01)}), 6},
      {"bad version wins over bad command", Cat({kHello, {4, 2, 0, 1}}), "",
       "invalid SOCKS request header", Cat({kSelected, ReplyBytes(0x01)})},
      {"unknown address type", Cat({kHello, {5, 1, 0, 9, 1, 2, 3, 4, 0, 80}}), "",
       "unsupported SOCKS address type", Cat({kSelected, ReplyBytes(0x08)}), 6},
      {"empty domain", Cat({kHello, {5, 1, 0, 3, 0, 0, 80}}), "", "empty SOCKS destination",
       Cat({kSelected, ReplyBytes(0x01)}), 2},

      {"empty input", {}, "", "EOF", {}},
      {"greeting cut short", {5}, "", "unexpected EOF", {}},
      {"methods cut short", {5, 3, 0}, "", "unexpected EOF", {}},
      {"request missing", kHello, "", "EOF", kSelected},
      {"ipv6 address cut short", Cat({kHello, {5, 1, 0, 4, 1, 2}}), "", "unexpected EOF",
       kSelected},
      {"domain cut short", Cat({kHello, {5, 1, 0, 3, 10}, Str("abc")}), "", "unexpected EOF",
       kSelected},
      {"domain length missing", Cat({kHello, {5, 1, 0, 3}}), "", "EOF", kSelected},
      {"port cut short", Cat({kHello, {5, 1, 0, 1, 1, 2, 3, 4, 0}}), "", "unexpected EOF",
       kSelected},
      {"port missing after ipv4", Cat({kHello, {5, 1, 0, 1, 1, 2, 3, 4}}), "", "EOF", kSelected},
      {"port missing after ipv6", Cat({kHello, {5, 1, 0, 4}, std::vector<uint8_t>(16, 0)}), "",
       "EOF", kSelected},
      {"port missing after domain", Cat({kHello, {5, 1, 0, 3, 3}, Str("abc")}), "", "EOF",
       kSelected},
  };
  return cases;
}

TEST(Handshake, Table) {
  for (const auto& c : Cases()) {
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
      ScriptConn conn(c.in, chunk);
      auto r = Handshake(conn);
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(*r, c.target);
        // Success leaves no deadline behind.
        ASSERT_FALSE(conn.deadlines.empty());
        EXPECT_EQ(conn.deadlines.back(), kNoDeadline);
      } else {
        ASSERT_FALSE(r.ok()) << *r;
        EXPECT_EQ(r.error().Message(), c.error);
      }
      EXPECT_EQ(conn.out, c.out);
      EXPECT_EQ(conn.Unread(), c.unread);
    }
  }
}

// The steps without a connection, as an event loop drives them: the input cut in two at every
// byte (what is there at once, then the rest after a wait), each piece handed over as far as
// the step takes it. Every cut gives what the blocking handshake gives.
TEST(Handshaker, EveryCutOfTheInputGivesTheSameOutcome) {
  for (const auto& c : Cases()) {
    for (size_t cut = 0; cut <= c.in.size(); cut++) {
      SCOPED_TRACE(std::string(c.name) + " cut=" + std::to_string(cut));
      Handshaker h;
      Bytes out;
      std::optional<Error> err;
      bool done = false;
      size_t pos = 0;
      auto deliver = [&](size_t end) {
        while (!done && !err && pos < end) {
          size_t n = std::min(h.Need(), end - pos);
          auto step = h.Feed({c.in.data() + pos, n});
          pos += n;
          out.insert(out.end(), step.write.begin(), step.write.end());
          if (step.then == Handshaker::Step::Then::kFail) err = step.err;
          if (step.then == Handshaker::Step::Then::kDone) done = true;
        }
      };
      deliver(cut);
      deliver(c.in.size());
      if (!done && !err) err = h.Ended();
      if (c.error.empty()) {
        ASSERT_TRUE(done) << (err ? err->Message() : "no outcome");
        EXPECT_EQ(h.Target(), c.target);
      } else {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->Message(), c.error);
      }
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(c.in.size() - pos, c.unread);
    }
  }
}

TEST(Handshake, EndOfStreamKeepsItsIdentity) {
  ScriptConn conn({5, 1, 0, 5, 1});
  auto r = Handshake(conn);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF));
}

TEST(Handshake, DeadlineIsTenSecondsFromStart) {
  Time now = Clock_t::now();
  ScriptConn conn(Cat({kHello, {5, 1, 0, 1, 1, 2, 3, 4, 0, 80}}));
  ASSERT_TRUE(Handshake(conn, now).ok());
  ASSERT_EQ(conn.deadlines.size(), 2u);
  EXPECT_EQ(conn.deadlines[0], now + std::chrono::seconds(10));
}

TEST(Handshake, FailedRefusalWriteIsJoinedToTheReason) {
  // The method selection goes through, then the connection breaks before the refusal.
  class BreakAfterFirstWrite : public ScriptConn {
   public:
    using ScriptConn::ScriptConn;
    net::IoResult Write(std::span<const uint8_t> buf) override {
      if (writes_++ > 0) return {0, ErrClosed};
      return ScriptConn::Write(buf);
    }
    int writes_ = 0;
  };
  BreakAfterFirstWrite conn(Cat({kHello, {5, 2, 0, 1}}));
  auto r = Handshake(conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "only CONNECT supported: use of closed network connection");
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST(Handshake, FailedMethodSelectionWrite) {
  ScriptConn conn(kHello);
  conn.write_err = ErrClosed;
  auto r = Handshake(conn);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

// A client that greets and then goes quiet is dropped when the handshake deadline passes. The
// start time is put 10 s in the past so the deadline is already due: no waiting in the test.
TEST(Handshake, SilentClientHitsTheDeadline) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.ok());
  auto [proxy, client] = *pair;
  ASSERT_EQ(client->Write(kHello).n, kHello.size());
  auto r = Handshake(*proxy, Clock_t::now() - std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(ErrKind::kTimeout)) << r.error().Message();
}

TEST(Handshake, HostileInputNeverCrashes) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; i++) {
    Bytes in(rng() % 300);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    // Bias towards inputs that get past the first checks.
    if (!in.empty() && rng() % 2) in[0] = 5;
    if (in.size() > 3 && rng() % 2) in[2 + in[1] % (in.size() - 2)] = 0;
    ScriptConn conn(in, 1 + rng() % 7);
    auto r = Handshake(conn);
    if (r.ok()) {
      EXPECT_FALSE(r->empty());
    }
    EXPECT_LE(conn.out.size(), 12u);
  }
}

TEST(Format, IPv6Canonical) {
  struct {
    std::array<uint8_t, 16> a;
    std::string want;
  } cases[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1}, "1::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0:0:1::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x0f, 0xff, 0, 0, 0}, "fe80::abcd:f:ff00:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIPv6(c.a), c.want);
}

size_t ThreadsOfThisProcess() { return ProcessThreads(); }

// Many clients in the middle of their handshakes at once, over real sockets: none holds a thread
// while it waits. Those that finish speaking (their bytes already there, or coming one at a time
// after a park) get their targets; those that fall silent end with the timeout when the clock
// passes the limit, not before.
TEST(HandshakeAsync, WaitingClientsHoldNoThreadAndTheLimitEndsThem) {
  constexpr int kClients = 200;
  rt::FakeClock clock;
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Result<std::string>>> got{kClients};
    int count = 0;
  } out;
  std::vector<std::shared_ptr<net::FdConn>> clients, proxies;
  const Bytes request = Cat({kHello, {5, 1, 0, 3, 11}, Str("example.com"), {1, 0xbb}});
  // Even clients send their whole handshake before the proxy looks; odd ones a first byte only.
  size_t before = ThreadsOfThisProcess();
  for (int i = 0; i < kClients; i++) {
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    proxies.push_back(pair->first);
    clients.push_back(pair->second);
    ASSERT_FALSE(net::WriteAll(*clients[i], i % 2 ? Bytes{5} : request).err);
    HandshakeAsync(proxies[i], clock, [&out, i](Result<std::string> r) {
      std::lock_guard<std::mutex> l(out.mu);
      out.got[i] = std::move(r);
      out.count++;
      out.cv.notify_all();
    });
  }
  auto waitFor = [&](int n) {
    std::unique_lock<std::mutex> l(out.mu);
    return out.cv.wait_for(l, std::chrono::seconds(30), [&] { return out.count >= n; });
  };
  ASSERT_TRUE(waitFor(kClients / 2));
  // The watch's and the clock's threads are all the waiting handshakes may have brought, a few
  // in all where a thread each would be a hundred.
  EXPECT_LE(ThreadsOfThisProcess(), before + 4);
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);

  // A quarter of the rest finish byte by byte, each byte after the proxy parked.
  for (int i = 1; i < kClients / 2; i += 2) {
    for (size_t b = 1; b < request.size(); b++) {
      ASSERT_FALSE(net::WriteAll(*clients[i], {request.data() + b, 1}).err);
    }
  }
  ASSERT_TRUE(waitFor(kClients / 2 + kClients / 4));
  {
    std::lock_guard<std::mutex> l(out.mu);
    for (int i = kClients / 2 + 1; i < kClients; i += 2) EXPECT_FALSE(out.got[i]) << i;
  }
  // Every client got its method selection and nothing else.
  for (int i = 0; i < kClients / 2; i++) {
    Bytes sel(2);
    ASSERT_FALSE(net::ReadFull(*clients[i], sel).err);
    EXPECT_EQ(sel, kSelected);
  }

  clock.Advance(kHandshakeTimeout);
  ASSERT_TRUE(waitFor(kClients));
  std::lock_guard<std::mutex> l(out.mu);
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out.got[i].has_value());
    const auto& r = *out.got[i];
    if (i < kClients / 2 || i % 2 == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, "example.com:443");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().IsKind(ErrKind::kTimeout)) << r.error().Message();
    }
  }
  for (auto& p : proxies) p->Close();
}

// The handshake on the watch over a real socket, its input cut in two at every byte: the first
// piece there when it starts (taken at once), the rest after it has parked, each piece coalesced
// as the socket delivers it. Every cut gives what the blocking handshake gives, writes the same,
// and leaves in the socket exactly what is not the handshake's (a pipelining client's first
// bytes of data included).
TEST(HandshakeAsync, EveryCutOverASocketGivesTheBlockingOutcome) {
  rt::FakeClock clock;
  const Bytes early = Str("GET / HTTP/1.1\r\n");
  for (const auto& c : Cases()) {
    for (bool more : {false, true}) {
      // Data after a successful request stays for the relay; after a failure it is never read.
      const Bytes in = more && c.error.empty() ? Cat({c.in, early}) : c.in;
      if (more && !c.error.empty()) continue;
      for (size_t cut = 0; cut <= in.size(); cut++) {
        SCOPED_TRACE(std::string(c.name) + (more ? " with data" : "") +
                     " cut=" + std::to_string(cut));
        auto pair = net::SocketPair();
        ASSERT_TRUE(pair.ok());
        auto [proxy, client] = *pair;
        if (cut > 0) {
          ASSERT_FALSE(net::WriteAll(*client, {in.data(), cut}).err);
        }
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::string>> got;
        HandshakeAsync(proxy, clock, [&](Result<std::string> r) {
          std::lock_guard<std::mutex> l(mu);
          got = std::move(r);
          cv.notify_all();
        });
        if (cut < in.size()) {
          ASSERT_FALSE(net::WriteAll(*client, {in.data() + cut, in.size() - cut}).err);
        }
        if (!more) {
          ASSERT_FALSE(client->CloseWrite());
        }
        {
          std::unique_lock<std::mutex> l(mu);
          ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return got.has_value(); }));
        }
        if (c.error.empty()) {
          ASSERT_TRUE(got->ok()) << got->error().Message();
          EXPECT_EQ(**got, c.target);
        } else {
          ASSERT_FALSE(got->ok());
          EXPECT_EQ(got->error().Message(), c.error);
        }
        Bytes out(64);
        auto r = client->TryRead(out);
        out.resize(r.n);
        EXPECT_EQ(out, c.out);
        Bytes left(1024);
        auto rest = proxy->TryRead(left);
        EXPECT_EQ(rest.n, c.unread + (more ? early.size() : 0));
        proxy->Close();
        client->Close();
      }
    }
  }
}

}  // namespace
}  // namespace nv::socks5
