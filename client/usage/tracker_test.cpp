/*
 * Feeds hand-built packets to a Tracker on a fake clock and checks what its snapshots, name
 * callback and JSON show. The groups cover naming by DNS and by TLS hello, the pairing of queries
 * with answers, web verdicts at their thresholds, eviction at the limits, and repeated packets
 * that may take the fast path. Others pin the exact JSON, the exclusion of group addresses and the
 * parser's handling of cut or malformed headers. The DNS name decoder and parsePacket are also
 * called directly, without a Tracker.
 */
#include "client/usage/tracker.h"

#include <gtest/gtest.h>

#include "client/usage/dns.h"
#include "client/usage/testpkt.h"

namespace nv::usage {
namespace {

using namespace testpkt;

// A Tracker whose time moves just when a test changes now, and whose process list is empty, so no
// real process lookup runs. The clock lambda holds this, so the object must stay where it was
// built; the Tracker's mutex member already rules out copies and moves.
struct Clocked {
  int64_t now = 1700000000000;
  Tracker t{Tracker::Options{[this] { return now; }, [](const std::vector<Flow>&) {
                               return std::vector<Proc>{};
                             }}};
};

const std::string kHost = "10.7.0.2", kResolver = "10.7.0.1";

TEST(TrackerDNS, CNAMEChainNamesSitesByFinalOwner) {
  Clocked c;
  std::vector<NameEvent> events;
  c.t.OnName([&](const std::string& n, const std::vector<std::string>& ips) {
    events.push_back({n, ips});
  });
  c.t.SetDNSServers({kResolver});
  // Asked in mixed case and answered in lower case: the event expected below shows that the two
  // are matched regardless of case.
  Bytes q = dnsMsg(7, false, "www.Shop.test", {});
  // The question is an alias, and both addresses belong to the alias target. The event must carry
  // the name asked for, while site accounting uses the owner of the address record.
  Bytes a = dnsMsg(7, true, "www.shop.test",
                   {cname("www.shop.test", "edge.cdn.test"), aRecord("edge.cdn.test", "192.0.2.1"),
                    aRecord("edge.cdn.test", "192.0.2.2")});
  c.t.observe(udp(kHost, 5353, kResolver, 53, q), true);
  // The callback runs inside observe, on this thread, so events can be checked straight after this
  // call without waiting.
  c.t.observe(udp(kResolver, 53, kHost, 5353, a), false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "www.shop.test");
  EXPECT_EQ(events[0].IPs, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // DNS itself charges no site; traffic to the answer's address is charged to the final owner.
  EXPECT_TRUE(c.t.TakeSnapshot().Sites.empty());
  c.t.observe(tcp(kHost, 40000, "192.0.2.2", 80, 1, kSYN), true);
  auto s = c.t.TakeSnapshot();
  ASSERT_EQ(s.Sites.size(), 1u);
  EXPECT_EQ(s.Sites[0].Host, "edge.cdn.test");
  EXPECT_EQ(s.Flows.size(), 2u);  // query and answer are one flow
}

// Name events may route addresses outside the tunnel, so only the tunnel resolver's answer to a
// query this host sent raises one. Anything else still names sites.
TEST(TrackerDNS, NameEventsOnlyForAnswersToOurQueries) {
  Bytes q = dnsMsg(9, false, "direct.test", {});
  Bytes a = dnsMsg(9, true, "direct.test", {aRecord("direct.test", "198.51.100.5")});
  // The query goes out with id 9, so this answer with id 10 builds a different lookup key.
  Bytes other = dnsMsg(10, true, "direct.test", {aRecord("direct.test", "198.51.100.5")});
  // The id and ports match the query but the question does not, so the key is found and the name
  // comparison has to reject it.
  Bytes wrongName = dnsMsg(9, true, "other.test", {aRecord("other.test", "198.51.100.5")});
  struct Step {
    Bytes pkt;
    bool outbound;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    size_t events;
    // The site the address should end up under. Just the "other question" case overrides it,
    // because its answer names the address other.test.
    std::string site = "direct.test";
  };
  // Each case but the first and last breaks one condition for an event. An answer without a query
  // finds no key; a packet sent outbound is not taken as an answer; a server outside the list has
  // neither its query noted nor its answer accepted; a changed id or port alters the key. The last
  // case sends the same answer twice and expects one event, since the first use erases the query.
  std::vector<Case> cases = {
      {"answer to our query", {{udp(kHost, 4000, kResolver, 53, q), true},
                               {udp(kResolver, 53, kHost, 4000, a), false}}, 1},
      {"answer without a query", {{udp(kResolver, 53, kHost, 4000, a), false}}, 0},
      {"forged answer sent outbound", {{udp(kHost, 53, kResolver, 4000, a), true},
                                       {udp(kHost, 4000, "203.0.113.1", 53, a), true}}, 0},
      {"answer from another server", {{udp(kHost, 4000, "203.0.113.1", 53, q), true},
                                      {udp("203.0.113.1", 53, kHost, 4000, a), false}}, 0},
      {"other id", {{udp(kHost, 4000, kResolver, 53, q), true},
                    {udp(kResolver, 53, kHost, 4000, other), false}}, 0},
      {"other port", {{udp(kHost, 4000, kResolver, 53, q), true},
                      {udp(kResolver, 53, kHost, 4001, a), false}}, 0},
      {"other question", {{udp(kHost, 4000, kResolver, 53, q), true},
                          {udp(kResolver, 53, kHost, 4000, wrongName), false}}, 0, "other.test"},
      {"answer used once", {{udp(kHost, 4000, kResolver, 53, q), true},
                            {udp(kResolver, 53, kHost, 4000, a), false},
                            {udp(kResolver, 53, kHost, 4000, a), false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Tracker for each case, so no remembered query or address name carries over to the
    // next.
    Clocked k;
    size_t events = 0;
    k.t.OnName([&](const std::string&, const std::vector<std::string>&) { ++events; });
    k.t.SetDNSServers({kResolver});
    for (const auto& s : c.steps) k.t.observe(s.pkt, s.outbound);
    EXPECT_EQ(events, c.events);
    // Every answer names the address for accounting, whoever sent it.
    k.t.observe(tcp(kHost, 40000, "198.51.100.5", 443, 1, kSYN), true);
    // at(0) throws on an empty list, which the test framework reports as a failure instead of
    // reading past the end.
    EXPECT_EQ(k.t.TakeSnapshot().Sites.at(0).Host, c.site);
  }
  // A client hello names its site but raises no event either.
  Clocked k;
  size_t events = 0;
  k.t.OnName([&](const std::string&, const std::vector<std::string>&) { ++events; });
  k.t.SetDNSServers({kResolver});
  Bytes rec = {22, 3, 1, 0, 0};
  Bytes hs = {1, 0, 0, 0, 3, 3};
  // 38 bytes are the 4-byte handshake header, the 2-byte version and a 32-byte random left at
  // zero.
  hs.resize(38, 0);
  // An empty session id, one cipher suite and one compression method, then the server name
  // extension. Its lengths nest: a name of 11 bytes, a list of 3 + 11 = 14, an extension body of 2
  // + 14 = 16, and all extensions 4 + 16 = 20. Changing the host name below means changing all
  // four.
  hs.insert(hs.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, 20, 0, 0, 0, 16, 0, 14, 0, 0, 11});
  for (char ch : std::string("direct.test")) hs.push_back(uint8_t(ch));
  // 38 + 18 + 11 = 67 bytes, so the low byte of the record length is enough and the high byte
  // stays zero.
  rec[4] = uint8_t(hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  // No SYN comes first: a hello may be picked up in the middle of a connection, because its first
  // segment sets the expected sequence number.
  k.t.observe(tcp(kHost, 40001, "198.51.100.6", 443, 5, kACK, rec), true);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(k.t.TakeSnapshot().Sites.at(0).Host, "direct.test");
}

TEST(TrackerDNS, NameDecodingErrors) {
  struct Case {
    Bytes msg;
    size_t off;
    std::string want;  // name, or the error text
  };
  // Upper-case letters in the message must come out in lower case.
  Bytes ok = {3, 'W', 'w', 'W', 2, 'i', 'o', 0};
  // A pointer to offset 0, where it stands itself, so a decoder that followed it without a limit
  // would not end.
  Bytes loop = {0xc0, 0};
  // Covers success, the root name as an empty string, and one input for each error. A length byte
  // of 64 has its top bits set to 01, which is neither a plain label nor a pointer; the pointer to
  // 9 leads outside its two-byte message.
  std::vector<Case> cases = {
      {ok, 0, "www.io"},
      {{0}, 0, ""},
      {{}, 0, "truncated name"},
      {{64, 'a'}, 0, "bad label"},
      {{5, 'a', 'b'}, 0, "truncated label"},
      {{0xc0}, 0, "truncated pointer"},
      {{0xc0, 9}, 0, "bad pointer"},
      {loop, 0, "pointer loop"},
  };
  for (const auto& c : cases) {
    auto r = decodeDNSName(c.msg, c.off);
    EXPECT_EQ(r.ok() ? r->first : r.error().Message(), c.want);
  }
  Bytes ptr = {3, 'a', 'b', 'c', 0, 0xc0, 0};
  auto r = decodeDNSName(ptr, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "abc");
  // Reading resumes after the two pointer bytes, 5 + 2 = 7, and not after the name the pointer led
  // to.
  EXPECT_EQ(r->second, 7u);
}

TEST(TrackerDNS, QueryAndEmptyPayload) {
  Clocked c;
  size_t events = 0;
  c.t.OnName([&](const std::string&, const std::vector<std::string>&) { ++events; });
  // No resolver list is set here, and a query holds no answer, so this adds a flow but neither an
  // event nor a site.
  c.t.observe(udp(kHost, 4000, kResolver, 53, dnsMsg(1, false, "a.test", {})), true);
  EXPECT_EQ(events, 0u);
  EXPECT_TRUE(c.t.TakeSnapshot().Sites.empty());
  // An empty port-53 datagram is ordinary traffic and charges its site.
  c.t.observe(udp(kHost, 4000, kResolver, 53, {}), true);
  auto s = c.t.TakeSnapshot();
  ASSERT_EQ(s.Sites.size(), 1u);
  EXPECT_EQ(s.Sites[0].Host, kResolver);
  // 20 bytes of IPv4 header and 8 of UDP: headers are charged as well as payload.
  EXPECT_EQ(s.Sites[0].BytesOut, 28u);
}

TEST(TrackerWeb, Verdicts) {
  const std::string site = "192.0.2.80";
  // Three of these reach 4500 bytes and pass the 4096 mark, while two make 3000, which lies
  // between the reset limit of 2048 and that mark.
  Bytes data(1500, 'x');
  struct Case {
    std::string name;
    std::function<void(Clocked&)> run;
    uint64_t fails, oks;
  };
  // The first case is reset after 1000 bytes, a failure. In the second the third segment brings
  // 4500 bytes, so the success stands before the reset arrives. In the third the reset carries
  // data itself, and 1500 + 1500 = 3000 is too much for a failure and too little for a success. In
  // the last, port 8443 is not a web port, and the flow on local port 2 has shown no SYN.
  std::vector<Case> cases = {
      {"reset before 2048 bytes",
       [&](Clocked& c) {
         c.t.observe(tcp(kHost, 1, site, 443, 1, kSYN), true);
         c.t.observe(tcp(site, 443, kHost, 1, 9, kSYN | kACK), false);
         c.t.observe(tcp(site, 443, kHost, 1, 10, kACK, Bytes(1000)), false);
         c.t.observe(tcp(site, 443, kHost, 1, 10, kRST), false);
       },
       1, 0},
      {"4096 bytes worked, a later reset changes nothing",
       [&](Clocked& c) {
         c.t.observe(tcp(kHost, 1, site, 80, 1, kSYN), true);
         c.t.observe(tcp(site, 80, kHost, 1, 9, kSYN | kACK), false);
         for (int i = 0; i < 3; ++i) c.t.observe(tcp(site, 80, kHost, 1, 10, kACK, data), false);
         c.t.observe(tcp(site, 80, kHost, 1, 10, kRST), false);
       },
       0, 1},
      {"reset with 3000 bytes has no verdict",
       [&](Clocked& c) {
         c.t.observe(tcp(kHost, 1, site, 443, 1, kSYN), true);
         c.t.observe(tcp(site, 443, kHost, 1, 10, kACK, data), false);
         c.t.observe(tcp(site, 443, kHost, 1, 10, kACK | kRST, data), false);
       },
       0, 0},
      {"unanswered SYN fails after 5 s",
       [&](Clocked& c) {
         c.t.observe(tcp(kHost, 1, site, 443, 1, kSYN), true);
         c.now += 5000;
         // The snapshot itself runs the sweep, so this shows that exactly 5000 ms is not yet a
         // failure; the extra millisecond added next tips it. A failed ASSERT leaves just the
         // lambda, and the checks after run still execute.
         ASSERT_EQ(c.t.TakeSnapshot().Sites[0].Fails, 0u);
         c.now += 1;
       },
       1, 0},
      {"other ports and flows seen mid-way are not judged",
       [&](Clocked& c) {
         c.t.observe(tcp(kHost, 1, site, 8443, 1, kSYN), true);
         c.t.observe(tcp(site, 8443, kHost, 1, 1, kRST), false);
         c.t.observe(tcp(site, 443, kHost, 2, 1, kRST), false);
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked k;
    c.run(k);
    auto s = k.t.TakeSnapshot();
    // The steps within each case share one remote address, so a second site would mean that a
    // packet was charged to the wrong side.
    ASSERT_EQ(s.Sites.size(), 1u);
    EXPECT_EQ(s.Sites[0].Fails, c.fails);
    EXPECT_EQ(s.Sites[0].Oks, c.oks);
  }
}

TEST(TrackerBounds, SitesAndFlowsEvictTheLeastRecentlySeen) {
  Clocked c;
  auto addr = [](int i) { return fmt::format("10.{}.{}.1", i / 256, i % 256); };
  // Fills the site table to its limit of 400 exactly. The clock moves before each packet so that
  // no two entries tie, since a tie would leave the victim to the map's order.
  for (int i = 0; i < 400; ++i) {
    c.now++;
    c.t.observe(udp(kHost, 1000, addr(i), 9, {1}), true);
  }
  c.now++;
  c.t.observe(udp(kHost, 1000, addr(0), 9, {1}), true);  // refreshes the oldest
  c.now++;
  // The 401st address evicts one site. Address 0 was just refreshed, so address 1 is now the
  // oldest.
  c.t.observe(udp(kHost, 1000, addr(400), 9, {1}), true);
  auto s = c.t.TakeSnapshot();
  EXPECT_EQ(s.Sites.size(), 400u);
  // After the loop the flows of addresses 144 to 399 remain. The flow of address 0 had gone, so
  // its refresh creates it anew and evicts 144, and address 400 then evicts 145.
  EXPECT_EQ(s.Flows.size(), 256u);
  auto hasSite = [&](const std::string& h) {
    return std::any_of(s.Sites.begin(), s.Sites.end(), [&](auto& x) { return x.Host == h; });
  };
  EXPECT_TRUE(hasSite(addr(0)));
  EXPECT_FALSE(hasSite(addr(1)));
  EXPECT_TRUE(hasSite(addr(400)));
  auto hasFlow = [&](const std::string& ip) {
    return std::any_of(s.Flows.begin(), s.Flows.end(), [&](auto& f) { return f.RemoteIP == ip; });
  };
  EXPECT_TRUE(hasFlow(addr(400)));
  EXPECT_TRUE(hasFlow(addr(0)));
  EXPECT_FALSE(hasFlow(addr(145)));  // the 146th flow was the least recent when 401 came
  EXPECT_TRUE(hasFlow(addr(146)));
}

// A transfer repeats one flow packet after packet; whatever happens between two of its packets
// (the remote address named, its flow or site evicted) must still decide where the next counts.
TEST(TrackerRepeats, LaterPacketsFollowRenamesAndEvictions) {
  const std::string remote = "198.51.100.7";
  const Bytes data(1000, 'x');
  // Port 5201 is not a web port and the payload does not look like a TLS record, so repeats of
  // this packet qualify for the fast path.
  const Bytes out = tcp(kHost, 40000, remote, 5201, 1, kACK, data);
  const Bytes in = tcp(remote, 5201, kHost, 40000, 1, kACK);
  // Returns a pointer into the snapshot passed in, so a result that is to be dereferenced needs a
  // named snapshot that outlives it.
  auto flowOf = [](const Snapshot& s, const std::string& ip) -> const Flow* {
    for (const auto& f : s.Flows) {
      if (f.RemoteIP == ip) return &f;
    }
    return nullptr;
  };
  auto siteOf = [](const Snapshot& s, const std::string& host) -> const Site* {
    for (const auto& x : s.Sites) {
      if (x.Host == host) return &x;
    }
    return nullptr;
  };
  {
    SCOPED_TRACE("both ways, many times");
    Clocked c;
    // The first round creates the entries by the full path; the later ones can be counted through
    // the remembered slots, one for each direction. Totals of 5 × 1040 bytes out and 5 × 40 in
    // show that nothing is lost or counted twice between the two paths.
    for (int i = 0; i < 5; ++i) {
      c.now++;
      c.t.observe(out, true);
      c.t.observe(in, false);
    }
    auto s = c.t.TakeSnapshot();
    ASSERT_EQ(s.Sites.size(), 1u);
    EXPECT_EQ(s.Sites[0].BytesOut, 5 * out.size());
    EXPECT_EQ(s.Sites[0].BytesIn, 5 * in.size());
    EXPECT_EQ(s.Sites[0].LastSeen, c.now);
    ASSERT_EQ(s.Flows.size(), 1u);
    EXPECT_EQ(s.Flows[0].BytesOut, 5 * out.size());
    EXPECT_EQ(s.Flows[0].BytesIn, 5 * in.size());
    EXPECT_EQ(s.Flows[0].LastSeen, c.now);
  }
  {
    SCOPED_TRACE("pings: a protocol without ports");
    Clocked c;
    // Protocol 1 is ICMP. Its first transport bytes differ between request and reply, and reading
    // them as ports would split the exchange into two flows, so both ports must stay 0.
    const Bytes echo = ipv4(1, kHost, remote, Bytes(64, 8));
    const Bytes reply = ipv4(1, remote, kHost, Bytes(64, 0));
    for (int i = 0; i < 3; ++i) {
      c.t.observe(echo, true);
      // Skipping the first reply makes the counts differ, three out and two in, so swapped
      // directions would show.
      if (i > 0) c.t.observe(reply, false);
    }
    auto s = c.t.TakeSnapshot();
    ASSERT_EQ(s.Flows.size(), 1u);
    EXPECT_EQ(s.Flows[0].Proto, 1);
    EXPECT_EQ(s.Flows[0].RemotePort, 0);
    EXPECT_EQ(s.Flows[0].BytesOut, 3 * echo.size());
    EXPECT_EQ(s.Flows[0].BytesIn, 2 * reply.size());
    ASSERT_EQ(s.Sites.size(), 1u);
    EXPECT_EQ(s.Sites[0].BytesOut, 3 * echo.size());
  }
  {
    SCOPED_TRACE("address named by a DNS answer mid-way");
    Clocked c;
    c.t.observe(out, true);
    c.t.observe(out, true);
    Bytes a = dnsMsg(3, true, "bulk.test", {aRecord("bulk.test", remote)});
    // Naming the address raises the generation, so the next packet looks up its site again instead
    // of using the remembered one.
    c.t.observe(udp(kResolver, 53, kHost, 4000, a), false);
    c.t.observe(out, true);
    auto s = c.t.TakeSnapshot();
    const Site* named = siteOf(s, "bulk.test");
    const Site* bare = siteOf(s, remote);
    ASSERT_NE(named, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(named->BytesOut, out.size());
    // The two packets counted before the answer stay under the bare address: a DNS answer changes
    // where later packets go but does not merge earlier totals, as a client hello does.
    EXPECT_EQ(bare->BytesOut, 2 * out.size());
  }
  {
    SCOPED_TRACE("flow evicted between two packets");
    Clocked c;
    c.t.observe(out, true);
    // With the transfer's own flow in the table, the first 255 of these fill it to 256 and the
    // last one evicts the oldest, which is the transfer. There are 257 sites in all, below the
    // limit of 400, so just the flow is lost.
    for (int i = 0; i < 256; ++i) {
      c.now++;
      c.t.observe(udp(fmt::format("10.9.{}.{}", i / 256, i % 256), 9, kHost, 1000, {1}), false);
    }
    ASSERT_EQ(flowOf(c.t.TakeSnapshot(), remote), nullptr);
    c.now++;
    c.t.observe(out, true);
    auto s = c.t.TakeSnapshot();
    const Flow* f = flowOf(s, remote);
    ASSERT_NE(f, nullptr);
    // One packet's bytes, not two: the flow starts again from zero and does not go on from the
    // evicted entry.
    EXPECT_EQ(f->BytesOut, out.size());
    EXPECT_EQ(f->LastSeen, c.now);
  }
}

TEST(TrackerJSON, ExactDocument) {
  Clocked c;
  // Reports the time of flows[0], which ties the expected text to the flows reaching the process
  // lookup already sorted: the TCP flow with 80 bytes stands before the UDP one with 30.
  Tracker t{Tracker::Options{[&] { return c.now; }, [](const std::vector<Flow>& flows) {
                               return std::vector<Proc>{{"curl", 60, 40, flows[0].LastSeen}};
                             }}};
  // A null clock selects the wall clock, which does not matter here because an empty document
  // holds no times.
  Tracker empty{Tracker::Options{nullptr, [](const std::vector<Flow>&) {
                                   return std::vector<Proc>{};
                                 }}};
  EXPECT_EQ(empty.JSON(), R"({"sites":[],"flows":[],"procs":[]})");
  t.observe(tcp(kHost, 40000, "192.0.2.9", 443, 1, kSYN), true);
  c.now += 10;
  t.observe(tcp("192.0.2.9", 443, kHost, 40000, 1, kSYN | kACK), false);
  // More than 5 s pass after the SYN, but the SYN-ACK has arrived, so the sweep leaves this
  // connection alone.
  c.now += 6000;
  t.observe(udp(kHost, 5000, "192.0.2.10", 7, {1, 2}), true);
  // Compared as exact text, so key order and spacing are fixed along with the values. Times are
  // the start value plus 10 and plus 6010 ms, and the 30 bytes are 28 of headers plus 2 of
  // payload. Failure and success counts are not part of the document.
  EXPECT_EQ(t.JSON(),
            R"({"sites":[{"host":"192.0.2.9","bytesIn":40,"bytesOut":40,"lastSeen":1700000000010},)"
            R"({"host":"192.0.2.10","bytesIn":0,"bytesOut":30,"lastSeen":1700000006010}],)"
            R"("flows":[{"proto":6,"localIP":"10.7.0.2","localPort":40000,"remoteIP":"192.0.2.9",)"
            R"("remotePort":443,"bytesIn":40,"bytesOut":40,"lastSeen":1700000000010},)"
            R"({"proto":17,"localIP":"10.7.0.2","localPort":5000,"remoteIP":"192.0.2.10",)"
            R"("remotePort":7,"bytesIn":0,"bytesOut":30,"lastSeen":1700000006010}],)"
            R"("procs":[{"name":"curl","bytesIn":60,"bytesOut":40,"lastSeen":1700000000010}]})");
}

// The host's own link chatter (router solicitation to ff02::2, mDNS, broadcast) is no site.
TEST(TrackerSites, MulticastAndBroadcastAreNoSites) {
  Clocked c;
  Bytes rs(40, 0);  // IPv6 ICMPv6 router solicitation fe80::1 -> ff02::2
  rs[0] = 0x60;
  // The payload length, which matches the 8 bytes of ICMPv6 appended below.
  rs[5] = 8;
  rs[6] = 58;
  rs[7] = 255;
  rs[8] = 0xfe, rs[9] = 0x80, rs[23] = 1;
  rs[24] = 0xff, rs[25] = 0x02, rs[39] = 2;
  rs.insert(rs.end(), {133, 0, 0, 0, 0, 0, 0, 0});
  c.t.observe(rs, true);
  c.t.observe(udp(kHost, 5353, "224.0.0.251", 5353, Bytes(12, 0)), true);
  c.t.observe(udp(kHost, 68, "255.255.255.255", 67, Bytes(12, 0)), true);
  // The group address is the source here: for inbound packets the remote side is the sender, so
  // that is the address tested.
  c.t.observe(udp("224.0.0.251", 5353, kHost, 5353, Bytes(12, 0)), false);
  EXPECT_TRUE(c.t.TakeSnapshot().Sites.empty());
  // A unicast packet afterwards must make the one site, which shows that the empty result above
  // did not come from a Tracker that had stopped counting.
  c.t.observe(tcp(kHost, 40000, "192.0.2.9", 443, 1, kSYN), true);
  auto s = c.t.TakeSnapshot();
  ASSERT_EQ(s.Sites.size(), 1u);
  EXPECT_EQ(s.Sites[0].Host, "192.0.2.9");
}

TEST(TrackerParse, IPv6ExtensionHeaderOverrunKeepsAddressesOnly) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = 0;  // hop-by-hop
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  // The extension header's length counts 8-byte units beyond the first, so 200 means (200 + 1) × 8
  // = 1608, far past the end. The protocol and addresses are still reported, with the ports left
  // at 0.
  p.insert(p.end(), {6, 200, 0, 0, 0, 0, 0, 0});  // claims 1608 bytes, then TCP
  auto pk = parsePacket(p);
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->proto, 6);
  EXPECT_EQ(pk->srcIP, "2001:db8::1");
  EXPECT_EQ(pk->dstIP, "2001:db8::2");
  EXPECT_EQ(pk->srcPort, 0);
  // Fragments and short headers likewise; too short or unknown versions are not parsed.
  Bytes frag = tcp(kHost, 1, "192.0.2.1", 443, 1, kSYN);
  // A fragment offset of 1 means that the bytes after the IP header are not the start of a TCP
  // header, so no ports may be read from them.
  frag[7] = 1;
  EXPECT_EQ(parsePacket(frag)->dstPort, 0);
  // One byte short of the smallest IPv4 header. The next input is long enough but has version 5 in
  // its top four bits.
  EXPECT_FALSE(parsePacket(Bytes(19, 0x45)));
  EXPECT_FALSE(parsePacket(Bytes(40, 0x50)));
  Bytes badIHL = frag;
  // Version 4 with a header length of 4 words, 16 bytes, which is less than the 20 that IPv4
  // requires.
  badIHL[0] = 0x44;
  EXPECT_FALSE(parsePacket(badIHL));
}

}  // namespace
}  // namespace nv::usage
