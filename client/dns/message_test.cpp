/*
 * Checks name decoding, both answer builders and the blocklist against hand-made query bytes. A
 * small builder produces well-formed queries, and the tests then damage single bytes or cut the
 * end to reach one error at a time. Expected answers are spelled out as whole messages, so a
 * change in any header field or record byte shows up.
 */
#include "client/dns/message.h"

#include <gtest/gtest.h>

namespace nv::dns {
namespace {

// A query with one question; qd overrides the question count.
Message Query(const std::string& name, uint16_t type = 1, uint16_t id = 0x1234, bool rd = true,
              uint16_t qd = 1) {
  Message m = {uint8_t(id >> 8),
               uint8_t(id),
               uint8_t(rd ? 0x01 : 0x00),
               0,
               0,
               uint8_t(qd),
               0,
               0,
               0,
               0,
               0,
               0};
  size_t start = 0;
  // Writes each label as a length byte and its text. An empty name skips the loop and leaves just
  // the zero byte, which is the root name.
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    std::string l = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    m.push_back(uint8_t(l.size()));
    m.insert(m.end(), l.begin(), l.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  m.push_back(0);
  // The question ends with the type and class 1, IN.
  m.insert(m.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
  return m;
}

TEST(Message, QueryNameAndItsErrors) {
  EXPECT_EQ(*queryName(Query("Www.Example.com")), "Www.Example.com");
  // Eleven bytes is one short of a header.
  EXPECT_FALSE(queryName(Message(11, 0)).ok());
  EXPECT_FALSE(queryName(Query("a.b", 1, 1, true, 2)).ok());

  Message ptr = Query("x");
  // Offset 12 holds the first label's length byte, here turned into the start of a pointer.
  ptr[12] = 0xC0;
  EXPECT_EQ(decodeDNSName(ptr, 12).error().Message(),
            "dns: unexpected compression pointer in question");
  Message trunc = Query("abc");
  // Leaves the length byte 3 and one letter: the label would end at 12 + 1 + 3 = 16, past 14.
  trunc.resize(14);
  EXPECT_EQ(decodeDNSName(trunc, 12).error().Message(), "dns: truncated label");
  Message noend = Query("abc");
  // Sixteen bytes hold the whole label but not the zero byte, so the loop runs off the end.
  noend.resize(16);
  EXPECT_EQ(decodeDNSName(noend, 12).error().Message(), "dns: truncated name");
}

TEST(Message, NameErrorAnswerKeepsIdQuestionAndRecursionBit) {
  // Type 28 shows that the name error does not depend on the question's type.
  Message q = Query("ads.example", 28, 0xBEEF, true);
  Message a = nxDomainAnswer(q);
  Message want = {0xBE, 0xEF, 0x81, 0x03, 0, 1, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), q.begin() + 12, q.end());
  EXPECT_EQ(a, want);
  EXPECT_EQ(nxDomainAnswer(Query("x", 1, 1, false))[2], 0x80);
  // An unreadable name: everything after the header is echoed.
  Message bad = Query("x");
  bad[12] = 0xC0;
  EXPECT_EQ(nxDomainAnswer(bad).size(), bad.size());
}

TEST(Message, StaticAnswerOnlyForOneINAQuestionOfThatName) {
  const uint8_t ip[4] = {10, 9, 8, 7};
  auto a = staticAAnswer(Query("Host.NV", 1, 7), "host.nv", ip);
  ASSERT_TRUE(a);
  Message q = Query("Host.NV", 1, 7);
  // Flags 0x8500 are response, authoritative and recursion desired; the counts say one question
  // and one answer.
  Message want = {0, 7, 0x85, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  want.insert(want.end(), q.begin() + 12, q.end());
  want.insert(want.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7});
  EXPECT_EQ(*a, want);

  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_TRUE(staticAAnswer(Query("h"), "h", mapped));
  EXPECT_FALSE(staticAAnswer(Query("h", 28), "h", ip));  // AAAA
  EXPECT_FALSE(staticAAnswer(Query("other"), "h", ip));
  EXPECT_FALSE(staticAAnswer(Query("h", 1, 1, true, 2), "h", ip));
  // The remaining bytes are zero, so this lacks the ::ffff: prefix and has no IPv4 form.
  const uint8_t v6[16] = {0x20, 1, 0xd, 0xb8};
  EXPECT_FALSE(staticAAnswer(Query("h"), "h", v6));
}

TEST(Message, BlocklistMatchesNameAndParents) {
  Blocklist b{{"tracker.example", "ads"}};
  EXPECT_TRUE(b.Blocked("tracker.example"));
  EXPECT_TRUE(b.Blocked("X.Tracker.Example."));
  // Found on the third try, after a.b.ads and b.ads.
  EXPECT_TRUE(b.Blocked("a.b.ads"));
  // A listed name covers what lies below it, not its own parent.
  EXPECT_FALSE(b.Blocked("example"));
  EXPECT_FALSE(b.Blocked("notracker.example"));
}

}  // namespace
}  // namespace nv::dns
