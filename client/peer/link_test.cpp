// The link protocol: datagrams built independently (python3-cryptography, fixed nonces) are
// read by our links, and two managers on loopback find each other, carry packets and rekey.
#include "client/peer/link.h"

#include "common/testutil_log.h"
#include "client/peer/testutil.h"

namespace nv::peer {
namespace {

using testutil::Eventually;
using testutil::KeyFromPrivate;
using testutil::LoopbackManager;
using testutil::Record;

const char* kPrivA = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char* kPrivB = "65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384";
// A's hello ('P', stamp 1700000000123456789 ns, nonce 00..0b) and A's data datagram carrying
// an ICMP echo from 10.7.0.2 to 10.7.0.1 (nonce aa..aa), both sealed with the A-B pair key.
const char* kHello =
    "5007a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c000102030405060708090a0b27"
    "2e64d35c3648a11ab361b9a92491352a68616de93e37e5";
const char* kData =
    "4407a37cbc142093c8aaaaaaaaaaaaaaaaaaaaaaaa64d7ca63f5be27e2c65657d10712577ae281d6bf59130b2700"
    "dbdcd3a4fe44ead4bc680cb047ee2d3a8354fa";
const char* kPacket = "4500001c00000000400100000a0700020a0700010800f7ff00000000";
constexpr int64_t kStamp = 1700000000123456789;

std::vector<uint8_t> Hex(const char* h) { return *HexDecode(h); }

net::UDPAddr Addr(const std::string& s) { return *net::ResolveUDPAddr(s); }

Time At(int64_t nanos) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos)));
}

// B's side of an A-B pair, with A listed as member 10.7.0.2 and B at 10.7.0.1.
struct BSide {
  rt::FakeClock clock;
  std::shared_ptr<Manager> m;
  std::shared_ptr<link> lk;
  explicit BSide(Time now) : clock(now) {
    m = LoopbackManager(KeyFromPrivate(kPrivB), &clock);
    m->SetAssignedIP("10.7.0.1");
    m->apply({Record("a", "10.7.0.2", KeyFromPrivate(kPrivA))}, "10.7.0.1");
    lk = m->linkByID("a");
  }
};

TEST(LinkTest, HelloTimeWindowIsInclusiveAt600Seconds) {
  struct Case {
    int64_t skewSec;
    bool accepted;
  } cases[] = {{600, true}, {-600, true}, {601, false}, {-601, false}, {0, true}};
  for (const auto& c : cases) {
    BSide b(At(kStamp + c.skewSec * 1'000'000'000));
    ASSERT_TRUE(b.lk);
    b.m->dispatch(Hex(kHello), Addr("127.0.0.1:40001"));
    EXPECT_EQ(b.lk->endpoint(), c.accepted ? "127.0.0.1:40001" : "") << c.skewSec;
  }
}

TEST(LinkTest, ReplayedHelloDoesNotMoveTheEndpoint) {
  BSide b(At(kStamp));
  LogLines logs;
  b.m->dispatch(Hex(kHello), Addr("127.0.0.1:40001"));
  EXPECT_EQ(b.lk->endpoint(), "127.0.0.1:40001");
  // The same hello sent again from elsewhere: its stamp is not newer.
  b.m->dispatch(Hex(kHello), Addr("127.0.0.1:40002"));
  EXPECT_EQ(b.lk->endpoint(), "127.0.0.1:40001");
  EXPECT_GE(logs.Wait("peer: 10.7.0.2 answers at 127.0.0.1:40001"), 0);
}

TEST(LinkTest, IndependentDataDatagramIsDeliveredOnceAndNeverMovesTheEndpoint) {
  BSide b(At(kStamp));
  b.m->dispatch(Hex(kHello), Addr("127.0.0.1:40001"));
  // From an address other than the endpoint: delivered, endpoint unchanged.
  b.m->dispatch(Hex(kData), Addr("127.0.0.1:40009"));
  auto got = b.m->IncomingCh()->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(HexEncode(*got), kPacket);
  EXPECT_EQ(b.lk->endpoint(), "127.0.0.1:40001");
  EXPECT_EQ(b.lk->bytesIn(), 28u);
  // The replay window drops the same nonce.
  b.m->dispatch(Hex(kData), Addr("127.0.0.1:40001"));
  EXPECT_FALSE(b.m->IncomingCh()->TryRecv());
}

TEST(LinkTest, MalformedAndUnknownDatagramsAreDropped) {
  BSide b(At(kStamp));
  auto hello = Hex(kHello);
  auto data = Hex(kData);
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(data.begin(), data.begin() + 9),     // 'D' of 9 bytes
      std::vector<uint8_t>(hello.begin(), hello.begin() + 33),  // 'P' of 33 bytes
      {'X', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
  };
  auto flipped = hello;
  flipped.back() ^= 1;  // fails to open
  bad.push_back(flipped);
  auto otherTag = data;
  otherTag[1] ^= 1;  // no link has this tag
  bad.push_back(otherTag);
  for (const auto& d : bad) b.m->dispatch(d, Addr("127.0.0.1:40001"));
  EXPECT_EQ(b.lk->endpoint(), "");
  EXPECT_FALSE(b.m->IncomingCh()->TryRecv());
}

TEST(LinkTest, OnlyPacketsFromThePeerToUsAreQueued) {
  BSide b(At(kStamp));
  auto pkt = Hex(kPacket);
  EXPECT_TRUE(b.m->fromPeerToUs(pkt, "10.7.0.2"));
  EXPECT_FALSE(b.m->fromPeerToUs(pkt, "10.7.0.3"));  // source is not that member
  auto other = pkt;
  other[19] = 9;  // to somebody else
  EXPECT_FALSE(b.m->fromPeerToUs(other, "10.7.0.2"));
  auto v6 = pkt;
  v6[0] = 0x60;
  EXPECT_FALSE(b.m->fromPeerToUs(v6, "10.7.0.2"));
  EXPECT_FALSE(b.m->fromPeerToUs(std::span(pkt).first(19), "10.7.0.2"));
}

// Two managers on loopback, one clock.
struct Pair : ::testing::Test {
  rt::FakeClock clock;
  std::shared_ptr<Manager> a, b;
  std::shared_ptr<link> ab, ba;

  void SetUp() override { Make({}); }
  void Make(Duration rekeyAfter) {
    PeerKey ka = KeyFromPrivate(kPrivA), kb = KeyFromPrivate(kPrivB);
    a = LoopbackManager(ka, &clock, rekeyAfter);
    b = LoopbackManager(kb, &clock, rekeyAfter);
    a->SetAssignedIP("10.7.0.2");
    b->SetAssignedIP("10.7.0.1");
    a->apply({Record("b", "10.7.0.1", kb)}, "10.7.0.2");
    b->apply({Record("a", "10.7.0.2", ka)}, "10.7.0.1");
    ab = a->linkByID("b");
    ba = b->linkByID("a");
    ab->setCandidates({Addr("127.0.0.1:" + std::to_string(b->localPort()))});
    ba->setCandidates({Addr("127.0.0.1:" + std::to_string(a->localPort()))});
    a->startReceive();
    b->startReceive();
  }
  void Connect() {
    a->tickAll(clock.Now());
    ASSERT_TRUE(Eventually([&] { return ab->Alive() && ba->Alive(); }));
  }
  std::vector<uint8_t> Packet(uint8_t from, uint8_t to) {
    auto p = Hex(kPacket);
    p[15] = from;
    p[19] = to;
    return p;
  }
};

TEST_F(Pair, ProbeFindsThePathAndPacketsFlowBothWays) {
  LogLines logs;
  EXPECT_FALSE(a->Route("10.7.0.1").second);
  EXPECT_EQ(ab->WriteFrame(Packet(2, 1)), errNoPath);
  Connect();
  auto [conn, ok] = a->Route("10.7.0.1");
  ASSERT_TRUE(ok);
  ASSERT_FALSE(conn->WriteFrame(Packet(2, 1)));
  auto got = b->IncomingCh()->RecvDeadline(Clock_t::now() + std::chrono::seconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[15], 2);
  ASSERT_FALSE(ba->WriteFrame(Packet(1, 2)));
  EXPECT_TRUE(a->IncomingCh()->RecvDeadline(Clock_t::now() + std::chrono::seconds(10)));
  a->tickAll(clock.Now());
  EXPECT_GE(logs.Wait("peer: direct path to 10.7.0.1 via 127.0.0.1:"), 0);
  auto stats = a->StatsSnapshot();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Via, "direct");
  EXPECT_EQ(stats[0].Endpoint, "127.0.0.1:" + std::to_string(b->localPort()));
  EXPECT_EQ(stats[0].BytesOut, 28u);
  EXPECT_EQ(stats[0].BytesIn, 28u);
}

TEST_F(Pair, SilenceForSixtySecondsLosesThePathAndProbingFindsItAgain) {
  LogLines logs;
  Connect();
  a->tickAll(clock.Now());
  ASSERT_GE(logs.Wait("peer: direct path to 10.7.0.1 via 127.0.0.1:"), 0);
  clock.Advance(aliveWindow);
  EXPECT_FALSE(ab->Alive());
  EXPECT_EQ(ab->WriteFrame(Packet(2, 1)), errNoPath);
  a->tickAll(clock.Now());
  EXPECT_GE(logs.Wait("peer: direct path to 10.7.0.1 lost — via the server until it is back"), 0);
  // The lost tick also sent a new probe pass (no probe had been sent yet from this side).
  ASSERT_TRUE(Eventually([&] { return ab->Alive(); }));
  EXPECT_EQ(a->StatsSnapshot()[0].Via, "direct");
}

TEST_F(Pair, RekeyMovesBothSidesToTheSameNewKeyAndTrafficContinues) {
  TearDown();
  Make(std::chrono::seconds(5));
  Connect();
  Key32 before = ab->curKeyForTest();
  link* initiator = ab->initiator ? ab.get() : ba.get();
  Manager* im = ab->initiator ? a.get() : b.get();
  clock.Advance(std::chrono::seconds(6));
  // Keep the path alive across the jump, then let the initiator's tick start the rekey.
  ASSERT_FALSE(ab->send({}));
  ASSERT_FALSE(ba->send({}));
  ASSERT_TRUE(Eventually([&] { return ab->Alive() && ba->Alive(); }));
  im->tickAll(clock.Now());
  ASSERT_TRUE(Eventually(
      [&] { return ab->curKeyForTest() != before && ab->curKeyForTest() == ba->curKeyForTest(); }));
  (void)initiator;
  ASSERT_FALSE(ab->WriteFrame(Packet(2, 1)));
  EXPECT_TRUE(b->IncomingCh()->RecvDeadline(Clock_t::now() + std::chrono::seconds(10)));
  ASSERT_FALSE(ba->WriteFrame(Packet(1, 2)));
  EXPECT_TRUE(a->IncomingCh()->RecvDeadline(Clock_t::now() + std::chrono::seconds(10)));
}

TEST_F(Pair, DataFromAStrayAddressIsAnsweredWithAProbeNotFollowed) {
  Connect();
  // Somebody else sends B a datagram A sealed earlier (here: a fresh one, as a replay would be
  // once its nonce has left the window).
  auto stray = net::UDPSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(stray.ok());
  std::string endpointBefore = ba->endpoint();
  // A seals for B; we take the datagram off the wire by pointing A at the stray socket.
  ab->setCandidates({});
  {
    auto c = crypto::Cipher::NewChaCha20(
        *KeyFromPrivate(kPrivA).DeriveKey(KeyFromPrivate(kPrivB).PublicHex()));
    auto sealed = (*c)->Encrypt(Packet(2, 1));
    auto d = encodeData(tagOf(a->myPub()), *sealed);
    ASSERT_FALSE((*stray)->WriteTo(d, Addr("127.0.0.1:" + std::to_string(b->localPort()))));
  }
  EXPECT_TRUE(b->IncomingCh()->RecvDeadline(Clock_t::now() + std::chrono::seconds(10)));
  EXPECT_EQ(ba->endpoint(), endpointBefore);
  // B asks the new address to prove itself with a fresh hello.
  (*stray)->SetReadDeadline(Clock_t::now() + std::chrono::seconds(10));
  uint8_t buf[128];
  auto n = (*stray)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kHelloLen);
  EXPECT_EQ(buf[0], kHelloProbe);
}

// What a kill switch must let through follows the link: nothing of the member's candidates
// while it probes (a coordinator may list any host), the endpoint the member proved with a
// sealed hello, address and port, while the path is alive, and nothing again once it is lost.
TEST_F(Pair, DirectEndpointsAreOnlyTheProvenOnes) {
  const std::string bEP = "127.0.0.1:" + std::to_string(b->localPort());
  ab->setCandidates({Addr("127.0.0.3:9"), Addr(bEP)});
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  a->OnDirect([&](const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(v);
  });
  auto reports = [&] {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  };
  using Reports = std::vector<std::vector<std::string>>;
  const std::vector<std::string> direct = {bEP}, none;
  a->tickAll(clock.Now());  // probes go out to both candidates: neither is reported
  ASSERT_TRUE(Eventually([&] { return ab->Alive(); }));
  ASSERT_TRUE(Eventually([&] { return !reports().empty(); }));
  EXPECT_EQ(reports(), Reports{direct});
  a->tickAll(clock.Now());  // the path goes up in the tick: no change
  clock.Advance(aliveWindow);
  a->tickAll(clock.Now());
  ASSERT_TRUE(Eventually([&] { return reports().size() >= 3; }));
  EXPECT_EQ(reports(), (Reports{direct, none, direct}));

  a->apply({}, "10.7.0.2");  // the member left: its rules are withdrawn
  EXPECT_EQ(reports().back(), none);
  a->OnDirect(nullptr);
  ab->setCandidates({Addr("127.0.0.4:9")});
  a->tickAll(clock.Now());
  EXPECT_EQ(reports().size(), 4u);
}

}  // namespace
}  // namespace nv::peer
