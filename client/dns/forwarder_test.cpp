// The forwarder against in-process upstreams on loopback: each upstream answers with the query
// plus a tag byte, so a test sees which upstream answered and how many connections it took.
#include "client/dns/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/net/socket.h"

namespace nv::dns {
namespace {

// Builds a one-question query: a 12-byte header, then the name as length-prefixed labels, a zero
// byte, the type and class 1. "one.example" is encoded as 3 "one" 7 "example" 0. Labels are not
// checked for length, so callers pass short ones without a trailing dot.
Message Query(const std::string& name, uint16_t type = 1, uint16_t id = 0x4242) {
  // After the id, the byte 1 sets the recursion-desired flag, and the later 1 is the question
  // count.
  Message m = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string l = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    m.push_back(uint8_t(l.size()));
    m.insert(m.end(), l.begin(), l.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
  return m;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Takes the digits after the last colon, and std::stoi throws if there are none.
int PortOf(const std::string& hostport) {
  return std::stoi(hostport.substr(hostport.rfind(':') + 1));
}

// A DNS server on 127.0.0.1 (UDP and TCP on one port) that echoes each query with tag appended.
class Upstream {
 public:
  explicit Upstream(uint8_t tag, bool silent = false) : tag_(tag), silent_(silent) {
    // A free UDP port whose TCP twin is free too (other programs may hold the TCP one).
    for (int attempt = 0; !tcp_ && attempt < 50; ++attempt) {
      // Drops the socket of the previous attempt, whose port number was already taken for TCP.
      if (udp_ >= 0) ::close(udp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(0);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The port was bound as 0, so the real number has to be read back before TCP can listen on
      // the same one.
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      auto l = net::TcpListener::Listen("127.0.0.1:" + std::to_string(port_));
      if (l.ok()) tcp_ = std::move(l).value();
    }
    if (!tcp_) throw std::runtime_error("no free UDP+TCP port pair on loopback");
    (void)!::pipe(wake_);
    udpT_ = std::thread([this] { ServeUDP(); });
    tcpT_ = std::thread([this] { ServeTCP(); });
  }
  ~Upstream() {
    (void)!::write(wake_[1], "x", 1);
    // Closing the listener makes Accept fail and ends ServeTCP, as the wake byte ends ServeUDP.
    tcp_->Close();
    udpT_.join();
    // This join must come before the loop over conns_, because ServeTCP appends to that vector
    // until it returns. The descriptors are closed last, once no thread polls them.
    tcpT_.join();
    for (auto& t : conns_) t.join();
    ::close(udp_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int tcpAccepts() const { return accepts_; }
  int udpQueries() const { return udpQueries_; }

 private:
  void ServeUDP() {
    for (;;) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      udpQueries_++;
      if (silent_) continue;
      buf[n] = tag_;
      ::sendto(udp_, buf, n + 1, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void ServeTCP() {
    for (;;) {
      auto c = tcp_->Accept();
      if (!c.ok()) return;
      // Counted before the connection's thread starts, so a test that has received an answer
      // already sees its connection in tcpAccepts.
      accepts_++;
      // The connection is captured by value so that the thread keeps it after this loop moves on.
      // Each connection serves one query, so a forwarder that reused it would get no second
      // answer.
      conns_.emplace_back([this, c = *c] {
        uint8_t len[2];
        if (net::ReadFull(*c, len).err) return;
        Message q(size_t(len[0]) << 8 | len[1]);
        if (net::ReadFull(*c, q).err) return;
        // The tag goes on before the frame is built, so the length prefix counts it.
        q.push_back(tag_);
        Message f = {uint8_t(q.size() >> 8), uint8_t(q.size())};
        f.insert(f.end(), q.begin(), q.end());
        net::WriteAll(*c, f);
        uint8_t more;
        (void)c->Read({&more, 1});  // until the forwarder closes its side
        c->Close();
      });
    }
  }
  uint8_t tag_;
  bool silent_;
  int udp_ = -1, port_ = 0, wake_[2];
  std::unique_ptr<net::TcpListener> tcp_;
  std::thread udpT_, tcpT_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepts_{0}, udpQueries_{0};
};

// One UDP exchange; empty when nothing came back within the wait.
Message AskUDP(const std::string& server, const Message& q, int waitMs = 10000) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Only the port of `server` is used; the datagram goes to 127.0.0.1.
  sockaddr_in to = Loopback(PortOf(server));
  ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{s, POLLIN, 0};
  Message a;
  // The default wait of 10 s is longer than the forwarder's 5 s upstream timeout, so an empty
  // result is not just the test giving up first.
  if (::poll(&p, 1, waitMs) == 1) {
    uint8_t buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) a.assign(buf, buf + n);
  }
  ::close(s);
  return a;
}

// A closed or failed connection gives an empty message, which then differs from the expected
// answer in the comparison.
Message ReadFramed(net::StreamConn& c) {
  uint8_t len[2];
  if (net::ReadFull(c, len).err) return {};
  Message m(size_t(len[0]) << 8 | len[1]);
  if (net::ReadFull(c, m).err) return {};
  return m;
}

void WriteFramed(net::StreamConn& c, const Message& q) {
  Message f = {uint8_t(q.size() >> 8), uint8_t(q.size())};
  f.insert(f.end(), q.begin(), q.end());
  net::WriteAll(c, f);
}

// Takes the query by value, so the caller's copy stays untagged and can be sent again.
Message Tagged(Message q, uint8_t tag) {
  q.push_back(tag);
  return q;
}

TEST(Forwarder, UDPQueriesGoToTheCurrentUpstream) {
  Upstream a(0xA1), b(0xB2);
  Forwarder f("127.0.0.1:0", a.Addr());
  ASSERT_FALSE(f.Start());
  Message q = Query("example.com");
  EXPECT_EQ(AskUDP(f.UDPAddr(), q), Tagged(q, 0xA1));
  // Swapped while the forwarder is serving; the same query now has to come back with the other
  // tag, without a restart.
  f.SetUpstream(b.Addr());
  EXPECT_EQ(f.Upstream(), b.Addr());
  EXPECT_EQ(AskUDP(f.UDPAddr(), q), Tagged(q, 0xB2));
}

TEST(Forwarder, TCPConnectionCarriesQueriesEachOnAFreshUpstreamConnection) {
  Upstream a(0xA1);
  Forwarder f("127.0.0.1:0", a.Addr());
  ASSERT_FALSE(f.Start());
  auto c = net::DialTCPTimeout(f.TCPAddr(), std::chrono::seconds(3));
  ASSERT_TRUE(c.ok());
  // The second query has another name, type 28 (AAAA) and id 7, so an answer returned for the
  // wrong query would not match.
  Message q1 = Query("one.example"), q2 = Query("two.example", 28, 7);
  WriteFramed(**c, q1);
  EXPECT_EQ(ReadFramed(**c), Tagged(q1, 0xA1));
  WriteFramed(**c, q2);
  EXPECT_EQ(ReadFramed(**c), Tagged(q2, 0xA1));
  // Two queries on one client connection cost two upstream connections.
  EXPECT_EQ(a.tcpAccepts(), 2);
  (*c)->Close();
}

TEST(Forwarder, LocalAnswersAndWhatStillGoesUpstream) {
  Upstream a(0xA1);
  Forwarder f("127.0.0.1:0", a.Addr());
  // Mixed case and a trailing dot here, against the plain "laptop.nv" asked below, show that names
  // are normalised before the lookup.
  f.SetOverlay({{"Laptop.NV.", "100.64.0.7"}});
  f.SetOverride("fixed.example", "192.0.2.1");
  f.SetBlocklist(std::make_shared<Blocklist>(Blocklist{{"tracker.example"}}));
  // The client is blocked from the start, so the overlay and fixed names below also show that
  // blocking affects just the names on the list.
  f.BlockFor("127.0.0.1", true);
  ASSERT_FALSE(f.Start());

  Message overlay = AskUDP(f.UDPAddr(), Query("laptop.nv"));
  ASSERT_GE(overlay.size(), 16u);
  // The last ten bytes of the answer record are the TTL (0, 0, 0, 60), the data length (0, 4) and
  // the address 100.64.0.7.
  EXPECT_EQ(Message(overlay.end() - 10, overlay.end()),
            (Message{0, 0, 0, 60, 0, 4, 100, 64, 0, 7}));
  Message fixed = AskUDP(f.UDPAddr(), Query("FIXED.example"));
  EXPECT_EQ(Message(fixed.end() - 4, fixed.end()), (Message{192, 0, 2, 1}));
  Message blocked = AskUDP(f.UDPAddr(), Query("x.tracker.example"));
  ASSERT_GE(blocked.size(), 4u);
  // The low four bits of the fourth header byte are the response code, and 3 is the name error
  // (NXDOMAIN). The list holds "tracker.example", so a subdomain is blocked as well.
  EXPECT_EQ(blocked[3] & 0x0f, 3);

  // AAAA for an overlay name, and a question with a compression pointer, are forwarded.
  Message aaaa = Query("laptop.nv", 28);
  EXPECT_EQ(AskUDP(f.UDPAddr(), aaaa), Tagged(aaaa, 0xA1));
  Message ptr = Query("x");
  // Index 12 is the first byte after the header, the length of the first label. Its two top bits
  // set, as in 0xC0, mark a compression pointer.
  ptr[12] = 0xC0;
  EXPECT_EQ(AskUDP(f.UDPAddr(), ptr), Tagged(ptr, 0xA1));

  // Over TCP the same local answer.
  auto c = net::DialTCPTimeout(f.TCPAddr(), std::chrono::seconds(3));
  ASSERT_TRUE(c.ok());
  WriteFramed(**c, Query("laptop.nv"));
  // Id and question equal those sent over UDP, so the two answers must agree byte for byte.
  EXPECT_EQ(ReadFramed(**c), overlay);
  // Zero connections shows that the TCP answer was made locally.
  EXPECT_EQ(a.tcpAccepts(), 0);
  (*c)->Close();

  // Blocking applies only to the clients listed.
  f.BlockFor("127.0.0.1", false);
  Message q = Query("x.tracker.example");
  EXPECT_EQ(AskUDP(f.UDPAddr(), q), Tagged(q, 0xA1));
}

TEST(Forwarder, StartFailuresNameTheProtocolAndLeaveNothingBound) {
  Upstream a(0xA1);
  // The upstream's own port is taken for UDP.
  Forwarder busy(a.Addr(), a.Addr());
  Error e = busy.Start();
  ASSERT_TRUE(e);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(e.Message().rfind("dns udp listen " + a.Addr() + ": ", 0), 0u) << e.Message();

  // UDP free but TCP taken: the UDP socket is closed again. (Another program on this machine
  // may hold the UDP port of the listener's number: then take another.)
  std::unique_ptr<net::TcpListener> l;
  std::string addr;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto listened = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listened.ok());
    l = std::move(listened).value();
    addr = "127.0.0.1:" + std::to_string(l->Port());
    Forwarder half(addr, a.Addr());
    e = half.Start();
    // A UDP error means another program holds that port, so a new listener is tried. An unexpected
    // success also ends the loop and is caught by the ASSERT_TRUE below.
    if (!e || e.Message().rfind("dns udp listen ", 0) != 0) break;
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("dns tcp listen " + addr + ": ", 0), 0u) << e.Message();
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(l->Port());
  // Binding the same UDP port succeeds only if Start released it after the TCP failure; l still
  // holds the TCP side.
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(s);
}

// None of these forwarders is started, so nothing is bound and port 53 needs no privileges.
TEST(Forwarder, UpstreamTexts) {
  EXPECT_EQ(Forwarder("127.0.0.1:53", "").Upstream(), kDefaultUpstream);
  EXPECT_EQ(Forwarder("127.0.0.1:53", "10.8.0.1").Upstream(), "10.8.0.1:53");
  EXPECT_EQ(Forwarder("127.0.0.1:53", "10.8.0.1:5353").Upstream(), "10.8.0.1:5353");
  EXPECT_EQ(withDNSPort("fd00::53"), "[fd00::53]:53");
}

}  // namespace
}  // namespace nv::dns
