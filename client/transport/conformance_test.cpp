// One table of cases run against every StreamConn the client carries tunnels or local clients
// over: deadlines, Close unblocking a reader, readiness delivered without a thread (for input,
// and for room to write), reads that never wait, and half-close. Each row builds a connected pair (the one under test and its peer); a row that
// cannot do something (a WebSocket has no half-close) says so in its flags, and the case then
// checks that it says so rather than pretending.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "client/mux/session.h"
#include "client/mux/stream.h"
#include "client/clientapp/localproxy/http_connect.h"
#include "client/tls13/client.h"
#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/tlsconf/settings.h"
#include "client/transport/h2_conn.h"
#include "client/transport/h2_session.h"
#include "client/transport/quic.h"
#include "client/transport/quic_server.h"
#include "client/transport/ws_conn.h"
#include "common/encoding.h"
#include "common/net/socket.h"
#include "common/rt/waitable.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;

struct Pair {
  net::StreamConnPtr a;     // under test
  net::StreamConnPtr peer;  // the other end
  std::shared_ptr<void> keep;  // what both need alive (sessions)
};

struct Row {
  const char* name;
  std::function<Pair()> make;
  bool readiness;  // NotifyReadable parks a reader without a thread
  // Ends the peer's sending direction while it still reads; null when the transport has no
  // half-close.
  std::function<void(net::StreamConn& peer)> half_close;
  // TryWrite returns short when the stream is full, and NotifyWritable waits for room without
  // a thread; false: it says it cannot (and TryWrite may wait as Write does).
  bool write_readiness = false;
  // TryRead reads what has come and never waits, so the watch may read it; false: it says it
  // cannot (ReadsWithoutWaiting).
  bool reads_now = false;
  // Close returns without waiting for room, and what it still had to send follows; false: it
  // says it may wait (ClosesWithoutWaiting).
  bool closes_now = false;
};

const tlsconf::Certificate& ServerCert() {
  static const tlsconf::Certificate c = [] {
    auto ca = *tlsconf::NewTestCA("conformance CA");
    auto s = *tlsconf::IssueTestCert(ca, {.cn = "server", .hosts = {"localhost", "127.0.0.1"}});
    return *tlsconf::X509KeyPair(s.cert_pem, s.key_pem);
  }();
  return c;
}

// An OpenSSL server over the second socket of a fresh pair; client makes the first side.
template <typename Client>
Pair OverTls(Client client) {
  auto tcp = *net::TcpPair();
  tlsconf::ServerSettings ss;
  ss.certificate = ServerCert();
  auto srv = std::async(std::launch::async, [&] {
    return tlsconf::ServerTLS(tcp.second, ss, Clock_t::now() + 10s);
  });
  net::StreamConnPtr a = client(tcp.first);
  auto b = srv.get();
  EXPECT_TRUE(a && b.ok());
  if (!a || !b.ok()) return {nullptr, nullptr, nullptr};
  // One byte from the server first, so that what a server sends after its handshake (session
  // tickets) has been taken before a case starts: a readiness wait counts a ticket as input.
  const uint8_t x = 'x';
  uint8_t got = 0;
  EXPECT_FALSE(net::WriteAll(**b, {&x, 1}).err);
  EXPECT_EQ(a->Read({&got, 1}).n, 1u);
  return {a, *b, nullptr};
}

Pair FdPair() {
  auto p = *net::TcpPair();
  return {p.first, p.second, nullptr};
}

Pair OpenSslPair() {
  return OverTls([](net::StreamConnPtr raw) -> net::StreamConnPtr {
    auto c = tlsconf::ClientTLS(raw, tlsconf::Client(true), Clock_t::now() + 10s);
    return c.ok() ? *c : nullptr;
  });
}

Pair Tls13Pair() {
  return OverTls([](net::StreamConnPtr raw) -> net::StreamConnPtr {
    tls13::ClientConfig cfg;
    cfg.server_name = "localhost";
    cfg.trust = tls13::TrustMode::kSkipVerify;
    auto c = tls13::ClientHandshake(raw, cfg);
    return c.ok() ? net::StreamConnPtr(*c) : nullptr;
  });
}

Pair WsPair() {
  auto p = *net::TcpPair();
  return {wsConn::New(p.first, WsRole::kClient, "", rt::SystemClock()),
          wsConn::New(p.second, WsRole::kServer, "", rt::SystemClock()), nullptr};
}

Pair MuxPair() {
  auto p = *net::TcpPair();
  struct Sessions {
    std::shared_ptr<mux::Session> c, s;
    ~Sessions() {
      c->Close();
      s->Close();
    }
  };
  auto keep = std::make_shared<Sessions>();
  keep->c = *mux::Session::Client(p.first, mux::Config{});
  keep->s = *mux::Session::Server(p.second, mux::Config{});
  auto a = *keep->c->OpenStream();
  auto b = *keep->s->AcceptStream();
  return {a, b, keep};
}

Pair H2Pair() {
  auto p = *net::TcpPair();
  struct Sessions {
    std::shared_ptr<H2Session> c, s;
    ~Sessions() {
      c->Close();
      s->Close();
    }
  };
  auto keep = std::make_shared<Sessions>();
  keep->c = *H2Session::Start(p.first, H2Session::Role::kClient);
  keep->s = *H2Session::Start(p.second, H2Session::Role::kServer);
  auto req = *keep->c->Request({{":method", "POST"}, {":scheme", "http"},
                                {":authority", "localhost"}, {":path", "/t"}});
  auto got = *keep->s->Accept();
  EXPECT_FALSE(keep->s->Respond(*got, 200));
  EXPECT_EQ(*keep->c->AwaitResponse(*req), 200);
  // As a dial's: each end's Close ends its session.
  auto a = http2Conn::New(req, [s = keep->c] { s->Close(); }, h2cAddr("a"), h2cAddr("b"),
                          rt::SystemClock());
  auto b = http2Conn::New(got, [s = keep->s] { s->Close(); }, h2cAddr("b"), h2cAddr("a"),
                          rt::SystemClock());
  return {a, b, keep};
}

// The CONNECT proxy's client connection when the client sent bytes behind its head: those
// come first, then the socket.
Pair PeekedPair() {
  auto p = *net::TcpPair();
  auto a = std::make_shared<proxy::peekedConn>(p.first, "early");
  uint8_t buf[5];
  EXPECT_EQ(net::ReadFull(*a, buf).n, 5u);
  return {a, p.second, nullptr};
}

// A dialled QUIC stream (what the relay gets: the stream behind its redial wrapper) and the
// server's end of it, once the server has answered on it.
Pair QuicPair() {
  struct Ends {
    std::unique_ptr<quic::Server> srv;
    std::shared_ptr<QUIC> q = std::make_shared<QUIC>();
    ~Ends() {
      q.reset();
      srv->Close();
    }
  };
  auto keep = std::make_shared<Ends>();
  quic::ServerConfig cfg;
  cfg.tls.certificate = ServerCert();
  auto srv = quic::Server::Listen("127.0.0.1:0", cfg);
  EXPECT_TRUE(srv.ok()) << srv.error().Message();
  if (!srv.ok()) return {nullptr, nullptr, nullptr};
  keep->srv = std::move(*srv);
  auto a = keep->q->Dial(keep->srv->Addr().address);
  EXPECT_TRUE(a.ok()) << a.error().Message();
  if (!a.ok()) return {nullptr, nullptr, nullptr};
  // A stream reaches the server with its first bytes; the answer makes the dialled end the
  // stream's own.
  const uint8_t x = 'x';
  uint8_t got = 0;
  EXPECT_FALSE(net::WriteAll(**a, {&x, 1}).err);
  auto b = keep->srv->Accept();
  EXPECT_TRUE(b.ok());
  if (!b.ok()) return {nullptr, nullptr, nullptr};
  EXPECT_EQ((*b)->Read({&got, 1}).n, 1u);
  EXPECT_FALSE(net::WriteAll(**b, {&x, 1}).err);
  EXPECT_EQ((*a)->Read({&got, 1}).n, 1u);
  return {*a, *b, keep};
}

void CloseWriteOf(net::StreamConn& c) { EXPECT_FALSE(c.CloseWrite()); }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"FdConn", FdPair, true, CloseWriteOf, true, true, true},
      {"OpenSSL TlsConn", OpenSslPair, true, CloseWriteOf, true, true, true},
      {"TLS 1.3 TlsConn", Tls13Pair, true, nullptr, true, true, true},
      {"WebSocket", WsPair, true, nullptr, true, true},
      // Its Close sends FIN but also stops its own reading: no half-close as StreamConn has it.
      {"multiplexer stream", MuxPair, true, nullptr, true},
      {"HTTP/2 stream", H2Pair, true, nullptr, true, true, true},
      {"CONNECT peeked conn", PeekedPair, true, CloseWriteOf, true},
      // Its Close stops its own reading as it sends FIN: no half-close as StreamConn has it.
      {"QUIC stream", QuicPair, true, nullptr, true, true, true},
  };
  return rows;
}

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

void Send(net::StreamConn& c, std::string_view s) {
  ASSERT_FALSE(net::WriteAll(c, AsBytes(s)).err);
}

std::string Recv(net::StreamConn& c, size_t n) {
  std::vector<uint8_t> buf(n);
  auto r = net::ReadFull(c, buf);
  EXPECT_FALSE(r.err) << r.err.Message();
  return Str(buf);
}

uint8_t PatternAt(size_t off) { return uint8_t(off % 251); }

// Writes with TryWrite until the stream takes no more (the peer reads nothing); the bytes taken,
// a pattern from offset 0.
size_t FillUp(net::StreamConn& c) {
  std::vector<uint8_t> chunk(64 * 1024);
  size_t total = 0;
  for (int i = 0; i < 2048; i++) {
    for (size_t k = 0; k < chunk.size(); k++) chunk[k] = PatternAt(total + k);
    auto r = c.TryWrite(chunk);
    EXPECT_FALSE(r.err) << r.err.Message();
    total += r.n;
    if (r.err || r.n < chunk.size()) return total;
  }
  ADD_FAILURE() << "TryWrite never came back short";
  return total;
}

// Reads n bytes on another thread, checking the pattern from offset `from`.
std::future<bool> ReadPattern(net::StreamConn& c, size_t from, size_t n) {
  return std::async(std::launch::async, [&c, from, n] {
    std::vector<uint8_t> buf(n);
    if (net::ReadFull(c, buf).err) return false;
    for (size_t k = 0; k < n; k++) {
      if (buf[k] != PatternAt(from + k)) return false;
    }
    return true;
  });
}

struct Case {
  const char* name;
  std::function<void(const Row&, Pair&)> run;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a past read deadline fails at once as a timeout",
       [](const Row&, Pair& p) {
         ASSERT_FALSE(p.a->SetReadDeadline(Clock_t::now() - 1s));
         uint8_t b;
         auto r = p.a->Read({&b, 1});
         EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
       }},
      {"a read deadline that passes ends a blocked read as a timeout",
       [](const Row&, Pair& p) {
         ASSERT_FALSE(p.a->SetReadDeadline(Clock_t::now() + 100ms));
         uint8_t b;
         auto r = p.a->Read({&b, 1});
         EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
       }},
      {"Close from another thread unblocks a reader",
       [](const Row&, Pair& p) {
         auto reader = std::async(std::launch::async, [&] {
           uint8_t b;
           return p.a->Read({&b, 1});
         });
         (void)p.a->Close();
         ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
         EXPECT_TRUE(reader.get().err);
       }},
      {"readiness is delivered when input comes, and the input reads",
       [](const Row& row, Pair& p) {
         // The callback may still be inside Fire when Wait returns: it keeps the event alive.
         auto ready = std::make_shared<rt::Event>();
         const bool parked = p.a->NotifyReadable([ready] { ready->Fire(); });
         EXPECT_EQ(parked, row.readiness);
         if (!parked) return;
         EXPECT_FALSE(ready->Fired());
         Send(*p.peer, "r");
         ASSERT_TRUE(ready->Wait(Clock_t::now() + 10s));
         EXPECT_EQ(Recv(*p.a, 1), "r");
       }},
      {"readiness is delivered on Close",
       [](const Row&, Pair& p) {
         auto ready = std::make_shared<rt::Event>();
         if (!p.a->NotifyReadable([ready] { ready->Fire(); })) return;
         (void)p.a->Close();
         EXPECT_TRUE(ready->Wait(Clock_t::now() + 10s));
       }},
      {"input already there needs no wait",
       [](const Row&, Pair& p) {
         Send(*p.peer, "xy");
         EXPECT_TRUE(p.a->ReadableWithin(10s));
         EXPECT_EQ(Recv(*p.a, 1), "x");
         // The rest is buffered above the carrier in most rows: a park would never end.
         auto ready = std::make_shared<rt::Event>();
         if (p.a->NotifyReadable([ready] { ready->Fire(); })) {
           EXPECT_TRUE(ready->Wait(Clock_t::now() + 10s));
         }
         EXPECT_EQ(Recv(*p.a, 1), "y");
       }},
      {"a reader that does not wait takes what has come, parks for more, and reads the end",
       [](const Row& row, Pair& p) {
         EXPECT_EQ(p.a->ReadsWithoutWaiting(), row.reads_now);
         if (!row.reads_now) return;  // its TryRead may wait, as Read does
         uint8_t b[8];
         auto none = p.a->TryRead(b);
         EXPECT_EQ(none.n, 0u);
         EXPECT_FALSE(none.err) << none.err.Message();
         std::string got;
         Error end;
         // Taken up to the end, parking whenever nothing more has come.
         auto readOn = [&](size_t until) {
           bool refused = false;
           while (got.size() < until && !end) {
             auto r = p.a->TryRead(b);
             got += Str({b, r.n});
             end = r.err;
             // A stream may refuse a park only because input came since the read before it.
             if (refused) {
               ASSERT_TRUE(r.n > 0 || end) << "a park refused with nothing there";
             }
             refused = false;
             if (r.n > 0 || end) continue;
             auto ready = std::make_shared<rt::Event>();
             if (!p.a->NotifyReadable([ready] { ready->Fire(); })) {
               refused = true;
               continue;
             }
             ASSERT_TRUE(ready->Wait(Clock_t::now() + 10s));
           }
         };
         Send(*p.peer, "ab");
         readOn(2);
         EXPECT_EQ(got, "ab");
         Send(*p.peer, "cdefghijk");
         (void)p.peer->Close();
         readOn(SIZE_MAX);
         EXPECT_EQ(got, "abcdefghijk");
         EXPECT_TRUE(end.IsKind(ErrKind::kEof)) << end.Message();
       }},
      {"write readiness is delivered when room comes back, and every byte taken arrives",
       [](const Row& row, Pair& p) {
         auto ready = std::make_shared<rt::Event>();
         if (!row.write_readiness) {
           EXPECT_FALSE(p.a->NotifyWritable([ready] { ready->Fire(); }));
           return;
         }
         const size_t taken = FillUp(*p.a);
         ASSERT_TRUE(p.a->NotifyWritable([ready] { ready->Fire(); }));
         // What was taken reaches the peer with no further write: output a short TryWrite left
         // queued is sent on by itself.
         auto got = ReadPattern(*p.peer, 0, taken);
         ASSERT_TRUE(ready->Wait(Clock_t::now() + 10s));
         ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
         EXPECT_TRUE(got.get());
         // Room is back: a write goes through and arrives after the rest.
         std::vector<uint8_t> more(1000);
         for (size_t k = 0; k < more.size(); k++) more[k] = PatternAt(taken + k);
         size_t sent = 0;
         while (sent < more.size()) {
           auto r = p.a->TryWrite(std::span<const uint8_t>(more).subspan(sent));
           ASSERT_FALSE(r.err) << r.err.Message();
           sent += r.n;
           if (sent < more.size()) {
             ASSERT_TRUE(p.a->WritableWithin(10s));
           }
         }
         EXPECT_TRUE(ReadPattern(*p.peer, taken, more.size()).get());
       }},
      {"Close ends a wait for room, and writes then fail",
       [](const Row& row, Pair& p) {
         if (!row.write_readiness) return;
         FillUp(*p.a);
         auto ready = std::make_shared<rt::Event>();
         ASSERT_TRUE(p.a->NotifyWritable([ready] { ready->Fire(); }));
         (void)p.a->Close();
         EXPECT_TRUE(ready->Wait(Clock_t::now() + 10s));
         uint8_t b = 1;
         EXPECT_TRUE(p.a->TryWrite({&b, 1}).err);
       }},
      {"a write deadline turns write readiness off, and ends a wait for room",
       [](const Row& row, Pair& p) {
         if (!row.write_readiness) return;
         FillUp(*p.a);
         auto ready = std::make_shared<rt::Event>();
         ASSERT_TRUE(p.a->NotifyWritable([ready] { ready->Fire(); }));
         ASSERT_FALSE(p.a->SetWriteDeadline(Clock_t::now() + 1h));
         EXPECT_TRUE(ready->Wait(Clock_t::now() + 10s));
         EXPECT_FALSE(p.a->NotifyWritable([] { ADD_FAILURE() << "called under a deadline"; }));
       }},
      {"a close that does not wait leaves a full stream at once, and the peer reads to the end",
       [](const Row& row, Pair& p) {
         // A stream may say so only while nothing of its own waits for room (WebSocket): the
         // rows that say it does not wait say so when nothing is queued.
         if (row.closes_now) {
           EXPECT_TRUE(p.a->ClosesWithoutWaiting());
         }
         if (!row.closes_now || !row.write_readiness) return;
         const size_t taken = FillUp(*p.a);
         // The peer reads nothing until the close has returned: a close that waited for room
         // would wait out its limit and end the stream without its last bytes.
         (void)p.a->Close();
         EXPECT_TRUE(ReadPattern(*p.peer, 0, taken).get());
         uint8_t b;
         auto r = p.peer->Read({&b, 1});
         EXPECT_TRUE(r.err.IsKind(ErrKind::kEof)) << r.err.Message();
       }},
      {"the peer's half-close reads as the end after its data, and the answer still goes",
       [](const Row& row, Pair& p) {
         if (!row.half_close) return;  // the row says it has none
         Send(*p.peer, "q");
         row.half_close(*p.peer);
         EXPECT_EQ(Recv(*p.a, 1), "q");
         uint8_t b;
         EXPECT_TRUE(p.a->Read({&b, 1}).err.IsKind(ErrKind::kEof));
         Send(*p.a, "ans");
         EXPECT_EQ(Recv(*p.peer, 3), "ans");
       }},
  };
  return cases;
}

class Conformance : public ::testing::TestWithParam<size_t> {};

TEST_P(Conformance, EveryCase) {
  const Row& row = Rows()[GetParam()];
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Pair p = row.make();
    ASSERT_TRUE(p.a && p.peer);
    c.run(row, p);
    (void)p.a->Close();
    (void)p.peer->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(StreamConn, Conformance, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string n = Rows()[i.param].name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace nv::transport
