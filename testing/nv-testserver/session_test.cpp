// The whole server: listeners, sign-in, target frames and the relay to a real target.
#include <future>
#include <thread>

#include "client/auth/exchange.h"
#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "common/net/udp_socket.h"
#include "common/encoding.h"
#include "testing/nv-testserver/server.h"
#include "testing/nv-testserver/test_util.h"

namespace nv::testserver {
namespace {

// A TCP echo server on loopback for the relay to reach.
class EchoServer {
 public:
  // A failed listen is recorded in ok_ and does not fail the test, so a caller can skip an address
  // family that the host lacks.
  explicit EchoServer(const std::string& addr = "127.0.0.1:0") {
    auto l = net::TcpListener::Listen(addr);
    ok_ = l.ok();
    if (!ok_) return;
    l_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        // Each connection has its own detached thread. The captured pointer keeps the connection
        // alive there, independent of the EchoServer object.
        std::thread([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = c->Read(buf);
            // A read may deliver bytes together with an error, so the bytes are echoed before the
            // error ends the loop.
            if (r.n > 0 && net::WriteAll(*c, std::span<const uint8_t>(buf, r.n)).err) break;
            if (r.err) break;
          }
          c->Close();
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Closing the listener makes the blocked Accept fail, which ends the accept loop; without it
    // the join below would not return.
    if (l_) l_->Close();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int Port() const { return l_->Port(); }

 private:
  bool ok_ = false;
  std::unique_ptr<net::TcpListener> l_;
  std::thread thread_;
};

// The common starting point: the shared test key and the one token "tok", which Open signs in
// with. Tests change single fields before they build the server.
SessionConfig Config(const std::string& obfsName, bool seq) {
  SessionConfig cfg;
  cfg.key = TestKey();
  auto ob = obfs::New(obfsName);
  EXPECT_TRUE(ob.ok());
  cfg.obfs = *ob;
  cfg.sequencing = seq;
  cfg.signin.tokens = {"tok"};
  return cfg;
}

std::string PortOf(const std::string& line) { return line.substr(line.rfind(':') + 1); }

// Dials the server, signs in with the token and sends the target frame; returns the reply.
struct Client {
  tunnel::ConnPtr conn;
  std::string reply;
};
// The checks are EXPECTs because a fatal ASSERT can only be used in a function that returns void.
// After a failure the reply stays empty, and the caller's own check of it fails too.
Client Open(net::StreamConnPtr raw, const std::string& target, const std::string& obfsName,
            bool seq) {
  // The wrapping name and seq must be those given to Config, as nothing in this exchange
  // negotiates them.
  Client c{WrapConn(std::move(raw), obfsName, seq), ""};
  auth::FrameConnRef<tunnel::Conn> fc(*c.conn);
  auto r = auth::NetworkClientHandshake(fc, "", "tok");
  EXPECT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(c.conn->WriteFrame(AsBytes(target)));
  auto reply = c.conn->ReadFrame();
  EXPECT_TRUE(reply.ok()) << reply.error().Message();
  if (reply.ok()) c.reply = std::string(reply->str());
  return c;
}

void ExpectEcho(tunnel::Conn& conn, const std::string& data) {
  constexpr size_t kChunk = 16384;  // a payload per frame, well under every wrapping's limit
  // For 100000 bytes this makes seven frames: six of 16384 bytes and a last one of 1696.
  for (size_t off = 0; off < data.size(); off += kChunk) {
    ASSERT_FALSE(conn.WriteFrame(AsBytes(std::string_view(data).substr(off, kChunk))));
  }
  std::string got;
  // A TCP relay carries a byte stream, so the echo may be cut into frames at other places than the
  // data sent. The loop therefore counts bytes and compares the joined text.
  while (got.size() < data.size()) {
    auto r = conn.ReadFrame();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    got += r->str();
  }
  EXPECT_EQ(got, data);
}

TEST(TestServer, RelaysToTheTargetWithEveryFrameForm) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok());
  // Five wrappings, each with and without sequencing, give ten rounds. Each round has a server of
  // its own because both settings are fixed in its configuration.
  for (std::string name : {"none", "padding", "jitter", "adaptive", "noise"}) {
    for (bool seq : {false, true}) {
      SCOPED_TRACE(name + (seq ? " seq" : ""));
      Server server(Config(name, seq));
      auto l = ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(l.ok());
      std::string line = server.Serve(std::move(*l));
      ASSERT_TRUE(line.starts_with("listening tcp 127.0.0.1:")) << line;
      auto raw = net::DialTCPTimeout("127.0.0.1:" + PortOf(line), std::chrono::seconds(5));
      ASSERT_TRUE(raw.ok());
      Client c = Open(*raw, "127.0.0.1:" + std::to_string(echo.Port()), name, seq);
      ASSERT_EQ(c.reply, "OK");
      ExpectEcho(*c.conn, "hello through the tunnel");
      // The second echo is larger than one chunk, so it also covers a payload that spans several
      // frames in both directions.
      ExpectEcho(*c.conn, std::string(100000, 'z'));
      c.conn->Close();
      server.Close();
    }
  }
}

TEST(TestServer, TargetsByNameAndIPv6) {
  EchoServer echo4;
  ASSERT_TRUE(echo4.ok());
  Server server(Config("none", false));
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = PortOf(server.Serve(std::move(*l)));
  // The name travels to the server as text and is resolved there, not by the test.
  std::vector<std::string> targets = {"localhost:" + std::to_string(echo4.Port())};
  // The IPv6 target is added only when the host can listen on ::1, so the test still passes on a
  // machine without IPv6.
  EchoServer echo6("[::1]:0");
  if (echo6.ok()) targets.push_back("[::1]:" + std::to_string(echo6.Port()));
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    auto raw = net::DialTCPTimeout("127.0.0.1:" + port, std::chrono::seconds(5));
    ASSERT_TRUE(raw.ok());
    Client c = Open(*raw, t, "none", false);
    ASSERT_EQ(c.reply, "OK");
    ExpectEcho(*c.conn, "x");
    c.conn->Close();
  }
}

TEST(TestServer, RefusedTargets) {
  struct Case {
    std::string name, target;
    std::optional<std::string> refuse;
    std::string want_prefix;
  };
  // The scripted cases use well-formed targets to show that the script decides before any dial.
  // The same "nonsense" gives different texts by path: a TCP target fails in SplitHostPort with
  // "bad target: ", while a UDP target is answered "dial failed: ". The case named "dial fails"
  // counts on nothing listening on loopback port 1.
  std::vector<Case> cases = {
      {"scripted refusal", "127.0.0.1:1", "target not allowed", "target not allowed"},
      {"udp scripted refusal", "UDP:127.0.0.1:53", "target not allowed", "target not allowed"},
      {"udp bad target", "UDP:nonsense", std::nullopt, "dial failed: "},
      {"tun", "TUN", std::nullopt, "TUN mode not supported"},
      {"not host:port", "nonsense", std::nullopt, "bad target: "},
      {"dial fails", "127.0.0.1:1", std::nullopt, "dial failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig cfg = Config("none", false);
    cfg.refuse_target = c.refuse;
    Server server(cfg);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    std::string port = PortOf(server.Serve(std::move(*l)));
    auto raw = net::DialTCPTimeout("127.0.0.1:" + port, std::chrono::seconds(5));
    ASSERT_TRUE(raw.ok());
    Client cl = Open(*raw, c.target, "none", false);
    // Only the start is compared, because the rest of a dial failure is an error text that can
    // differ between systems.
    EXPECT_TRUE(cl.reply.starts_with(c.want_prefix)) << cl.reply;
    // After a refusal the session waits for one more frame from the client. Hanging up ends that
    // wait, so the server's destructor need not cut the session off.
    cl.conn->Close();
  }
}

// Each frame after "OK" is one datagram to the target, and each datagram back is one frame.
TEST(TestServer, RelaysUDPTargetsDatagramByDatagram) {
  auto echo = net::UDPSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(echo.ok());
  // The socket is captured by value, so the thread holds its own reference. It leaves the loop at
  // the first failed read or write, which is how the close at the end of the test stops it.
  std::thread echoer([sock = *echo] {
    // A UDP length field cannot exceed 65535, so no datagram is cut short by this buffer.
    std::vector<uint8_t> buf(65535);
    net::UDPAddr from;
    for (;;) {
      auto n = sock->ReadFrom(buf, &from);
      if (!n || sock->WriteTo(std::span<const uint8_t>(buf.data(), *n), from)) return;
    }
  });
  Server server(Config("none", false));
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = PortOf(server.Serve(std::move(*l)));
  auto raw = net::DialTCPTimeout("127.0.0.1:" + port, std::chrono::seconds(5));
  ASSERT_TRUE(raw.ok());
  Client c = Open(*raw, "UDP:" + (*echo)->LocalAddr(), "none", false);
  ASSERT_EQ(c.reply, "OK");
  // One ReadFrame must return the whole datagram, unlike in ExpectEcho, where frames are joined.
  // The 30000-byte case shows that a large datagram is not split into several frames.
  for (std::string d : {std::string("a"), std::string("two words"), std::string(30000, 'q')}) {
    ASSERT_FALSE(c.conn->WriteFrame(AsBytes(d)));
    auto r = c.conn->ReadFrame();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->str(), d);
  }
  // The client and the server go first, while the echo socket is still open. That socket must then
  // be closed before the join, since the echo thread is blocked reading from it.
  c.conn->Close();
  server.Close();
  (*echo)->Close();
  echoer.join();
}

TEST(TestServer, SignInRefusalReachesTheClient) {
  SessionConfig cfg = Config("none", false);
  cfg.signin.tokens = {"other"};
  // The session's sign-in line, handed over once it is logged.
  std::promise<std::string> signin_line;
  // Setting a promise twice throws, and the log function runs on server threads, so only the first
  // matching line is handed over.
  std::once_flag once;
  // The lambda refers to the promise and the flag by reference. Both are declared before the
  // server, so they are destroyed only after it has waited for its sessions.
  cfg.log = [&](const std::string& l) {
    if (l.find("sign-in: ") != std::string::npos) {
      std::call_once(once, [&] { signin_line.set_value(l); });
    }
  };
  Server server(cfg);
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = PortOf(server.Serve(std::move(*l)));
  auto raw = net::DialTCPTimeout("127.0.0.1:" + port, std::chrono::seconds(5));
  ASSERT_TRUE(raw.ok());
  auto conn = WrapConn(*raw, "none", false);
  auth::FrameConnRef<tunnel::Conn> fc(*conn);
  auto r = auth::NetworkClientHandshake(fc, "", "tok\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "authentication rejected: AUTH_ERR invalid or expired token");
  // This blocks until the session thread has logged the refusal. It cannot deadlock with the open
  // connection, because the session logs before it waits for the client to hang up.
  std::string line = signin_line.get_future().get();
  EXPECT_NE(line.find("sign-in: refused: AUTH_ERR invalid or expired token"), std::string::npos)
      << line;
  conn->Close();
  server.Close();
}

TEST(TestServer, TLSWithClientCertificates) {
  auto ca = tlsconf::NewTestCA("test CA");
  ASSERT_TRUE(ca.ok());
  auto srv = tlsconf::IssueTestCert(*ca, {"server", {"127.0.0.1"}});
  auto cli = tlsconf::IssueTestCert(*ca, {"client", {}});
  ASSERT_TRUE(srv.ok() && cli.ok());
  tlsconf::ServerSettings ts;
  auto cert = tlsconf::X509KeyPair(srv->cert_pem, srv->key_pem);
  ASSERT_TRUE(cert.ok());
  ts.certificate = *cert;
  ts.client_auth = tlsconf::ClientAuth::kRequireAndVerify;
  ts.client_cas_pem = ca->cert_pem;

  EchoServer echo;
  ASSERT_TRUE(echo.ok());
  Server server(Config("none", false));
  auto l = ListenTLS("127.0.0.1:0", ts);
  ASSERT_TRUE(l.ok());
  std::string line = server.Serve(std::move(*l));
  ASSERT_TRUE(line.starts_with("listening tls 127.0.0.1:")) << line;

  // Both rounds use the same listener and the same settings apart from the certificate, so a
  // difference in outcome can only come from that.
  for (bool with_cert : {true, false}) {
    SCOPED_TRACE(with_cert);
    tlsconf::Settings cs = tlsconf::Client(false);
    cs.root_cas_pem = ca->cert_pem;
    cs.server_name = "127.0.0.1";
    if (with_cert) {
      auto cc = tlsconf::X509KeyPair(cli->cert_pem, cli->key_pem);
      ASSERT_TRUE(cc.ok());
      cs.certificates.push_back(*cc);
    }
    auto raw = net::DialTCPTimeout("127.0.0.1:" + PortOf(line), std::chrono::seconds(5));
    ASSERT_TRUE(raw.ok());
    auto tls =
        tlsconf::ClientTLS(*raw, cs, std::chrono::system_clock::now() + std::chrono::seconds(10));
    // A failure at this point is acceptable only in the round without a certificate. The refusal
    // may also surface later, and then the sign-in below has to fail.
    if (!tls.ok()) {
      EXPECT_FALSE(with_cert) << tls.error().Message();
      continue;
    }
    auto conn = WrapConn(*tls, "none", false);
    auth::FrameConnRef<tunnel::Conn> fc(*conn);
    auto r = auth::NetworkClientHandshake(fc, "", "tok");
    if (!with_cert) {
      // TLS 1.3 reports a refused client certificate only at the first read.
      EXPECT_FALSE(r.ok());
      conn->Close();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE(conn->WriteFrame(AsBytes("127.0.0.1:" + std::to_string(echo.Port()))));
    auto reply = conn->ReadFrame();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->str(), "OK");
    // The echo proves that the relay works over the TLS stream as it does over plain TCP.
    ExpectEcho(*conn, "over tls");
    conn->Close();
  }
}

}  // namespace
}  // namespace nv::testserver
