// The QUIC client against a peer written elsewhere: Debian's ngtcp2 example server
// (gtlsserver, an HTTP/3 server). It negotiates only "h3", which makes it a fair ALPN check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <thread>
#include <fstream>

#include "client/tlsconf/certgen.h"
#include "client/transport/quic.h"

namespace nv::transport {
namespace {

constexpr const char* kServer = "/usr/sbin/gtlsserver";

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct PeerServer : ::testing::Test {
  pid_t pid = -1;
  std::string dir, port;
  void SetUp() override {
    if (::access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " not installed";
    char tmpl[] = "/tmp/quicpeerXXXXXX";
    dir = ::mkdtemp(tmpl);
    auto ca = tlsconf::NewTestCA("peer CA");
    auto leaf = tlsconf::IssueTestCert(*ca, {"peer", {"localhost", "127.0.0.1"}});
    std::ofstream(dir + "/cert.pem") << leaf->cert_pem;
    std::ofstream(dir + "/key.pem") << leaf->key_pem;
    port = std::to_string(FreeUdpPort());
    pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(kServer, kServer, "-q", "127.0.0.1", port.c_str(), (dir + "/key.pem").c_str(),
              (dir + "/cert.pem").c_str(), nullptr);
      ::_exit(127);
    }
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  // The server needs a moment to bind; a dial before that is refused at once.
  Result<net::StreamConnPtr> DialWhenUp(QUIC& q) {
    Result<net::StreamConnPtr> r = Error::New("not tried");
    for (int i = 0; i < 100; i++) {
      r = q.Dial("127.0.0.1:" + port);
      if (r.ok() || r.error().Message().find("refused") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }
};

std::string NegotiatedALPN(QUIC& q, const std::string& addr) {
  auto c = q.ConnFor(addr);
  if (!c) return "";
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(c->tls(), &d) != 0) return "";
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

TEST_F(PeerServer, HandshakeAndALPNWithNgtcp2ExampleServer) {
  // Offering "h3" first: the handshake completes and the peer picks it.
  QUIC h3;
  h3.TLSConfig = tlsconf::Client(true);
  h3.TLSConfig->next_protos = {"h3"};
  auto s = DialWhenUp(h3);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(NegotiatedALPN(h3, "127.0.0.1:" + port), "h3");
  (*s)->Close();

  // Our own offer alone ("norvane-tunnel") is refused by a server that speaks only h3.
  QUIC plain;
  auto r = plain.Dial("127.0.0.1:" + port);
  ASSERT_FALSE(r.ok());
  // 120: no_application_protocol.
  EXPECT_EQ(r.error().Message(), "quic: handshake failed: TLS alert 120 from peer");
}

}  // namespace
}  // namespace nv::transport
