/*
 * Exercises the DNS half of the reachability check at two levels: building and parsing messages
 * held in memory, then whole lookups against UDP servers that run on threads of the test process.
 * The reply builders edit a copy of the query, so id and question match it unless a case changes
 * them. The fake server binds a free loopback port and hands each datagram to a callback on its
 * own thread. What a callback captures must therefore outlive the server and bear use from two
 * threads.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "client/reach/reach.h"

namespace nv::reach {
namespace {

using Msg = std::vector<uint8_t>;

// An answer to query q: its header and question, then the records given (already encoded),
// with rcode and the given flags added.
Msg Answer(const Msg& q, int rcode, const std::vector<Msg>& records, uint16_t extraFlags = 0) {
  // The copy keeps the id, the question count and the question itself. q must end with its
  // question, because the records are appended straight after it.
  Msg a = q;
  // 0x81 marks a response and repeats "recursion desired"; 0x80 below is "recursion available",
  // with rcode in the low four bits. Rcode 3 without extra flags gives 81 83.
  a[2] = static_cast<uint8_t>(0x81 | (extraFlags >> 8));
  a[3] = static_cast<uint8_t>(0x80 | rcode | (extraFlags & 0xFF));
  a[6] = 0;
  // Only the low byte of the answer count is written, so a list may hold at most 255 records.
  a[7] = static_cast<uint8_t>(records.size());
  for (const auto& r : records) {
    for (uint8_t b : r) a.push_back(b);
  }
  return a;
}
// A record owned by the question's name (a pointer to offset 12).
Msg Record(uint16_t type, Msg rdata) {
  // After the pointer come type, class 1 (Internet), a TTL of 60 seconds and the data length, each
  // with its high byte first.
  Msg r = {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0,
           60, static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())};
  for (uint8_t b : rdata) r.push_back(b);  // (insert trips a false bounds warning of g++ 12)
  return r;
}
// Four data bytes after 12 fixed ones make a record of 16 bytes; the cases that cut or patch a
// message from its end count on this.
Msg A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Record(1, {a, b, c, d}); }

TEST(ReachLookup, QueryIsOneAQuestion) {
  // The name keeps its letter case, and its trailing dot adds no label of its own. Flags 01 00 ask
  // for recursion.
  auto q = BuildAQuery(0x1234, "Home.Test.");
  ASSERT_TRUE(q.ok());
  Msg want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'H', 'o', 'm', 'e',
              4,    'T',  'e',  's',  't', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
  // A label holds at most 63 bytes, so 64 is the first length too long. "." and "a..b" fail for
  // having an empty label or none.
  for (std::string bad : {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x') + ".test",
                          std::string(254, 'x')}) {
    EXPECT_FALSE(BuildAQuery(1, bad).ok()) << bad;
  }
}

TEST(ReachLookup, Answers) {
  // These are 27 bytes: 12 of header, 11 of name, 4 of type and class. The first 16, used by the
  // last case, end after "hom", inside the first label.
  Msg q = BuildAQuery(7, "home.test").value();
  // The alias target is cdn.home.test, written with a pointer back to the question. The address
  // record behind it is still owned by home.test, so that case shows a record of another type
  // being stepped over.
  Msg cname = Record(5, {3, 'c', 'd', 'n', 0xC0, 12});
  struct Case {
    const char* name;
    Msg msg;
    // Cases with ok false leave out rcode and addrs, since the loop goes on to the next case
    // before comparing them.
    bool ok;
    int rcode;
    std::vector<std::string> addrs;
  } cases[] = {
      {"two addresses", Answer(q, 0, {A(10, 0, 0, 1), A(10, 0, 0, 2)}), true, 0,
       {"10.0.0.1", "10.0.0.2"}},
      {"after a CNAME", Answer(q, 0, {cname, A(192, 0, 2, 9)}), true, 0, {"192.0.2.9"}},
      {"an AAAA is not an address here", Answer(q, 0, {Record(28, Msg(16, 1))}), true, 0, {}},
      {"name error", Answer(q, 3, {}), true, 3, {}},
      {"refused", Answer(q, 5, {}), true, 5, {}},
      {"cut off inside a record keeps what came before",
       [&] {
         // The header still promises two records, but the second now has two of its four address
         // bytes.
         Msg m = Answer(q, 0, {A(10, 0, 0, 1), A(10, 0, 0, 2)});
         m.resize(m.size() - 2);
         return m;
       }(),
       true, 0, {"10.0.0.1"}},
      {"a record longer than the message",
       [&] {
         // The length bytes 00 04 become FF 04, or 65284, far past the end of the message.
         Msg m = Answer(q, 0, {A(10, 0, 0, 1)});
         m[m.size() - 6] = 0xFF;  // its length's high byte
         return m;
       }(),
       true, 0, {}},
      {"another id", [&] { Msg m = Answer(q, 0, {A(10, 0, 0, 1)}); m[1] = 8; return m; }(), false},
      {"a query, not an answer", q, false},
      {"another question", Answer(BuildAQuery(7, "other.test").value(), 0, {A(10, 0, 0, 1)}),
       false},
      {"shorter than a header", Msg{0, 7, 0x81}, false},
      {"question cut off", Msg(q.begin(), q.begin() + 16), false},
  };
  for (const auto& c : cases) {
    // The expected name differs from the question in case and by a trailing dot, so each accepted
    // case also shows that neither matters.
    auto got = ParseAAnswer(c.msg, 7, "HOME.test.");
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(got->rcode, c.rcode) << c.name;
    EXPECT_EQ(got->addrs, c.addrs) << c.name;
  }
  // Whatever the bytes, reading them never fails worse than an error.
  Msg good = Answer(q, 0, {cname, A(10, 0, 0, 1)});
  // The results are dropped, as either outcome will do; what must not happen is a crash or a hang.
  // n starts at 0, the empty message.
  for (size_t n = 0; n <= good.size(); n++) {
    (void)ParseAAnswer(std::span<const uint8_t>(good.data(), n), 7, "home.test");
  }
  for (size_t i = 0; i < good.size(); i++) {
    Msg m = good;
    // One byte changes at a time: 0x00 ends a name or empties a length, 0x3F is the longest label,
    // 0xC0 starts a compression pointer, and 0xFF gives a far pointer or a huge length.
    for (int v : {0x00, 0x3F, 0xC0, 0xFF}) {
      m[i] = static_cast<uint8_t>(v);
      (void)ParseAAnswer(m, 7, "home.test");
    }
  }
}

TEST(ReachLookup, HostResolversAreTheNameserverLines) {
  auto dir = std::filesystem::temp_directory_path() /
             ("reach-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "resolv.conf").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // HostResolvers opens the file.
  std::ofstream(file) << "# generated\n"
                         "search example.test\n"
                         "nameserver 192.0.2.53\n"
                         "nameserver   fe80::1%eth0 \n"
                         "nameserver dns.example.test\n"
                         "nameserver\n"
                         "options timeout:1\n"
                         "nameserver 127.0.0.53\n"
                         "nameserver 198.51.100.1\n";
  EXPECT_EQ(HostResolvers(file),
            (std::vector<std::string>{"192.0.2.53", "fe80::1%eth0", "127.0.0.53"}));
  EXPECT_TRUE(HostResolvers((dir / "missing").string()).empty());
  std::filesystem::remove_all(dir);
}

// A DNS server on 127.0.0.1 that answers every question with what `reply` makes of it.
class FakeDNS {
 public:
  explicit FakeDNS(std::function<Msg(const Msg&)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port and getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket is bound by now, so a question sent before this thread runs waits in the socket's
    // buffer.
    thread_ = std::thread([this] {
      uint8_t buf[512];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0 || stop_) return;
        questions_++;
        Msg out = reply_(Msg(buf, buf + n));
        // An empty reply sends nothing, which is how a test makes a silent resolver.
        if (!out.empty()) {
          ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
    });
  }
  // The order matters: the flag is set first, shutdown wakes the blocked recvfrom, and the
  // descriptor is closed only after the join, so the thread never reads from a number that has
  // been reused.
  ~FakeDNS() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Questions() const { return questions_; }

 private:
  std::function<Msg(const Msg&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  // The test's thread and the server's both touch this flag and the counter below, hence the
  // atomics.
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

TEST(ReachLookup, ResolversFirstThenTheSystem) {
  std::vector<std::string> systemAsked;
  std::mutex mu;
  // Its address is one that no fake server gives, so the result alone tells which side answered.
  Lookup system = [&](const rt::ContextPtr&,
                      const std::string& h) -> nv::Result<std::vector<std::string>> {
    std::lock_guard<std::mutex> l(mu);
    systemAsked.push_back(h);
    return std::vector<std::string>{"203.0.113.7"};
  };
  // home.test is the resolver's; other names it does not know.
  FakeDNS dns([](const Msg& q) {
    // Offset 12 holds the first label's length, so bytes 13 to 16 are its first four letters:
    // "home" for home.test, "tunn" for tunnel-only.test.
    bool home = std::string(q.begin() + 13, q.begin() + 17) == "home";
    return home ? Answer(q, 0, {A(172, 30, 13, 4)}) : Answer(q, 3, {});
  });
  // A resolver that never answers beside it does not hold the answer up.
  FakeDNS silent([](const Msg&) { return Msg{}; });
  Lookup lookup = ResolversLookup({silent.Addr(), dns.Addr(), "not-an-address"}, "", system);

  auto home = lookup(rt::Background(), "home.test");
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(*home, std::vector<std::string>{"172.30.13.4"});
  EXPECT_TRUE(systemAsked.empty());

  // A name the uplink's resolvers do not know goes to the system resolver, as do literals.
  auto other = lookup(rt::Background(), "tunnel-only.test");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::vector<std::string>{"203.0.113.7"});
  EXPECT_TRUE(lookup(rt::Background(), "192.0.2.1").ok());
  EXPECT_EQ(systemAsked, (std::vector<std::string>{"tunnel-only.test", "192.0.2.1"}));

  // Without usable resolvers the lookup is the system resolver itself.
  systemAsked.clear();
  EXPECT_TRUE(ResolversLookup({}, "", system)(rt::Background(), "x.test").ok());
  EXPECT_TRUE(ResolversLookup({"dns.example"}, "", system)(rt::Background(), "y.test").ok());
  EXPECT_EQ(systemAsked, (std::vector<std::string>{"x.test", "y.test"}));
}

TEST(ReachLookup, AnswersThatDoNotFitAreNotTaken) {
  // A wrong id, then a refusal: the question is asked again and the refusal is what is left.
  // Without a system resolver the error is the lookup's own.
  std::atomic<int> n{0};
  FakeDNS dns([&](const Msg& q) {
    // n++ yields 0 for the first question, which gets rcode 0 and, with n now 1, an id with its
    // lowest bit flipped. Later ones get rcode 2 and the right id. Both carry an address, which
    // must not be taken.
    Msg a = Answer(q, n++ == 0 ? 0 : 2, {A(10, 0, 0, 1)});
    if (n == 1) a[1] ^= 1;
    return a;
  });
  auto got = ResolversLookup({dns.Addr()}, "", nullptr)(rt::Background(), "home.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "lookup home.test on " + dns.Addr() + ": server misbehaving");

  FakeDNS nx([](const Msg& q) { return Answer(q, 3, {}); });
  got = ResolversLookup({nx.Addr()}, "", nullptr)(rt::Background(), "home.test");
  ASSERT_FALSE(got.ok());
  // Rcode 3 is an answer about the name, so unlike the error above this one names no server.
  EXPECT_EQ(got.error().Message(), "lookup home.test: no such host");

  // A caller who gives up ends the wait at once.
  FakeDNS silent([](const Msg&) { return Msg{}; });
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelling before the lookup starts keeps the test free of timing; the cancelled wait is
  // reported as kTimeout.
  cancel();
  got = ResolversLookup({silent.Addr()}, "", nullptr)(ctx, "home.test");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().IsKind(ErrKind::kTimeout));
}

}  // namespace
}  // namespace nv::reach
