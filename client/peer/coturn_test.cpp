// Endpoint discovery against a real STUN server: Debian's coturn, started by the test on a free
// port with STUN only. Skipped when turnserver is not installed.
#include <unistd.h>

#include <filesystem>

#include "client/peer/testutil.h"
#include "client/tls13/testutil/testutil.h"
#include "common/testutil_log.h"

namespace nv::peer {
namespace {

std::string TurnServer() {
  for (const char* p : {"/usr/bin/turnserver", "/usr/sbin/turnserver"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

struct Coturn {
  std::unique_ptr<tls13::testutil::Process> proc;
  std::string addr;
  tls13::testutil::TempDir dir;
  explicit Coturn(const std::string& bin) {
    // A UDP port that was free a moment ago; coturn takes it at once. Only UDP: the same number
    // may be taken for TCP, and coturn would keep retrying that bind before it answers.
    auto probe = *net::UDPSocket::Listen("127.0.0.1:0");
    int port = probe->LocalPort();
    probe->Close();
    probe.reset();
    addr = "127.0.0.1:" + std::to_string(port);
    proc = std::make_unique<tls13::testutil::Process>(std::vector<std::string>{
        bin, "-n", "--stun-only", "--no-cli", "--no-tcp", "--no-tls", "--no-dtls",
        "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port), "--log-file=stdout",
        "--simple-log", "--pidfile=" + dir.File("turn.pid"), "--userdb=" + dir.File("turn.db")});
  }
};

TEST(CoturnTest, STUNAndTheManagersDiscoveryFindTheMappedAddress) {
  std::string bin = TurnServer();
  if (bin.empty()) GTEST_SKIP() << "coturn is not installed";
  Coturn turn(bin);
  auto sock = *net::UDPSocket::Listen("127.0.0.1:0");
  Result<std::string> got = Error::New("not asked");
  // coturn needs a moment to bind; each try waits at most 3 s for its answer.
  for (int i = 0; i < 5 && !got.ok(); ++i) {
    if (!turn.proc->Running()) break;
    got = DiscoverPublicSTUN(turn.addr, *sock);
  }
  ASSERT_TRUE(got.ok()) << got.error().Message() << "\n" << turn.proc->Output();
  EXPECT_EQ(*got, sock->LocalAddr());

  // The manager: the echo is silent (nothing on the coordinator's port), a dead STUN server
  // comes first, coturn answers.
  LogLines logs;
  auto dead = *net::UDPSocket::Listen("127.0.0.1:0");
  Settings s;
  s.bindAddr = "127.0.0.1:0";
  s.stunServers = std::vector<std::string>{dead->LocalAddr(), turn.addr};
  auto m = *Manager::NewManager("http://" + dead->LocalAddr(), "t", "n", std::nullopt, s);
  m->discover();
  std::string mine = "127.0.0.1:" + std::to_string(m->localPort());
  auto eps = m->localEPs();
  ASSERT_FALSE(eps.empty());
  EXPECT_EQ(eps.back(), mine);
  EXPECT_GE(logs.Wait("peer: public UDP endpoint " + mine), 0);
}

TEST(DiscoverTest, ManagerWithoutAnySourceKeepsOnlyLocalCandidates) {
  LogLines logs;
  auto dead = *net::UDPSocket::Listen("127.0.0.1:0");
  Settings s;
  s.bindAddr = "127.0.0.1:0";
  s.stunServers = std::vector<std::string>{};
  auto m = *Manager::NewManager("http://" + dead->LocalAddr() + "/api", "t", "n", std::nullopt, s);
  m->discover();
  EXPECT_GE(logs.Wait("peer: public UDP endpoint unknown (candidates: read echo: i/o timeout) — "
                      "only local candidates"),
            0);
  for (const auto& ep : m->localEPs()) EXPECT_EQ(ep.find("127."), std::string::npos) << ep;
}

}  // namespace
}  // namespace nv::peer
