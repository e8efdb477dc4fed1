/*
 * Tests endpoint discovery from the bottom up: the STUN reader on hand-built messages, the URL and
 * address rules, then whole exchanges over loopback sockets. Header and the attribute constants
 * supply the messages for both the table test and the live servers. Responder plays the server on
 * a thread of its own, and each test scripts its replies. Often a wrong reply comes before the
 * right one and carries a different address, so that the result shows which of them was believed.
 */
#include "client/peer/discover.h"

#include <thread>

#include "client/peer/testutil.h"

namespace nv::peer {
namespace {

// All bytes differ, so a shifted or reordered transaction id would show up in the comparisons.
const std::array<uint8_t, 12> kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds a STUN message: 20 bytes of header, then attrs as given. Nothing checks or pads attrs, so
// the tests can pass malformed ones.
std::vector<uint8_t> Header(uint16_t type, std::vector<uint8_t> attrs,
                            std::array<uint8_t, 12> tx = kTx) {
  // Sized once and filled in place: growing an 8-byte vector by insert makes g++ 12 warn of a
  // copy out of bounds that does not happen.
  std::vector<uint8_t> m(20 + attrs.size());
  // Type, length and the magic cookie 0x2112A442. The length counts the attributes without the
  // 20-byte header.
  const uint8_t head[8] = {uint8_t(type >> 8), uint8_t(type), uint8_t(attrs.size() >> 8),
                           uint8_t(attrs.size()), 0x21, 0x12, 0xA4, 0x42};
  std::copy(std::begin(head), std::end(head), m.begin());
  std::copy(tx.begin(), tx.end(), m.begin() + 8);
  std::copy(attrs.begin(), attrs.end(), m.begin() + 20);
  return m;
}

// XOR-MAPPED-ADDRESS of 198.51.100.7:40000 (RFC 5389 section 15.2) and MAPPED-ADDRESS of
// 203.0.113.9:3478.
const std::vector<uint8_t> kXor = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                   0xBD, 0x52, 0xE7, 0x21, 0xC0, 0x45};
// Here the port is plain: 0x0D96 is 3478. In kXor it is XORed with the top half of the cookie,
// 0xBD52 ^ 0x2112 = 0x9C40 = 40000, and the address with the whole cookie, its first byte being
// 0xE7 ^ 0x21 = 198.
const std::vector<uint8_t> kMapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                                      0x0D, 0x96, 203,  0,    113,  9};
// Family 2 is IPv6, so the value is 0x14 = 20 bytes: 4 of family and port, then 16 of address.
const std::vector<uint8_t> kXor6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 1,  2,  3,  4,
                                    5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(STUNTest, ResponseReader) {
  // The header still announces 12 bytes of attributes while 10 are left.
  auto truncated = Header(0x0101, kXor);
  truncated.resize(truncated.size() - 2);
  // Attribute values are padded to a multiple of 4, so this 5-byte value would end at offset 4 + 8
  // = 12, but the body stops after 9. The reader must come to a normal end there and not run past
  // the message.
  auto padPastEnd = Header(0x0101, {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'});
  std::array<uint8_t, 12> otherTx = kTx;
  otherTx[0] ^= 0xff;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string want;  // the answer, or the error text
  } cases[] = {
      {"xor", Header(0x0101, kXor), "198.51.100.7:40000"},
      {"mapped", Header(0x0101, kMapped), "203.0.113.9:3478"},
      {"ipv6 first", Header(0x0101, Cat({kXor6, kMapped})), "203.0.113.9:3478"},
      {"other transaction", Header(0x0101, kXor, otherTx), "stun: transaction id mismatch"},
      {"19 bytes", std::vector<uint8_t>(19, 0), "stun: response too short (19 bytes)"},
      {"error class", Header(0x0111, kXor), "stun: unexpected message type 0x0111"},
      {"truncated", truncated, "stun: response body truncated"},
      {"no attribute", Header(0x0101, {}), "stun: no mapped-address attribute found"},
      {"only ipv6", Header(0x0101, kXor6), "stun: no mapped-address attribute found"},
      {"padding past end", padPastEnd, "stun: no mapped-address attribute found"},
      {"short value", Header(0x0101, {0x00, 0x20, 0x00, 0x04, 0, 1, 0, 0}),
       "stun: no mapped-address attribute found"},
  };
  for (const auto& c : cases) {
    auto r = parseSTUNResponse(c.msg, kTx);
    // The wanted text is either an address or an error message, so one comparison covers both
    // kinds of case.
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(parseMappedAddr(std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 0}).error().Message(),
            "stun: IPv6 MAPPED-ADDRESS not supported");
  EXPECT_EQ(parseXORMappedAddr(std::vector<uint8_t>{0, 1, 0}).error().Message(),
            "stun: XOR-MAPPED-ADDRESS too short");
}

TEST(STUNTest, RequestLayout) {
  auto r = stunRequest(kTx);
  // Type 0x0001, length 0 and the cookie make 8 bytes; the 12-byte transaction id brings the
  // request to 20.
  EXPECT_EQ(HexEncode(r), "000100002112a442" + HexEncode(kTx));
}

TEST(CandidatesTest, EchoPortAndHostFromTheURL) {
  struct Case {
    std::string url, port, host;
  } cases[] = {
      {"https://coord.example:8443/api/v1", "8443", "coord.example"},
      {"http://10.0.0.1:9000", "9000", "10.0.0.1"},
      {"https://coord.example", "9998", "coord.example"},
      {"https://coord.example/path:77", "9998", "coord.example"},
      {"http://[2001:db8::1]:7000/x", "7000", "2001:db8::1"},
      {"https://user@coord.example:1234?x=1", "1234", "coord.example"},
  };
  // The ":77" in one path must not be taken for a port: that URL has none, so the default 9998 is
  // expected.
  for (const auto& c : cases) {
    EXPECT_EQ(udpPort(c.url), c.port) << c.url;
    EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  }
}

TEST(CandidatesTest, UsableAddressesAndOrder) {
  auto overlay = ParseCIDR("10.7.0.0/24");
  struct Case {
    const char* ip;
    bool usable;
  } cases[] = {{"192.168.1.5", true}, {"127.0.0.1", false},   {"0.0.0.0", false},
               {"224.0.0.1", false},  {"169.254.3.4", false}, {"10.7.0.9", false},
               {"10.8.0.9", true},    {"2001:db8::1", true},  {"fe80::1", false},
               {"ff02::1", false},    {"::1", false},         {"::", false}};
  for (const auto& c : cases) EXPECT_EQ(usableIP(*ParseIP(c.ip), overlay), c.usable) << c.ip;
  EXPECT_EQ(
      orderCandidates({"1.2.3.4:5", "[2001:db8::1]:5", "5.6.7.8:5", "[2001:db8::2]:5"}),
      (std::vector<std::string>{"[2001:db8::1]:5", "[2001:db8::2]:5", "1.2.3.4:5", "5.6.7.8:5"}));
  EXPECT_FALSE(ParseCIDR("10.7.0.0"));
  // An IPv4 prefix has at most 32 bits.
  EXPECT_FALSE(ParseCIDR("10.7.0.0/33"));
}

// A UDP server on loopback that answers each datagram with reply(request).
struct Responder {
  // The socket is bound before the constructor starts the thread, so a request sent straight after
  // construction waits in the socket and is not lost.
  std::shared_ptr<net::UDPSocket> sock = *net::UDPSocket::Listen("127.0.0.1:0");
  std::thread t;
  explicit Responder(std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t>,
                                                                     const net::UDPAddr&)>
                         reply) {
    // The thread keeps a pointer to this object, so a Responder must stay where it was built until
    // its destructor has joined the thread.
    t = std::thread([this, reply] {
      uint8_t buf[1500];
      net::UDPAddr from;
      // There is a single read, so one request is served; all replies to it go back to its sender
      // in the order given.
      auto n = sock->ReadFrom(buf, &from);
      if (!n) return;
      for (const auto& r : reply(std::span(buf, *n), from)) (void)sock->WriteTo(r, from);
    });
  }
  ~Responder() {
    // Closing comes first: a thread still waiting in ReadFrom would otherwise keep join from
    // returning.
    sock->Close();
    t.join();
  }
  std::string addr() { return sock->LocalAddr(); }
};

TEST(DiscoverTest, STUNSkipsOtherTransactionsAndReadsTheAnswer) {
  Responder stun([](std::span<const uint8_t> req, const net::UDPAddr&) {
    std::array<uint8_t, 12> tx;
    // The transaction id is bytes 8 to 19 of the request, and an answer has to repeat it.
    std::copy(req.begin() + 8, req.begin() + 20, tx.begin());
    auto other = tx;
    other[3] ^= 1;
    return std::vector<std::vector<uint8_t>>{Header(0x0101, kMapped, other),
                                             Header(0x0101, kXor, tx)};
  });
  auto sock = *net::UDPSocket::Listen("127.0.0.1:0");
  auto r = DiscoverPublicSTUN(stun.addr(), *sock);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "198.51.100.7:40000");
}

// Only the server asked may answer, and nothing it or anybody else sends that is not an answer
// ends the wait: forged answers with the right transaction id from another address or another
// port, and datagrams too short to be STUN, all come before the real one.
TEST(DiscoverTest, STUNTakesTheAnswerOnlyFromTheServerAsked) {
  // One socket differs from the server in its IP and the other shares the IP but has another port,
  // so both halves of the sender's address must be compared. They are declared before the
  // Responder, whose thread uses them, and so outlive it.
  auto otherHost = *net::UDPSocket::Listen("127.0.0.2:0");
  auto otherPort = *net::UDPSocket::Listen("127.0.0.1:0");
  Responder stun([&](std::span<const uint8_t> req, const net::UDPAddr& from) {
    std::array<uint8_t, 12> tx;
    std::copy(req.begin() + 8, req.begin() + 20, tx.begin());
    auto forged = Header(0x0101, kMapped, tx);
    for (auto* s : {otherHost.get(), otherPort.get()}) {
      (void)s->WriteTo(forged, from);
      (void)s->WriteTo(AsBytes("ping"), from);
    }
    // The 4-byte "ping" comes from the right server but is shorter than a STUN header; it must be
    // skipped, not end the wait with an error.
    return std::vector<std::vector<uint8_t>>{{'p', 'i', 'n', 'g'}, Header(0x0101, kXor, tx)};
  });
  auto sock = *net::UDPSocket::Listen("127.0.0.1:0");
  auto r = DiscoverPublicSTUN(stun.addr(), *sock);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "198.51.100.7:40000");
}

TEST(DiscoverTest, EchoCountsOnlyFromTheCoordinatorAndOnlyAsAnAddress) {
  auto sock = *net::UDPSocket::Listen("127.0.0.1:0");
  auto intruder = *net::UDPSocket::Listen("127.0.0.1:0");
  Responder echo([&](std::span<const uint8_t> req, const net::UDPAddr& from) {
    EXPECT_EQ(AsString(req), "ping");
    // Somebody else answers first, then the coordinator.
    (void)intruder->WriteTo(AsBytes("6.6.6.6:666"), from);
    // The echo reports the sender's address as text. With no NAT on loopback that is the socket's
    // own address, which the test expects below.
    std::string text = from.String();
    return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(text.begin(), text.end())};
  });
  auto r = DiscoverPublicUDP(echo.addr(), *sock);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, sock->LocalAddr());

  // This reply has the right sender but is no ip:port, so it must not count as an answer.
  Responder garbage([](std::span<const uint8_t>, const net::UDPAddr&) {
    return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>{'h', 'i'}};
  });
  auto bad = DiscoverPublicUDP(garbage.addr(), *sock);
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared, so the reason after it may change.
  EXPECT_EQ(bad.error().Message().rfind("candidates: read echo: ", 0), 0u);
}

TEST(DiscoverTest, SilentSourcesTimeOutAndTheDeadlineIsCleared) {
  auto sock = *net::UDPSocket::Listen("127.0.0.1:0");
  // Bound but never answering: the request is delivered and nothing comes back, so the wait can
  // end only by its deadline.
  auto silent = *net::UDPSocket::Listen("127.0.0.1:0");
  auto r = DiscoverPublicSTUN(silent->LocalAddr(), *sock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stun: recv: i/o timeout");
  // The socket reads without a deadline afterwards.
  std::thread t(
      [&] { (void)silent->WriteTo(AsBytes("x"), *net::ResolveUDPAddr(sock->LocalAddr())); });
  // An expired deadline left on the socket would make this read fail although a datagram is on its
  // way.
  uint8_t buf[8];
  auto n = sock->Read(buf);
  t.join();
  EXPECT_TRUE(n.ok());
}

}  // namespace
}  // namespace nv::peer
