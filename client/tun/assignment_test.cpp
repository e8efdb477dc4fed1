/*
 * Checks the assignment parser on literal lines, then Handshake over a TCP pair with a cipher on
 * both ends. The parser tests compare whole messages and field values, so rewording an error in
 * the parser fails here. The handshake test queues its frames before reading, which lets it run on
 * one thread.
 */
#include "client/tun/assignment.h"

#include <gtest/gtest.h>

#include "client/crypto/cipher.h"
#include "common/net/socket.h"

namespace nv::tun {
namespace {

// Pins how leading blanks change the outcome: " ERR:nope" is one field and too short, while " ERR:
// x y" has three fields and fails only for want of a gateway.
TEST(Assignment, Parse) {
  struct {
    const char* in;
    const char* err;  // nullptr: success
  } cases[] = {
      {"ERR:  vpn entitlement expired \r\n", "server refused: vpn entitlement expired"},
      {" ERR:nope", "unexpected assignment \" ERR:nope\""},
      {" ERR: x y", "missing gw in \" ERR: x y\""},
      {"10.7.0.2/24", "unexpected assignment \"10.7.0.2/24\""},
      {"10.7.0.2/24 dns=10.7.0.1:53", "missing gw in \"10.7.0.2/24 dns=10.7.0.1:53\""},
      {"10.7.0.2/24 gw=", "missing gw in \"10.7.0.2/24 gw=\""},
      {"10.7.0.2/24 gw=10.7.0.1", nullptr},
  };
  for (auto& c : cases) {
    auto a = parseAssignment(c.in);
    if (c.err) {
      ASSERT_FALSE(a.ok()) << c.in;
      EXPECT_EQ(a.error().Message(), c.err);
    } else {
      EXPECT_TRUE(a.ok()) << c.in;
    }
  }
}

TEST(Assignment, FieldsLastWinsUnknownIgnored) {
  auto a = parseAssignment(
      "10.7.0.2/24 x=1 gw=10.7.0.9 routes=10.0.0.0/8,172.16.0.0/12 dns=10.7.0.1:53 "
      "overlay-dns=10.7.0.1 domains=corp,lan cidr6=fd00::2/64 gw6=fd00::1 gw=10.7.0.1 future=2\n");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->CIDR, "10.7.0.2/24");
  EXPECT_EQ(a->Gateway, "10.7.0.1");
  EXPECT_EQ(a->SplitRoutes, "10.0.0.0/8,172.16.0.0/12");
  EXPECT_EQ(a->DNSAddr, "10.7.0.1:53");
  EXPECT_EQ(a->OverlayDNSAddr, "10.7.0.1");
  EXPECT_EQ(a->OverlayDNSDomains, "corp,lan");
  EXPECT_EQ(a->CIDR6, "fd00::2/64");
  EXPECT_EQ(a->Gateway6, "fd00::1");
  EXPECT_FALSE(a->NetworkKnown);
  // An empty net= differs from none at all: Network is "" in both cases, and only NetworkKnown
  // tells them apart.
  auto n = parseAssignment("10.7.0.2/24 gw=10.7.0.1 net=");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->NetworkKnown);
  EXPECT_EQ(n->Network, "");
}

TEST(Assignment, OverlayAnnounce) {
  EXPECT_TRUE(IsOverlayAnnounce("  OVERLAY 10.9.0.2/24 gw=10.9.0.1\n"));
  EXPECT_FALSE(IsOverlayAnnounce("OVERLAY"));
  EXPECT_FALSE(IsOverlayAnnounce("overlay 10.9.0.2/24 gw=10.9.0.1"));
  auto [a, ok] = ParseOverlayAnnounce("  OVERLAY   10.9.0.2/24 gw=10.9.0.1 routes=10.9.0.0/16\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.CIDR, "10.9.0.2/24");
  EXPECT_EQ(a.SplitRoutes, "10.9.0.0/16");
  // A refusal or a missing gateway behind the prefix gives false, although IsOverlayAnnounce
  // accepts such frames.
  EXPECT_FALSE(ParseOverlayAnnounce("OVERLAY ERR: no").second);
  EXPECT_FALSE(ParseOverlayAnnounce("OVERLAY 10.9.0.2/24").second);
}

TEST(Assignment, HandshakeReadsOneFrame) {
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  // Both ends share one cipher, so the client can open what the server seals.
  auto c = *crypto::Cipher::NewChaCha20(std::vector<uint8_t>(32, 3));
  auto client = tunnel::Conn::NewConn(pair->first, c);
  auto server = tunnel::Conn::NewConn(pair->second, c);
  std::string line = "10.7.0.2/24 gw=10.7.0.1 net=corp";
  // WriteFrame returns an Error that is true on failure, hence ASSERT_FALSE for a good write.
  ASSERT_FALSE(server->WriteFrame({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  std::string refusal = "ERR: server full";
  ASSERT_FALSE(
      server->WriteFrame({reinterpret_cast<const uint8_t*>(refusal.data()), refusal.size()}));
  auto a = Handshake(*client);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Network, "corp");
  // The second call must find the refusal still unread, which shows that the first took one frame
  // and no more.
  EXPECT_EQ(Handshake(*client).error().Message(), "tun handshake: server refused: server full");
  server->Close();
  auto e = Handshake(*client);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind("tun handshake: ", 0), 0u) << e.error().Message();
  // The wrapping must keep the cause, so that a caller can still recognise a closed connection
  // with Is.
  EXPECT_TRUE(e.error().Is(ErrEOF)) << e.error().Message();
}

}  // namespace
}  // namespace nv::tun
