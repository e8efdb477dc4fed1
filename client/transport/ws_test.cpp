// WebSocket transport against the frame layer's server role on loopback: opening handshake and
// its refusal text, message-to-stream reading, one message per write, close frames, the write
// watchdog and the handshake time limit on a fake clock, and the fingerprinted TLS path.
#include "client/transport/ws.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/new.h"
#include "client/transport/ws_conn.h"
#include "client/transport/ws_handshake.h"
#include "common/encoding.h"
#include "common/net/socket.h"
#include "common/net/test_held_sends.h"

namespace nv::transport {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A one-connection WebSocket server on loopback. `serve` runs on the accepted connection
// after the opening handshake (which checks `path`), with the server's frame layer.
class WsServer {
 public:
  using Serve = std::function<void(WsFramer&)>;
  WsServer(std::string path, Serve serve, std::optional<tlsconf::ServerSettings> tls = {}) {
    listener_ = net::TcpListener::Listen("127.0.0.1:0").value();
    thread_ = std::thread([this, path, serve, tls] {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      net::StreamConnPtr conn = *c;
      if (tls) {
        auto t = tlsconf::ServerTLS(conn, *tls, Clock_t::now() + std::chrono::seconds(10));
        if (!t.ok()) return;
        conn = *t;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        conn_ = conn;
      }
      auto hs = WsServerHandshake(*conn, path);
      request_path_ = hs.path;
      if (hs.err) {
        conn->Close();
        return;
      }
      WsFramer f(conn, WsRole::kServer, hs.leftover);
      serve(f);
    });
  }
  ~WsServer() {
    listener_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (conn_) conn_->Close();
    }
    thread_.join();
  }
  std::string Addr() const { return listener_->LocalAddr().String(); }
  void Join() {
    thread_.join();
    thread_ = std::thread([] {});
  }
  std::string request_path_;

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  net::StreamConnPtr conn_;
  std::thread thread_;
};

// Reads one whole message with the server's frame layer.
Result<Bytes> ReadMessage(WsFramer& f) {
  if (Error e = f.NextMessage()) return e;
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    bool end = false;
    auto r = f.ReadPayload(buf, &end);
    if (r.err) return r.err;
    if (end) return out;
    out.insert(out.end(), buf, buf + r.n);
  }
}

TEST(WebSocket, PathAndRefusalText) {
  struct Case {
    std::string server_path, client_path, want_err;
  };
  for (const Case& c : std::vector<Case>{
           {"/", "", ""},
           {"/tunnel", "/tunnel", ""},
           {"/tunnel", "", "websocket: bad handshake (HTTP 404 Not Found) url=ws://{}/"},
       }) {
    WsServer srv(c.server_path, [](WsFramer& f) { f.WriteMessage(kWsOpBinary, AsBytes("hi")); });
    WebSocket ws;
    ws.Path = c.client_path;
    auto conn = ws.Dial(srv.Addr());
    if (c.want_err.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      uint8_t buf[8];
      auto r = (*conn)->Read(buf);
      EXPECT_EQ(AsString({buf, r.n}), "hi");
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message(), fmt::format(fmt::runtime(c.want_err), srv.Addr()));
    }
    srv.Join();
    EXPECT_EQ(srv.request_path_, c.client_path.empty() ? "/" : c.client_path);
  }
}

TEST(WebSocket, New) {
  auto plain = New("ws", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->TypeName(), "*transport.WebSocket");
  EXPECT_EQ(dynamic_cast<WebSocket&>(**plain).Path, "");
  auto with = New("ws", std::nullopt, {"/a", "/b"});
  EXPECT_EQ(dynamic_cast<WebSocket&>(**with).Path, "/a");
  auto h2 = New("http2", std::nullopt, {"/a"});
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ((*h2)->TypeName(), "*transport.HTTP2");

  auto fp = NewWithFingerprint("ws", "ios17");
  ASSERT_TRUE(fp.ok());
  auto& w = dynamic_cast<WebSocket&>(*fp->first);
  ASSERT_TRUE(w.HelloID.has_value());
  EXPECT_EQ(w.HelloID->profile.id, tls13::ProfileId::kIos14);
  EXPECT_FALSE(w.TLSConfig.has_value());
  EXPECT_EQ(w.Path, "");
  // The profile is looked up before the name is checked.
  auto bad = NewWithFingerprint("tcp", "netscape");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unknown fingerprint profile \"netscape\" (choose: chrome120, firefox120, safari16, "
            "ios, randomized)");
  auto tcp = NewWithFingerprint("tcp", "chrome");
  ASSERT_FALSE(tcp.ok());
  EXPECT_NE(tcp.error().Message().find("only supported for the ws and http2"), std::string::npos);
}

TEST(WebSocket, MessagesBecomeAStream) {
  auto m1 = Pattern(100, 1), m2 = Pattern(5, 9);
  WsServer srv("/", [&](WsFramer& f) {
    f.WriteMessage(kWsOpBinary, m1);
    f.WriteMessage(kWsOpBinary, {});  // skipped by the reader
    f.WriteMessage(kWsOpText, m2);    // the type is ignored
    f.WriteMessage(kWsOpClose, Bytes{0x03, 0xE8, 'b', 'y', 'e'});
  });
  WebSocket ws;
  auto conn = ws.Dial(srv.Addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  Bytes got;
  std::vector<size_t> sizes;
  uint8_t buf[30];
  Error end;
  for (;;) {
    auto r = (*conn)->Read(buf);
    if (r.n) sizes.push_back(r.n);
    got.insert(got.end(), buf, buf + r.n);
    if (r.err) {
      end = r.err;
      break;
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10, 5}));
  Bytes want = m1;
  want.insert(want.end(), m2.begin(), m2.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(end.Message(), "websocket: close 1000 (normal): bye");
  // The close ended the connection.
  EXPECT_TRUE((*conn)->Read(buf).err.Is(ErrClosed));
  EXPECT_TRUE((*conn)->Write(buf).err.Is(ErrClosed));
}

// Many connections sit waiting on their peer or on a slow consumer: what one holds then counts
// a thousand times. A reader that asks for a few bytes takes little more from the socket, and a
// connection that waits for input holds no buffer, whatever it moved before.
TEST(WebSocket, HoldsNoBufferWhileWaiting) {
  auto tcp = net::TcpPair();
  ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
  auto conn = wsConn::New(tcp->first, WsRole::kClient, "", rt::SystemClock());
  WsFramer server(tcp->second, WsRole::kServer);
  const Bytes head = Pattern(4, 1), body = Pattern(100000, 3);
  ASSERT_FALSE(server.WriteMessage(kWsOpBinary, head));
  auto sent =
      std::async(std::launch::async, [&] { return server.WriteMessage(kWsOpBinary, body); });
  Bytes got(head.size() + body.size());
  ASSERT_FALSE(net::ReadFull(*conn, std::span<uint8_t>(got).first(4)).err);
  EXPECT_LT(conn->BufferBytes(), 64u);
  ASSERT_FALSE(net::ReadFull(*conn, std::span<uint8_t>(got).subspan(4)).err);
  ASSERT_FALSE(sent.get());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 4));

  auto wrote = std::async(std::launch::async, [&] { return conn->Write(body).err; });
  ASSERT_FALSE(server.NextMessage());
  Bytes back(body.size());
  bool end = false;
  for (size_t n = 0; n < back.size();) {
    auto r = server.ReadPayload(std::span<uint8_t>(back).subspan(n), &end);
    ASSERT_FALSE(r.err);
    n += r.n;
  }
  EXPECT_EQ(back, body);
  ASSERT_FALSE(wrote.get());

  std::promise<void> woke;
  ASSERT_TRUE(conn->NotifyReadable([&] { woke.set_value(); }));
  EXPECT_EQ(conn->BufferBytes(), 0u);
  // Taken again when the connection moves.
  ASSERT_FALSE(server.WriteMessage(kWsOpBinary, head));
  woke.get_future().wait();
  uint8_t b[4];
  ASSERT_FALSE(net::ReadFull(*conn, b).err);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b));
}

TEST(WebSocket, EachWriteIsOneBinaryMessage) {
  std::vector<Bytes> got;
  std::promise<void> done;
  WsServer srv("/", [&](WsFramer& f) {
    for (int i = 0; i < 8; ++i) {
      auto m = ReadMessage(f);
      if (!m.ok()) break;
      got.push_back(*m);
    }
    done.set_value();
  });
  WebSocket ws;
  auto conn = ws.Dial(srv.Addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::vector<Bytes> sent = {Pattern(4), Pattern(125), Pattern(70000), Pattern(300000, 3)};
  for (auto& m : sent) {
    auto r = (*conn)->Write(m);
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.n, m.size());
  }
  // Parts written together are a message each (an empty one none), whether they go out in
  // one write or, too large for that, one by one.
  const std::vector<std::vector<Bytes>> together = {{Pattern(4, 5), {}, Pattern(60, 6)},
                                                    {Pattern(40000, 7), Pattern(40000, 8)}};
  for (const auto& parts : together) {
    std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
    auto r = (*conn)->WriteGather(spans);
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    size_t total = 0;
    for (const auto& p : parts) {
      total += p.size();
      if (!p.empty()) sent.push_back(p);
    }
    EXPECT_EQ(r.n, total);
  }
  done.get_future().wait();
  EXPECT_EQ(got, sent);
  (*conn)->Close();
}

TEST(WebSocket, WriteDeadlinePassedFailsOnlyThatWrite) {
  rt::FakeClock clock;
  std::promise<Bytes> got;
  WsServer srv("/", [&](WsFramer& f) { got.set_value(ReadMessage(f).value_or({})); });
  WebSocket ws;
  ws.clock = &clock;
  auto conn = ws.Dial(srv.Addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->SetWriteDeadline(clock.Now()).ok());
  auto r = (*conn)->Write(Pattern(10));
  EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE((*conn)->SetWriteDeadline(clock.Now() + std::chrono::seconds(5)).ok());
  r = (*conn)->Write(Pattern(10));
  EXPECT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(got.get_future().get(), Pattern(10));
}

// The server never reads, so a large write blocks in the socket.
TEST(WebSocket, WatchdogClosesABlockedWrite) {
  for (bool replace : {false, true}) {
    rt::FakeClock clock;
    std::promise<void> stop;
    auto stopped = stop.get_future();
    WsServer srv("/", [&](WsFramer&) { stopped.wait(); });
    WebSocket ws;
    ws.clock = &clock;
    auto conn = ws.Dial(srv.Addr());
    ASSERT_TRUE(conn.ok());
    auto c = *conn;
    ASSERT_TRUE(c->SetWriteDeadline(clock.Now() + std::chrono::seconds(1)).ok());
    auto big = Pattern(64 << 20);
    auto writer = std::async(std::launch::async, [&] { return c->Write(big); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    if (replace) {
      // A new deadline during the send replaces the old one at once.
      ASSERT_TRUE(c->SetWriteDeadline(clock.Now() + std::chrono::seconds(10)).ok());
      clock.Advance(std::chrono::seconds(2));
      EXPECT_TRUE(c->SetReadDeadline(kNoDeadline).ok()) << "closed by the replaced deadline";
      clock.Advance(std::chrono::seconds(9));
    } else {
      clock.Advance(std::chrono::seconds(1));
    }
    auto r = writer.get();
    EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
    EXPECT_TRUE(c->Write(Pattern(1)).err.Is(ErrClosed));
    uint8_t b[1];
    EXPECT_TRUE(c->Read(b).err.Is(ErrClosed));
    EXPECT_TRUE(c->SetWriteDeadline(kNoDeadline).Is(ErrClosed));
    stop.set_value();
  }
}

// A close that comes while a message is on its way to the carrier sends all of it before the
// carrier closes: the rest of a message TryWrite took, which the carrier's readiness sends on
// (holding the frame layer's write lock), and a message a Write is sending (the tunnel's noise
// frames, written beside the relay's own). Giving up on the lock, or breaking the write off,
// cut the stream inside its last message and the peer took a whole download for a broken one. A
// close that must not wait (over a socket: it may run on the watch's own thread) returns while
// that send is still held, and a worker finishes it. Only the write watchdog breaks a write off.
TEST(WebSocket, CloseDuringASendSendsItWhole) {
  for (bool in_write : {false, true}) {
    for (bool without_waiting : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", in_write ? "a Write" : "the carrier's readiness",
                      without_waiting ? "a close that does not wait" : "a close that waits"));
      auto tcp = net::TcpPair();
      ASSERT_TRUE(tcp.ok());
      auto held = std::make_shared<net::HeldSends>(tcp->second, without_waiting);
      auto server = wsConn::New(held, WsRole::kServer, "", rt::SystemClock());
      auto client = wsConn::New(tcp->first, WsRole::kClient, "", rt::SystemClock());
      const auto o = in_write ? net::CloseDuringHeldWrite(*server, *client, *held)
                              : net::CloseDuringHeldSend(*server, *client, *held);
      ASSERT_TRUE(o.filled && o.held);
      EXPECT_TRUE(o.returned);
      EXPECT_EQ(o.got, o.taken);
      EXPECT_TRUE(o.end.Is(ErrEOF)) << o.end.Message();
    }
  }
}

TEST(WebSocket, HandshakeTimeLimit) {
  rt::FakeClock clock;
  auto l = net::TcpListener::Listen("127.0.0.1:0").value();
  std::string addr = l->LocalAddr().String();
  // Accepts and reads the request, never answers.
  std::thread silent([&] {
    auto c = l->Accept();
    if (!c.ok()) return;
    uint8_t buf[4096];
    while (!(*c)->Read(buf).err) {
    }
  });
  WebSocket ws;
  ws.clock = &clock;
  auto dial = std::async(std::launch::async, [&] { return ws.Dial(addr); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kWsHandshakeTimeout);
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "i/o timeout url=ws://" + addr + "/");
  EXPECT_TRUE(r.error().IsKind(ErrKind::kTimeout));
  l->Close();
  silent.join();
}

class TempCA {
 public:
  TempCA() {
    char tmpl[] = "/tmp/nv-ws-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto ca = tlsconf::NewTestCA("ws test CA");
    auto leaf = tlsconf::IssueTestCert(*ca, {"localhost", {"localhost", "127.0.0.1"}});
    std::ofstream(dir_ + "/ca.pem") << ca->cert_pem;
    server.certificate = *tlsconf::X509KeyPair(leaf->cert_pem, leaf->key_pem);
    ca_pem = ca->cert_pem;
  }
  ~TempCA() { std::filesystem::remove_all(dir_); }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  tlsconf::ServerSettings server;
  std::string ca_pem;

 private:
  std::string dir_;
};

// Over TLS the host fills in the server name; with a profile the fingerprinted engine runs and
// TLS settings are ignored (here they name a host the certificate does not carry).
TEST(WebSocket, TLSAndFingerprint) {
  TempCA pki;
  // The fingerprinted TLS verifies against the system's roots: point them at the test CA.
  setenv("SSL_CERT_FILE", pki.CAFile().c_str(), 1);
  for (bool fingerprint : {false, true}) {
    WsServer srv(
        "/",
        [](WsFramer& f) {
          auto m = ReadMessage(f);
          if (m.ok()) f.WriteMessage(kWsOpBinary, *m);
        },
        pki.server);
    WebSocket ws;
    tlsconf::Settings cfg;
    cfg.root_cas_pem = pki.ca_pem;
    if (fingerprint) {
      cfg.server_name = "wrong.example";
      ws.HelloID = *fingerprintProfile("chrome");
    }
    ws.TLSConfig = cfg;
    auto conn = ws.Dial(srv.Addr());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto msg = Pattern(1000);
    ASSERT_TRUE((*conn)->Write(msg).err.ok());
    Bytes back(msg.size());
    auto r = net::ReadFull(**conn, back);
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(back, msg);
    (*conn)->Close();
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace nv::transport
