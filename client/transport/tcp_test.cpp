/*
 * Runs the TCP transport against real loopback sockets: keepalive, the protect and platform dial
 * hooks, time limits, listening, TLS names and pins, and address resolution. An echo server on its
 * own threads plays the far side, while tests that need no answer use a listener that never
 * accepts. Failed dials are checked for leaks by comparing the process's descriptor count before
 * and after. Time limits are driven by a fake clock that the hooks advance, so those tests do not
 * wait in real time.
 */
#include "client/transport/tcp.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/resolve.h"
#include "common/net/socket.h"

namespace nv::transport {
namespace {

// The count includes the entries for "." and ".." and the descriptor opendir itself holds, so 5
// open descriptors give 8. The surplus is the same on each call, so only the difference between
// two calls means anything.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

int IntOpt(int fd, int level, int name) {
  // Stays -1 when getsockopt fails, so a failed query cannot pass for an expected value of 1 or
  // 30.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// Accepts connections on a loopback listener and echoes what it reads, optionally after a TLS
// handshake as server. Runs until destroyed.
class EchoServer {
 public:
  explicit EchoServer(std::string addr, std::optional<tlsconf::ServerSettings> tls = std::nullopt)
      : tls_(std::move(tls)) {
    auto l = net::TcpListener::Listen(addr);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    l_ = std::move(*l);
    // Started last, because Loop uses l_ as soon as it runs.
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    // The order matters: closing the listener makes Accept fail, which ends Loop, and only after
    // Loop is joined can conns_ no longer grow and be walked without a lock. Each serving thread
    // then ends when its stream reports an error or its client closes.
    l_->Close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Addr() const { return l_->LocalAddr().address; }
  int Port() const { return l_->Port(); }
  // Waits until every accepted connection has been served and closed.
  void WaitIdle() {
    // Zero accepted and zero finished also satisfies this wait, so call it only once the server
    // must have accepted, for example after a client has received its certificate.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_ == accepted_; });
  }

 private:
  void Loop() {
    for (;;) {
      auto c = l_->Accept();
      if (!c) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Counted before the serving thread exists, so WaitIdle cannot find the counts equal while
        // this connection is still waiting to be served.
        accepted_++;
      }
      net::StreamConnPtr conn = *c;
      conns_.emplace_back([this, conn] {
        Serve(conn);
        std::lock_guard<std::mutex> lock(mu_);
        finished_++;
        cv_.notify_all();
      });
    }
  }
  void Serve(net::StreamConnPtr conn) {
    {
      {
        net::StreamConnPtr s = conn;
        if (tls_) {
          // The handshake is limited to 10 s so that a silent client cannot hold up the join in
          // the destructor for good.
          auto t = tlsconf::ServerTLS(conn, *tls_, Clock_t::now() + std::chrono::seconds(10));
          if (!t) {
            conn->Close();
            return;
          }
          s = *t;
        }
        uint8_t buf[4096];
        for (;;) {
          auto r = s->Read(buf);
          // Bytes are echoed before the error is looked at, so data delivered together with the
          // end of the stream is not lost.
          if (r.n > 0 && s->Write({buf, r.n}).err) break;
          if (r.err) break;
        }
        s->Close();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0, finished_ = 0;
  std::optional<tlsconf::ServerSettings> tls_;
  std::unique_ptr<net::TcpListener> l_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A failed ASSERT here returns from this helper only; the calling test is marked as failed but
// carries on.
void ExpectEcho(net::StreamConn& c) {
  const std::string msg = "through the carrier";
  ASSERT_FALSE(c.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  std::string got(msg.size(), '\0');
  auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(got, msg);
}

TEST(TCP, PlainDialSetsKeepalive) {
  // Port 0 lets the kernel pick a free port, which the test reads back through Addr. Both address
  // families are dialled because the bracketed IPv6 form takes its own parsing.
  for (std::string listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    EchoServer srv(listen);
    TCP t;
    auto c = t.Dial(srv.Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ExpectEcho(**c);
    auto* fc = dynamic_cast<net::FdConn*>(c->get());
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(IntOpt(fc->Fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOpt(fc->Fd(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(IntOpt(fc->Fd(), IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_EQ((*c)->RemoteAddr().address, srv.Addr());
    (*c)->Close();
  }
}

TEST(TCP, ProtectHookSeesTheSocketBeforeItConnects) {
  EchoServer srv("127.0.0.1:0");
  std::vector<int> asked;
  TCP t;
  t.ProtectFn = [&](int fd) {
    asked.push_back(fd);
    // Not connected yet: no peer.
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    EXPECT_NE(::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    return true;
  };
  auto c = t.Dial(srv.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The hook must be asked exactly once, and about the very socket the caller ends up with, not a
  // temporary one.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], dynamic_cast<net::FdConn*>(c->get())->Fd());
}

TEST(TCP, ProtectHookRefusal) {
  // A listener that never accepts: the kernel completes connections without any descriptor
  // of this process, so the count below only sees the dialler's.
  auto srv = net::TcpListener::Listen("127.0.0.1:0").value();
  // Taken after the listener is open, so its descriptor is in both counts and cancels out.
  int before = OpenFds();
  int seen = -1;
  TCP t;
  t.ProtectFn = [&](int fd) {
    seen = fd;
    return false;
  };
  auto c = t.Dial(srv->LocalAddr().address);
  ASSERT_FALSE(c.ok());
  // The whole text is compared: with descriptor 7 it is "protect fd 7 failed", with nothing put
  // before or after it by the dial.
  EXPECT_EQ(c.error().Message(), "protect fd " + std::to_string(seen) + " failed");
  EXPECT_EQ(OpenFds(), before);
}

TEST(TCP, ConnectErrorIsReturned) {
  // A port that was just free: nothing listens there.
  int port;
  {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    port = (*l)->Port();
  }
  TCP t;
  auto c = t.Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("connection refused"), std::string::npos)
      << c.error().Message();
}

TEST(TCP, PlatformDialHook) {
  EchoServer srv("127.0.0.1:0");
  TCP t;
  // A negative descriptor from the hook must turn into an error that names the requested address
  // and the value returned.
  t.DialFn = [](const std::string&) { return -1; };
  auto c = t.Dial("127.0.0.1:9");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "platform socket for 127.0.0.1:9: fd -1");

  std::string asked;
  // The hook hands back a socket that is already connected, and must receive the address as the
  // caller wrote it, port included.
  t.DialFn = [&](const std::string& addr) {
    asked = addr;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  c = t.Dial(srv.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(asked, srv.Addr());
  ExpectEcho(**c);
}

TEST(TCP, TimeLimitExpiringAtConnectLeavesNoSocket) {
  auto srv = net::TcpListener::Listen("127.0.0.1:0").value();
  rt::FakeClock clock;
  TCP t;
  t.clock = &clock;
  t.DialTimeout = std::chrono::seconds(3);
  // The limit runs out while the socket is being set up: whether the connect is seen to finish
  // or not, the dial must fail and close its socket.
  t.ProtectFn = [&](int) {
    // Uses up the whole 3 s limit at once, after the socket exists but before it connects.
    clock.Advance(std::chrono::seconds(3));
    return true;
  };
  int before = OpenFds();
  auto c = t.Dial(srv->LocalAddr().address);
  ASSERT_FALSE(c.ok());
  // Either kind is accepted, since the expiry may be noticed at different points of the connect.
  EXPECT_TRUE(c.error().IsKind(ErrKind::kDeadline) || c.error().IsKind(ErrKind::kTimeout))
      << c.error().Message();
  EXPECT_EQ(OpenFds(), before);
}

// The connection exists, but only after the limit ran out: it is closed and the time-limit
// error returned.
TEST(TCP, ConnectionReadyAfterTheLimitIsClosed) {
  auto srv = net::TcpListener::Listen("127.0.0.1:0").value();
  rt::FakeClock clock;
  TCP t;
  t.clock = &clock;
  t.DialFn = [&](const std::string&) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv->Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // DialTimeout is left at zero, so the default of 20 s applies; advancing by exactly that much
    // also shows that reaching the limit counts as having passed it.
    clock.Advance(kDefaultDialTimeout);
    return fd;
  };
  int before = OpenFds();
  auto c = t.Dial(srv->LocalAddr().address);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded)) << c.error().Message();
  EXPECT_EQ(OpenFds(), before);
}

TEST(TCP, ListenWithoutTLS) {
  TCP t;
  auto l = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Accept blocks until a connection arrives, so it needs a thread of its own while this one
  // dials.
  std::thread acc([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.ok());
    (*c)->Close();
  });
  auto c = t.Dial((*l)->Addr().address);
  ASSERT_TRUE(c.ok());
  acc.join();
  // The same transport and address are used again, so the TLS settings are the only reason left
  // for the refusal.
  t.TLSConfig = tlsconf::Client(false);
  EXPECT_FALSE(t.Listen("127.0.0.1:0").ok());
}

class TCPTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tlsconf::NewTestCA("transport test CA");
    ASSERT_TRUE(ca.ok()) << ca.error().Message();
    ca_ = *ca;
    auto leaf = tlsconf::IssueTestCert(ca_, {.cn = "tunnel", .hosts = {"localhost", "127.0.0.1"}});
    ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
    auto pair = tlsconf::X509KeyPair(leaf->cert_pem, leaf->key_pem);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    server_.certificate = *pair;
    server_.next_protos = {"http/1.1"};
    auto pin = tlsconf::spkiPin(pair->chain.front());
    ASSERT_TRUE(pin.ok());
    pin_ = *pin;
  }
  // The host resolver is shared by the whole process, and a test's resolver may refer to that
  // test's locals, so it must not stay installed for the next test.
  void TearDown() override { SetHostResolver(nullptr); }

  tlsconf::Settings Trusting() {
    tlsconf::Settings s = tlsconf::Client(false);
    s.root_cas_pem = ca_.cert_pem;
    return s;
  }

  tlsconf::PemPair ca_;
  tlsconf::ServerSettings server_;
  std::string pin_;
};

TEST_F(TCPTLSTest, ServerNameIsTheDialledIPLiteral) {
  EchoServer srv("127.0.0.1:0", server_);
  TCP t;
  // No server name is set here, so the one checked below can only come from the dialled address,
  // with its port removed.
  t.TLSConfig = Trusting();
  auto c = t.Dial(srv.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ExpectEcho(**c);
  const auto* st = tlsconf::StateOf(**c);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->server_name, "127.0.0.1");
  EXPECT_EQ(st->negotiated_protocol, "http/1.1");
}

TEST_F(TCPTLSTest, ServerNameIsTheUnresolvedName) {
  EchoServer srv("127.0.0.1:0", server_);
  std::vector<std::string> asked;
  SetHostResolver([&](const std::string& host) {
    asked.push_back(host);
    return std::string("127.0.0.1");
  });
  TCP t;
  t.TLSConfig = Trusting();
  auto c = t.Dial("localhost:" + std::to_string(srv.Port()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{"localhost"});
  EXPECT_EQ(tlsconf::StateOf(**c)->server_name, "localhost");
  EXPECT_EQ((*c)->RemoteAddr().address, srv.Addr());
}

TEST_F(TCPTLSTest, UntrustedServerFailsAndClosesTheSocket) {
  EchoServer srv("127.0.0.1:0", server_);
  TCP t;
  t.TLSConfig = tlsconf::Client(false);
  // A valid CA that did not issue the server's certificate, so verification has to fail on trust
  // and not on unreadable roots.
  t.TLSConfig->root_cas_pem = tlsconf::NewTestCA("another CA")->cert_pem;
  int before = OpenFds();
  auto c = t.Dial(srv.Addr());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("tls: failed to verify certificate", 0), 0u)
      << c.error().Message();
  // The server's end of the connection is a descriptor of this same process, closed on another
  // thread. Without this wait the count could still include it.
  srv.WaitIdle();
  EXPECT_EQ(OpenFds(), before);
}

TEST_F(TCPTLSTest, Pins) {
  EchoServer srv("127.0.0.1:0", server_);
  TCP t;
  t.TLSConfig = tlsconf::Client(false);  // system roots: only the pin can admit the server
  // The first pin does not match and the second does: one match in the list is enough.
  tlsconf::AddServerPins(*t.TLSConfig, {"sha256:00", pin_});
  auto c = t.Dial(srv.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ExpectEcho(**c);

  t.TLSConfig = tlsconf::Client(false);
  // With no pin matching, the error shows the pin the server presented and then the configured
  // ones in their order.
  tlsconf::AddServerPins(*t.TLSConfig, {"sha256:00", "sha256:11"});
  c = t.Dial(srv.Addr());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "tlsconf: pin mismatch — got " + pin_ + ", want one of [sha256:00 sha256:11]");
}

TEST(Resolve, Addr) {
  // The resolver returns bare addresses, so resolveAddr has to put the port back, and brackets too
  // for IPv6: 2001:db8::7 with port 443 becomes [2001:db8::7]:443. A host returned unchanged
  // leaves the address as it was.
  SetHostResolver([](const std::string& host) {
    if (host == "v6.example") return std::string("2001:db8::7");
    if (host == "v4.example") return std::string("192.0.2.7");
    return host;
  });
  EXPECT_EQ(resolveAddr("v6.example:443"), "[2001:db8::7]:443");
  EXPECT_EQ(resolveAddr("v4.example:8446"), "192.0.2.7:8446");
  EXPECT_EQ(resolveAddr("nowhere.example:1"), "nowhere.example:1");
  EXPECT_EQ(resolveAddr("v4.example"), "v4.example");  // no port: unchanged
  EXPECT_EQ(resolveAddr("[::1]:80"), "[::1]:80");
  EXPECT_EQ(resolveAddr("127.0.0.1:80"), "127.0.0.1:80");
  // This test has no fixture to restore the default resolver, so it does so itself before checking
  // it.
  SetHostResolver(nullptr);
  // The default resolver leaves literals alone without asking anyone.
  EXPECT_EQ(resolveAddr("[::1]:80"), "[::1]:80");
}

}  // namespace
}  // namespace nv::transport
