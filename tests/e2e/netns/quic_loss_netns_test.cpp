// QUIC through a lossy path: inside a network namespace of the test's own, nftables drops a
// share of the UDP datagrams loopback delivers, and a bulk transfer each way through an echo
// must still arrive whole and in order, in good time. Lost packets are found and sent again by
// the transport's recovery, with the congestion controller and pacing in the loop.
#include <gtest/gtest.h>

#include <thread>

#include "client/tlsconf/certgen.h"
#include "client/transport/quic.h"
#include "client/transport/quic_server.h"
#include "common/net/stream_conn.h"
#include "tests/e2e/netns/private_netns.h"

namespace nv::transport {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class NetnsQuicLoss : public testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sh({"ip", "link", "set", "lo", "up"});
    Sh({"nft", "add", "table", "inet", "loss"});
    Sh({"nft", "add", "chain", "inet", "loss", "in",
        "{ type filter hook input priority 0; policy accept; }"});
    Sh({"nft", "add", "rule", "inet", "loss", "in", "meta", "l4proto", "udp", "numgen", "random",
        "mod", "100", "<", "3", "counter", "drop"});
  }

  // Packets the rule dropped so far, from nft's own counter.
  uint64_t Dropped() {
    platform::Command c{"nft", {"list", "chain", "inet", "loss", "in"}};
    auto r = runner_->Run(c);
    EXPECT_FALSE(r.err) << r.err.Message();
    const auto at = r.output.find("counter packets ");
    if (at == std::string::npos) return 0;
    return std::stoull(r.output.substr(at + std::string("counter packets ").size()));
  }
};

TEST_F(NetnsQuicLoss, BulkBothWaysArrivesWholeDespiteDroppedDatagrams) {
  auto ca = tlsconf::NewTestCA("quic loss CA");
  ASSERT_TRUE(ca.ok());
  auto leaf = tlsconf::IssueTestCert(*ca, {"quic loss", {"localhost"}});
  ASSERT_TRUE(leaf.ok());
  quic::ServerConfig cfg;
  cfg.tls.certificate = *tlsconf::X509KeyPair(leaf->cert_pem, leaf->key_pem);
  auto srv = quic::Server::Listen("127.0.0.1:0", cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  std::thread echo([&] {
    auto c = (*srv)->Accept();
    if (!c.ok()) return;
    uint8_t buf[16384];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (r.n && net::WriteAll(**c, {buf, r.n}).err) break;
      if (r.err) break;
    }
    (*c)->Close();
  });

  QUIC q;
  auto s = q.Dial((*srv)->Addr().address);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const size_t total = 24u << 20;
  std::string data(total, '\0');
  for (size_t i = 0; i < total; i++) data[i] = static_cast<char>(i * 2654435761u >> 13);
  (*s)->SetDeadline(Clock_t::now() + std::chrono::seconds(120));
  std::thread writer([&] { EXPECT_FALSE(net::WriteAll(**s, Bytes(data)).err); });
  std::string got(total, '\0');
  auto r = net::ReadFull(**s, {reinterpret_cast<uint8_t*>(got.data()), total});
  writer.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, total);
  EXPECT_TRUE(got == data) << "bytes changed, lost or reordered on the way";
  // A burst sent with segmentation offload crosses loopback as one packet, so each drop counted
  // here loses up to a whole burst of datagrams.
  EXPECT_GE(Dropped(), 5u) << "the path dropped (almost) nothing: the test proves nothing";
  (*s)->Close();
  (*srv)->Close();
  echo.join();
}

}  // namespace
}  // namespace nv::transport
