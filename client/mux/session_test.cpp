#include "client/mux/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/mux/stream.h"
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

// Both roles over one loopback carrier.
struct Pair {
  std::shared_ptr<Session> client, server;
  explicit Pair(Config cfg = {}) {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    client = *Session::Client(p->first, cfg);
    server = *Session::Server(p->second, cfg);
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
  explicit RawPeer(bool keepalive = false) {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    Config cfg;
    cfg.clock = &clock;
    cfg.EnableKeepAlive = keepalive;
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
      std::vector<uint8_t> payload(kInitialStreamWindow + 1, 0);
      p.Wire(payload);
    }
    EXPECT_EQ(p.WaitEnd().Message(), c.reason);
  }
}

TEST(SessionTest, DuplicateOpenIsProtocolError) {
  RawPeer p;
  p.Send(Header{0, Type::kWindowUpdate, kFlagSYN, 2, 0});
  p.Send(Header{0, Type::kWindowUpdate, kFlagSYN, 2, 0});
  EXPECT_EQ(p.Next(), (Header{0, Type::kGoAway, 0, 0, kGoAwayProtoErr}));
  EXPECT_EQ(p.WaitEnd().Message(), "duplicate stream initiated");
}

TEST(SessionTest, BadConfigRefused) {
  auto pr = net::TcpPair();
  Config cfg;
  cfg.MaxStreamWindowSize = 1024;
  EXPECT_FALSE(Session::Client(pr->first, cfg).ok());
}

}  // namespace
}  // namespace nv::mux
