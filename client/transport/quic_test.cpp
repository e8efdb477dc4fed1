#include "client/transport/quic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "client/tlsconf/certgen.h"
#include "client/transport/fallback.h"
#include "client/transport/new.h"
#include "client/transport/quic_redial.h"
#include "client/transport/quic_server.h"
#include "client/transport/quic_test_util.h"
#include "client/transport/tcp.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/clock.h"
#include "common/rt/workers.h"

namespace nv::transport {
namespace {

using quic::Server;
using namespace quictest;  // NOLINT


TEST(QuicTest, DialsShareOneConnectionPerAddress) {
  PKI pki({"localhost"});
  EchoServer a(pki.cert), b(pki.cert);
  QUIC q;  // no TLS settings: no verification
  auto s1 = q.Dial("127.0.0.1:" + a.port);
  auto s2 = q.Dial("127.0.0.1:" + a.port);
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  ASSERT_TRUE(s2.ok()) << s2.error().Message();
  Echo(**s1, "one");
  Echo(**s2, "two");
  EXPECT_EQ((*s1)->LocalAddr().address, (*s2)->LocalAddr().address);
  EXPECT_EQ(a.srv->connections, 1u);
  auto s3 = q.Dial("127.0.0.1:" + b.port);
  ASSERT_TRUE(s3.ok());
  Echo(**s3, "three");
  EXPECT_NE((*s3)->LocalAddr().address, (*s1)->LocalAddr().address);
  // Closing one stream leaves the others working.
  (*s1)->Close();
  EXPECT_TRUE((*s1)->Write(Bytes("x")).err.Is(ErrClosed));
  Echo(**s2, "still");
}

// More than every flow-control window in both directions at once, through the echo: credit
// taken by readers must find its way back to the peer, or the transfer stalls.
TEST(QuicTest, BulkBothWaysCrossesEveryWindow) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert);
  QUIC q;
  auto s = q.Dial("127.0.0.1:" + srv.port);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const size_t total = 2 * quic::kMaxConnWindow + 12345;
  std::string data(total, '\0');
  for (size_t i = 0; i < total; i++) data[i] = static_cast<char>(i * 2654435761u >> 13);
  const Time deadline = Clock_t::now() + std::chrono::seconds(60);
  (*s)->SetDeadline(deadline);
  std::thread writer([&] { EXPECT_FALSE(net::WriteAll(**s, Bytes(data)).err); });
  std::string got = ReadN(**s, total);
  writer.join();
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(got == data) << "bytes changed on the way";
}

TEST(QuicTest, VerifiesAgainstDialledNameWhenNoServerName) {
  // The certificate names only "localhost": checking it against the resolved IP would fail.
  PKI pki({"localhost"});
  EchoServer srv(pki.cert);
  struct Case {
    const char* name;
    std::string serverName;
    bool ok;
  };
  const Case cases[] = {
      {"dialled host name", "", true},
      {"explicit right name", "localhost", true},
      {"explicit wrong name", "other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QUIC q;
    q.TLSConfig = tlsconf::Client(false);
    q.TLSConfig->root_cas_pem = pki.ca.cert_pem;
    q.TLSConfig->server_name = c.serverName;
    auto s = q.Dial("localhost:" + srv.port);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().Message());
    if (s.ok()) Echo(**s, "v");
  }
}

TEST(QuicTest, PinsAndALPN) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert);
  auto pin = tlsconf::spkiPin(pki.cert.chain.front());
  ASSERT_TRUE(pin.ok());
  {
    QUIC q;
    q.TLSConfig = tlsconf::Client(false);
    tlsconf::AddServerPins(*q.TLSConfig, {"sha256:00", *pin});
    auto s = q.Dial("127.0.0.1:" + srv.port);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    Echo(**s, "pinned");
  }
  {
    QUIC q;
    q.TLSConfig = tlsconf::Client(false);
    tlsconf::AddServerPins(*q.TLSConfig, {"sha256:00"});
    auto s = q.Dial("127.0.0.1:" + srv.port);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("tlsconf: pin mismatch"), std::string::npos)
        << s.error().Message();
  }
  tlsconf::Settings st = tlsconf::Client(false);
  EXPECT_EQ(quic::ClientALPN(st), (std::vector<std::string>{"http/1.1", "norvane-tunnel"}));
  st.next_protos = {"norvane-tunnel", "h3"};
  EXPECT_EQ(quic::ClientALPN(st), (std::vector<std::string>{"norvane-tunnel", "h3"}));
  EXPECT_EQ(quic::ClientALPN(std::nullopt), (std::vector<std::string>{"norvane-tunnel"}));
  EXPECT_EQ(st.next_protos.size(), 2u);  // the settings' own list is untouched
}

// After the server ends the connection, the next dial makes a new one that resumes with the
// kept ticket and token.
void ReconnectCase(bool accept_early) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert, accept_early);
  QUIC q;
  const std::string addr = "127.0.0.1:" + srv.port;
  auto s1 = q.Dial(addr);
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  Echo(**s1, "first");
  auto old = q.ConnFor(addr);
  ASSERT_TRUE(old);
  EXPECT_EQ(srv.srv->early_bytes, 0u);
  srv.srv->CloseConnections();
  ASSERT_TRUE(old->WaitDead(Clock_t::now() + std::chrono::seconds(10)));
  uint8_t b;
  EXPECT_TRUE((*s1)->Read({&b, 1}).err);  // the old stream ended with its connection

  auto s2 = q.Dial(addr);
  ASSERT_TRUE(s2.ok()) << s2.error().Message();
  Echo(**s2, "second");
  EXPECT_EQ(srv.srv->connections, 2u);
  EXPECT_EQ(srv.srv->valid_tokens, 1u);
  if (accept_early) {
    EXPECT_EQ(srv.srv->early_bytes, 6u);  // "second" went out as 0-RTT
    EXPECT_TRUE(q.ConnFor(addr)->EarlyDataAccepted());
  } else {
    EXPECT_EQ(srv.srv->early_bytes, 0u);
    EXPECT_FALSE(q.ConnFor(addr)->EarlyDataAccepted());
  }
}

TEST(QuicTest, ReconnectSendsEarlyData) { ReconnectCase(true); }
TEST(QuicTest, ReconnectWithEarlyDataRejectedStillWorks) { ReconnectCase(false); }

TEST(QuicTest, CloseReleasesWriteBlockedOnFlowControl) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert, true, /*echo=*/false);
  QUIC q;
  auto s = q.Dial("127.0.0.1:" + srv.port);
  ASSERT_TRUE(s.ok());
  std::string big(8 << 20, 'x');
  std::thread w([&] {
    auto r = (*s)->Write(Bytes(big));
    EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();
    EXPECT_LT(r.n, big.size());
  });
  // Once the server holds the first byte the writer is running; it parks on flow control.
  (*s)->Close();
  w.join();
  EXPECT_TRUE((*s)->Write(Bytes("x")).err.Is(ErrClosed));
  EXPECT_TRUE((*s)->SetWriteDeadline(kNoDeadline).Is(ErrClosed));
  auto s2 = q.Dial("127.0.0.1:" + srv.port);
  ASSERT_TRUE(s2.ok());
  EXPECT_FALSE(net::WriteAll(**s2, Bytes("other")).err);
}

// Many small writes and a Close at once: every byte reaches the peer in order before the end
// of the stream, however the loop happened to take the writes up.
TEST(QuicTest, WritesThenCloseArriveInOrderBeforeTheEnd) {
  PKI pki({"localhost"});
  quic::ServerConfig cfg;
  cfg.tls.certificate = pki.cert;
  auto srv = Server::Listen("127.0.0.1:0", cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  QUIC q;
  auto s = q.Dial((*srv)->Addr().address);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The server reads as the client writes: a megabyte is more than a stream's window, so the
  // writer waits for the reader.
  std::string got;
  std::thread reader([&] {
    auto c = (*srv)->Accept();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (*c)->SetDeadline(Clock_t::now() + std::chrono::seconds(30));
    uint8_t buf[8192];
    for (;;) {
      auto r = (*c)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
        break;
      }
    }
  });
  std::string sent;
  (*s)->SetWriteDeadline(Clock_t::now() + std::chrono::seconds(30));
  for (int i = 0; i < 3000; i++) {
    std::string piece = fmt::format("{}:", i) + std::string(static_cast<size_t>(i % 700), 'a' + i % 26);
    EXPECT_FALSE(net::WriteAll(**s, Bytes(piece)).err);
    sent += piece;
  }
  EXPECT_FALSE((*s)->Close());
  reader.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes lost, reordered or cut before the end";
}

// A writer waiting for send room (the peer reads nothing) is released by each of: its write
// deadline, the peer stopping the stream, and the connection ending.
TEST(QuicTest, WriterBlockedOnRoomIsReleased) {
  PKI pki({"localhost"});
  quic::ServerConfig cfg;
  cfg.tls.certificate = pki.cert;
  struct Case {
    const char* name;
    std::function<void(net::StreamConn& server_side, Server& srv, net::StreamConn& client)> act;
    std::function<void(const Error&)> check;
  };
  const std::vector<Case> cases = {
      {"write deadline",
       [](net::StreamConn&, Server&, net::StreamConn& c) {
         c.SetWriteDeadline(Clock_t::now());
       },
       [](const Error& e) { EXPECT_TRUE(e.Is(ErrTimeout)) << e.Message(); }},
      {"peer stops the stream",
       [](net::StreamConn& sc, Server&, net::StreamConn&) { sc.Close(); },
       [](const Error& e) { EXPECT_EQ(e.Message(), "quic: stream stopped by peer"); }},
      {"connection ends",
       [](net::StreamConn&, Server& srv, net::StreamConn&) { srv.CloseConnections(); },
       [](const Error& e) { EXPECT_TRUE(e) << "no error after the connection ended"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = Server::Listen("127.0.0.1:0", cfg);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    QUIC q;
    auto s = q.Dial((*srv)->Addr().address);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // More than the peer's window and our send buffer together: the writer must park.
    const std::string big(quic::kMaxStreamWindow + quic::kStreamSendBuffer + (1 << 20), 'x');
    Error werr;
    size_t wn = 0;
    std::thread w([&] {
      auto r = net::WriteAll(**s, Bytes(big));
      werr = r.err;
      wn = r.n;
    });
    auto c = (*srv)->Accept();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    tc.act(**c, **srv, **s);
    w.join();
    EXPECT_LT(wn, big.size());
    tc.check(werr);
    (*s)->Close();
    (*c)->Close();
  }
}

// A bound UDP socket on loopback that never answers: a QUIC server whose handshake never ends.
struct SilentUdp {
  SilentUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentUdp() { ::close(fd); }
  int fd = -1;
  std::string addr;
};

TEST(QuicTest, HandshakeLimitEndsSilentDial) {
  SilentUdp silent;
  QUIC q;
  q.HandshakeTimeout = std::chrono::milliseconds(300);
  auto s = q.Dial(silent.addr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "quic: handshake timeout");
}

// Dials waiting for a new connection's handshake hold no worker: the connection's own thread
// runs it. Each dial of a server that never answers still ends as Dial does, one after another.
TEST(QuicTest, DialsWaitingForAHandshakeHoldNoWorker) {
  SilentUdp silent;
  auto q = std::make_shared<QUIC>();
  q->HandshakeTimeout = std::chrono::milliseconds(1500);
  constexpr int kDials = 2;
  std::vector<std::promise<Error>> ended(kDials);
  std::vector<std::future<Error>> ends;
  for (auto& e : ended) {
    ends.push_back(e.get_future());
    q->DialAsync(silent.addr,
                 [&e](Result<net::StreamConnPtr> r) { e.set_value(r.ok() ? Error() : r.error()); });
  }
  auto& pool = rt::WorkerPool::Shared();
  // The first dial's handshake is under way; until it ends, no worker waits for it.
  bool idle = false;
  while (!idle && ends[0].wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    idle = pool.Busy() == 0;
  }
  EXPECT_TRUE(idle) << "a worker waited for the handshake until it ended";
  for (auto& e : ends) {
    ASSERT_EQ(e.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Error err = e.get();
    EXPECT_EQ(err.Message(), "quic: handshake timeout");
  }
}

TEST(QuicTest, ProtectHookRefusal) {
  QUIC q;
  q.ProtectFn = [](int) { return false; };
  auto s = q.Dial("127.0.0.1:9");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("protect udp fd ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace nv::transport

namespace nv::transport {
namespace {

using namespace quictest;  // NOLINT

TEST(QuicTest, NewQuicTcpIsLabelledFallbackWithSharedSettings) {
  tlsconf::Settings s = tlsconf::Client(false);
  s.server_name = "tunnel.example";
  auto t = New("quic+tcp", s);
  ASSERT_TRUE(t.ok());
  auto* f = dynamic_cast<Fallback*>(t->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Label, "quic+tcp");
  auto* q = dynamic_cast<QUIC*>(f->Primary.get());
  auto* tcp = dynamic_cast<TCP*>(f->Secondary.get());
  ASSERT_TRUE(q && tcp);
  EXPECT_EQ(q->TLSConfig->server_name, "tunnel.example");
  EXPECT_EQ(tcp->TLSConfig->server_name, "tunnel.example");
  EXPECT_EQ(q->StreamOpenTimeout, Duration::zero());
  EXPECT_EQ(f->SecondaryNote, "");

  // Without -tls the fall-back loses TLS altogether: the log must say so.
  auto bare = New("quic+tcp", std::nullopt);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(dynamic_cast<Fallback*>(bare->get())->SecondaryNote,
            "secondary is plain TCP without TLS (no -tls): only the tunnel key authenticates the "
            "server");
}

// TCP echo on a port; QUIC on the same port number only when asked.
struct FallbackCase : ::testing::Test {
  std::vector<std::string> lines;
  void SetUp() override {
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
  }
  void TearDown() override { log::SetSink(nullptr); }
  size_t FallbackLines() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& l : lines) {
      if (l.find("transport[quic+tcp]: primary failed (") != std::string::npos &&
          l.find("), falling back to secondary") != std::string::npos) {
        n++;
      }
    }
    return n;
  }
  std::mutex mu;
};

TEST_F(FallbackCase, OneLineThenTcpAtOnceWithoutUdpQuicAgainLater) {
  auto tl = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tl.ok());
  std::thread acc([&] {
    for (;;) {
      auto c = (*tl)->Accept();
      if (!c.ok()) return;
      std::thread([c = *c] {
        uint8_t b[256];
        for (;;) {
          auto r = c->Read(b);
          if (r.n) net::WriteAll(*c, {b, r.n});
          if (r.err) return;
        }
      }).detach();
    }
  });
  const std::string addr = "127.0.0.1:" + std::to_string((*tl)->Port());
  auto t = New("quic+tcp", std::nullopt);
  ASSERT_TRUE(t.ok());
  rt::FakeClock clock;
  std::dynamic_pointer_cast<Fallback>(*t)->clock = &clock;
  for (int i = 1; i <= 2; i++) {
    auto c = (*t)->Dial(addr);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    Echo(**c, "over tcp");
    EXPECT_EQ((*c)->RemoteAddr().network, "tcp");
    EXPECT_EQ(FallbackLines(), 1u);  // the second went to TCP without trying QUIC
    (*c)->Close();
  }
  // With a QUIC server on the same port number, once the failed path's hold is over, the
  // primary carries the dial.
  clock.Advance(kFallbackHold);
  PKI pki({"localhost"});
  quic::ServerConfig cfg;
  cfg.tls.certificate = pki.cert;
  auto qs = quic::Server::Listen(addr, cfg);
  ASSERT_TRUE(qs.ok()) << qs.error().Message();
  std::thread qacc([&] {
    auto c = (*qs)->Accept();
    if (!c.ok()) return;
    uint8_t b[4];
    auto r = net::ReadFull(**c, b);
    if (!r.err) net::WriteAll(**c, b);
  });
  auto c = (*t)->Dial(addr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Echo(**c, "quic");
  EXPECT_EQ((*c)->RemoteAddr().network, "udp");
  EXPECT_EQ(FallbackLines(), 1u);
  qacc.join();
  (*qs)->Close();
  (*tl)->Close();
  acc.join();
}

}  // namespace
}  // namespace nv::transport

// Stream credit, flow-control credit and fairness under a browser's kind of use: many streams
// one after another, streams closed or paused with data unread, uploads nobody reads.
namespace nv::transport {
namespace {

using namespace quictest;  // NOLINT

// A QUIC server whose streams answer "G" + 8-byte size with that many bytes (then wait until
// the client has acknowledged them all) and echo anything else.
struct SizedServer {
  std::unique_ptr<Server> srv;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> fully_acked{0};
  explicit SizedServer(const tlsconf::Certificate& cert) {
    quic::ServerConfig cfg;
    cfg.tls.certificate = cert;
    auto s = Server::Listen("127.0.0.1:0", cfg);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    srv = std::move(*s);
    acceptor = std::thread([this] {
      for (;;) {
        auto c = srv->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> l(mu);
        threads.emplace_back([this, c = *c] { Serve(c); });
      }
    });
  }
  void Serve(net::StreamConnPtr c) {
    uint8_t kind;
    if (net::ReadFull(*c, {&kind, 1}).err) return;
    if (kind == 'G') {
      uint8_t b[8];
      if (net::ReadFull(*c, b).err) return;
      uint64_t n = 0;
      for (uint8_t x : b) n = n << 8 | x;
      std::string data(n, 'd');
      c->SetWriteDeadline(Clock_t::now() + std::chrono::seconds(30));
      if (net::WriteAll(*c, Bytes(data)).err) return;
      if (auto q = std::dynamic_pointer_cast<quic::QStream>(c);
          q && q->WaitAcked(Clock_t::now() + std::chrono::seconds(30))) {
        fully_acked++;
      }
      uint8_t x;
      c->Read({&x, 1});  // until the client ends the stream
      c->Close();
      return;
    }
    uint8_t buf[4096];
    buf[0] = kind;
    if (net::WriteAll(*c, {buf, 1}).err) return;
    for (;;) {
      auto r = c->Read(buf);
      if (r.n && net::WriteAll(*c, {buf, r.n}).err) break;
      if (r.err) break;
    }
    c->Close();
  }
  std::string Addr() { return srv->Addr().address; }
  ~SizedServer() {
    srv->Close();
    acceptor.join();
    srv.reset();
    std::lock_guard<std::mutex> l(mu);
    for (auto& t : threads) t.join();
  }
};

std::string Ask(uint64_t n) {
  std::string s = "G";
  for (int i = 7; i >= 0; i--) s += static_cast<char>(n >> (8 * i));
  return s;
}

TEST(QuicStreamsTest, ServerGrantsAStreamForEachThatEnds) {
  PKI pki({"localhost"});
  SizedServer srv(pki.cert);
  QUIC q;
  // Well past the 100 streams a connection grants at first, each ended before the next.
  for (int i = 0; i < 250; i++) {
    auto s = q.Dial(srv.Addr());
    ASSERT_TRUE(s.ok()) << "dial " << i + 1 << ": " << s.error().Message();
    (*s)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
    Echo(**s, "n" + std::to_string(i));
    (*s)->Close();
  }
  EXPECT_EQ(srv.srv->connections, 1u);
}

// A dial that finds the stream credit spent on open streams gets a stream of another
// connection at once (one whose streams are closing waits for their credit instead:
// ServerGrantsAStreamForEachThatEnds). Spares end once they carry nothing.
TEST(QuicStreamsTest, DialPastTheGrantedStreamsOpensAnotherConnectionAtOnce) {
  PKI pki({"localhost"});
  SizedServer srv(pki.cert);
  QUIC q;
  // None of the held streams ends: a dial that waited for credit would fail at this limit.
  q.StreamOpenTimeout = std::chrono::seconds(60);
  q.SpareLinger = std::chrono::milliseconds(200);
  std::vector<net::StreamConnPtr> held;
  for (int i = 0; i < 250; i++) {
    auto s = q.Dial(srv.Addr());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    Echo(**s, "h");
    held.push_back(*s);
  }
  EXPECT_EQ(srv.srv->connections, 3u);
  EXPECT_EQ(q.PoolSize(srv.Addr()), 3u);
  for (auto& h : held) Echo(*h, "all still work");
  // Nothing open on the spares: they end by themselves; the first connection stays.
  for (size_t i = 100; i < held.size(); i++) held[i]->Close();
  held.resize(100);
  const Time end = Clock_t::now() + std::chrono::seconds(30);
  while (q.PoolSize(srv.Addr()) > 1 && Clock_t::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(q.PoolSize(srv.Addr()), 1u);
  for (auto& h : held) h->Close();
}

// A server that completes the handshake but grants no stream: the dial fails at the limit, on
// the one connection (another would be granted none either), and the next dial uses it again.
TEST(QuicStreamsTest, NoStreamGrantedFailsAtTheLimitOnOneConnection) {
  PKI pki({"localhost"});
  quic::ServerConfig cfg;
  cfg.tls.certificate = pki.cert;
  cfg.max_streams = 0;
  auto srv = Server::Listen("127.0.0.1:0", cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  QUIC q;
  q.StreamOpenTimeout = std::chrono::milliseconds(300);
  for (int i = 0; i < 2; i++) {
    auto s = q.Dial((*srv)->Addr().address);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().IsKind(ErrKind::kTimeout)) << s.error().Message();
  }
  EXPECT_EQ((*srv)->connections, 1u);
}

// Streams holding a full window of unread data, left open or closed: other streams of the
// connection, new ones included, still move.
TEST(QuicStreamsTest, UnreadStreamsHoldNoOtherStreamUp) {
  PKI pki({"localhost"});
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed unread" : "paused");
    SizedServer srv(pki.cert);
    QUIC q;
    auto echo = q.Dial(srv.Addr());
    ASSERT_TRUE(echo.ok()) << echo.error().Message();
    (*echo)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
    Echo(**echo, "e");
    // Enough streams that their windows together pass the connection's, or as many as the
    // server lets a connection open at once.
    const int n = std::min(static_cast<int>(quic::kConnWindow / quic::kStreamWindow) + 2, 90);
    std::vector<net::StreamConnPtr> unread;
    for (int i = 0; i < n; i++) {
      auto s = q.Dial(srv.Addr());
      ASSERT_TRUE(s.ok()) << s.error().Message();
      ASSERT_FALSE(net::WriteAll(**s, Bytes(Ask(quic::kStreamWindow))).err);
      unread.push_back(*s);
    }
    // The client takes in every stream's whole window without reading any of it.
    for (int i = 0; i < 400 && srv.fully_acked.load() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(srv.fully_acked.load(), n);
    if (close) {
      for (auto& s : unread) s->Close();
    }
    auto fresh = q.Dial(srv.Addr());
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    (*fresh)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
    ASSERT_FALSE(net::WriteAll(**fresh, Bytes(Ask(3 << 20))).err);
    EXPECT_EQ(ReadN(**fresh, 3 << 20), std::string(3 << 20, 'd'));
    (*echo)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
    Echo(**echo, "still answers");
    for (auto& s : unread) s->Close();
    (*fresh)->Close();
    (*echo)->Close();
  }
}

// A stream whose reader stalls (a slow local client behind it) holds what its first window let
// in and nothing more, and once the reader has taken everything it holds no buffer at all:
// with a thousand slow clients each window is a thousand times over.
TEST(QuicStreamsTest, StalledReaderHoldsItsWindowAndDrainedNothing) {
  PKI pki({"localhost"});
  SizedServer srv(pki.cert);
  QUIC q;
  constexpr size_t kHeldMax = 64 << 10;  // what a slow reader may cost over a plain socket
  struct Case {
    const char* name;
    uint64_t ask;
  };
  for (const Case& c : {Case{"a megabyte", 1 << 20}, Case{"four megabytes", 4 << 20}}) {
    SCOPED_TRACE(c.name);
    auto d = q.Dial(srv.Addr());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto* rs = dynamic_cast<quic::RedialStream*>(d->get());
    ASSERT_NE(rs, nullptr);
    (*d)->SetDeadline(Clock_t::now() + std::chrono::seconds(30));
    ASSERT_FALSE(net::WriteAll(**d, Bytes(Ask(c.ask))).err);
    // The server sends without end while nothing is read; the stream's credit stops it. A
    // stream without that bound takes in the whole answer.
    const auto s = rs->Current();
    size_t held = 0;
    for (auto end = Clock_t::now() + std::chrono::seconds(2);
         Clock_t::now() < end && (held = s->HeldBytes()) < c.ask;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, kHeldMax);
    // Read to the end: everything arrives, and nothing is kept after the last byte.
    EXPECT_EQ(ReadN(**d, c.ask), std::string(c.ask, 'd'));
    EXPECT_EQ(s->HeldBytes(), 0u);
    (*d)->Close();
  }
}

// A stream that nobody reads holds the credit the peer was given, in blocks no larger than
// that: a block sized for a busy stream (16 KiB) around the last few KiB of a window is what a
// thousand parked slow readers each paid on top of their bytes.
TEST(QuicStreamsTest, StalledReaderHoldsBlocksSizedToItsCredit) {
  PKI pki({"localhost"});
  SizedServer srv(pki.cert);
  QUIC q;
  auto d = q.Dial(srv.Addr());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto* rs = dynamic_cast<quic::RedialStream*>(d->get());
  ASSERT_NE(rs, nullptr);
  (*d)->SetDeadline(Clock_t::now() + std::chrono::seconds(30));
  ASSERT_FALSE(net::WriteAll(**d, Bytes(Ask(1 << 20))).err);
  const auto s = rs->Current();
  // The first window fills (bounded wait); nothing more comes until the reader takes some.
  for (auto end = Clock_t::now() + std::chrono::seconds(20);
       Clock_t::now() < end && s->BufferedBytes() < quic::kStreamWindow;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(s->BufferedBytes(), quic::kStreamWindow);
  EXPECT_LE(s->HeldBytes(), quic::kStreamWindow + 512);
  // Read, it goes on to the end through blocks of every size.
  EXPECT_EQ(ReadN(**d, 1 << 20), std::string(1 << 20, 'd'));
  EXPECT_EQ(s->HeldBytes(), 0u);
  (*d)->Close();
}

// A reader that takes a burst at full speed and then stops (a local client whose socket buffers
// swallowed the first few hundred KiB, then reads slowly) has not shown that it keeps up: its
// stream's window must not have grown on that burst, since what the window lets in stays
// buffered here while the reader waits. Another stream of the same connection moves meanwhile.
TEST(QuicStreamsTest, BurstThenStalledReaderHoldsLittleWhileAnotherMoves) {
  PKI pki({"localhost"});
  SizedServer srv(pki.cert);
  QUIC q;
  constexpr size_t kHeldMax = 64 << 10;
  constexpr size_t kBurst = 384 << 10;
  constexpr uint64_t kAsk = 64 << 20;
  auto d = q.Dial(srv.Addr());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto* rs = dynamic_cast<quic::RedialStream*>(d->get());
  ASSERT_NE(rs, nullptr);
  (*d)->SetDeadline(Clock_t::now() + std::chrono::seconds(30));
  ASSERT_FALSE(net::WriteAll(**d, Bytes(Ask(kAsk))).err);
  EXPECT_EQ(ReadN(**d, kBurst), std::string(kBurst, 'd'));
  const auto s = rs->Current();
  // The server goes on sending; the stream's credit stops it. Watched while a second stream of
  // the connection downloads to its end.
  std::atomic<bool> moving_done{false};
  std::thread mover([&] {
    auto m = q.Dial(srv.Addr());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    (*m)->SetDeadline(Clock_t::now() + std::chrono::seconds(30));
    ASSERT_FALSE(net::WriteAll(**m, Bytes(Ask(8 << 20))).err);
    EXPECT_EQ(ReadN(**m, 8 << 20), std::string(8 << 20, 'd'));
    (*m)->Close();
    moving_done = true;
  });
  size_t held = 0;
  for (auto end = Clock_t::now() + std::chrono::seconds(1);
       Clock_t::now() < end || !moving_done.load();) {
    held = std::max(held, s->HeldBytes());
    if (Clock_t::now() > end + std::chrono::seconds(30)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mover.join();
  EXPECT_TRUE(moving_done.load());
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, kHeldMax);
  (*d)->Abort();
}

// Credit follows what the consumer of a stream's input takes (a local client's socket), not
// what the stream's reader took out of its buffer: once the consumer can take no more, the
// reader only gets what it waits for, and what the consumer has not taken waits at the peer.
// Here the consumer takes 2 MiB at full speed (the window grows on it), its room running out
// over the last 256 KiB (as a socket's buffers fill), and then reads slowly.
TEST(QuicStreamsTest, CreditFollowsTheConsumersRoom) {
  PKI pki({"localhost"});
  SizedServer srv(pki.cert);
  QUIC q;
  static constexpr size_t kFast = 2 << 20;
  static constexpr size_t kRoomAtEnd = 256 << 10;
  auto d = q.Dial(srv.Addr());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto* rs = dynamic_cast<quic::RedialStream*>(d->get());
  ASSERT_NE(rs, nullptr);
  (*d)->SetDeadline(Clock_t::now() + std::chrono::seconds(30));
  ASSERT_FALSE(net::WriteAll(**d, Bytes(Ask(64 << 20))).err);
  std::atomic<size_t> taken{0};
  (*d)->LimitInput([&taken] {
    const size_t t = taken.load();
    return t < kFast - kRoomAtEnd ? SIZE_MAX : kFast - std::min(t, kFast);
  });
  std::vector<uint8_t> buf(64 << 10);
  while (taken.load() < kFast) {
    auto r = (*d)->Read({buf.data(), std::min(buf.size(), kFast - taken.load())});
    ASSERT_FALSE(r.err) << r.err.Message();
    taken += r.n;
  }
  const auto s = rs->Current();
  size_t held = 0;
  for (int i = 0; i < 200; i++) {
    auto r = (*d)->Read({buf.data(), 1024});
    ASSERT_FALSE(r.err) << r.err.Message();
    held = std::max(held, s->HeldBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the slow consumer's pace
  }
  // What a waiting reader is granted, in receive blocks; a window grown in the fast part may
  // still be granted once before it is judged again (64 KiB on a loaded machine, more than four
  // waiting grants now that a grant is smaller).
  EXPECT_LE(held, std::max<size_t>(4 * quic::kWaitGrant, quic::kHeldAboveStream) + (8 << 10));
  (*d)->Abort();
}

// An upload the peer never reads costs little: Write takes no more than the peer's credit and a
// little beyond it.
TEST(QuicStreamsTest, UnreadUploadHoldsLittle) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert, true, /*echo=*/false);
  QUIC q;
  auto s = q.Dial("127.0.0.1:" + srv.port);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*s)->SetWriteDeadline(Clock_t::now() + std::chrono::milliseconds(500));
  const std::string big(32 << 20, 'u');
  auto r = net::WriteAll(**s, Bytes(big));
  EXPECT_TRUE(r.err.Is(ErrTimeout)) << r.err.Message();
  EXPECT_LE(r.n, quic::kStreamWindow + quic::kSendBeyondCredit);
  (*s)->Close();
}

}  // namespace
}  // namespace nv::transport

namespace nv::transport {
namespace {

using namespace quictest;  // NOLINT

// With -tls and no roots of its own, QUIC trusts what OpenSSL's default paths trust, as the
// other TLS transports do: SSL_CERT_FILE, SSL_CERT_DIR (hashed names), else the system's.
TEST(QuicTest, TrustsTheSameRootsAsTheOtherTLSTransports) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert);
  char tmpl[] = "/tmp/quic-roots-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string caFile = dir + "/ca.pem", hashed = dir + "/hashed";
  std::ofstream(caFile) << pki.ca.cert_pem;
  ::mkdir(hashed.c_str(), 0700);
  {
    BIO* b = BIO_new_mem_buf(pki.ca.cert_pem.data(), static_cast<int>(pki.ca.cert_pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    std::ofstream(fmt::format("{}/{:08x}.0", hashed, X509_subject_name_hash(x)))
        << pki.ca.cert_pem;
    X509_free(x);
    BIO_free(b);
  }
  const std::string dirList = "/nonexistent:" + hashed;
  const std::string other = dir + "/other.pem";
  std::ofstream(other) << PKI({"localhost"}).ca.cert_pem;
  struct Case {
    const char* name;
    const char* file;  // SSL_CERT_FILE (null: unset)
    const char* dirs;  // SSL_CERT_DIR
    bool ok;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE names the CA", caFile.c_str(), nullptr, true},
      {"SSL_CERT_DIR holds the CA", nullptr, dirList.c_str(), true},
      {"SSL_CERT_FILE names another CA", other.c_str(), nullptr, false},
      {"system roots only", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.file ? ::setenv("SSL_CERT_FILE", c.file, 1) : ::unsetenv("SSL_CERT_FILE");
    c.dirs ? ::setenv("SSL_CERT_DIR", c.dirs, 1) : ::unsetenv("SSL_CERT_DIR");
    QUIC q;
    q.TLSConfig = tlsconf::Client(false);
    auto s = q.Dial("localhost:" + srv.port);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) {
      EXPECT_NE(s.error().Message().find("The certificate is NOT trusted"), std::string::npos)
          << s.error().Message();
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nv::transport
