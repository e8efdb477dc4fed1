/*
 * Checks the way from lsof text to totals per process: parsing, running the tool, aggregation and
 * caching. Fixed text, a fake runner and a counting loader cover most of it. One test runs the
 * real lsof against a socket it opens itself, so it needs that tool and a Linux /proc.
 */
#include "client/usage/procs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/fake_runner.h"

namespace nv::usage {
namespace {

TEST(Lsof, ParsingNamesAndOwners) {
  struct Case {
    std::string name;
    bool ok;
    uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{"*:5353", true, 5353},
                                         {"127.0.0.1:53", true, 53},
                                         {"[::1]:8080", true, 8080},
                                         {"10.0.0.2:52144->93.184.216.34:443 (ESTABLISHED)", true,
                                          52144},
                                         {"[fe80::1]:7000 (LISTEN)", true, 7000},
                                         {"*:*", false, 0},
                                         {"127.0.0.1:0", false, 0},
                                         {"127.0.0.1:70000", false, 0},
                                         {"nocolon", false, 0}}) {
    auto n = parseLsofName(c.name);
    EXPECT_EQ(n.ok, c.ok) << c.name;
    EXPECT_EQ(n.port, c.port) << c.name;
  }
  // The first owner of a shared socket wins; a name before its process's command is ignored;
  // a protocol line narrows the key.
  auto owners = parseLsofOutput(
      "p10\nn127.0.0.1:999\ncfirst\nn*:4000\np11\ncsecond\nn*:4000\nPUDP\nn*:4001\n"
      "p12\nc  spaced  \nPTCP\nn10.0.0.2:5000->1.2.3.4:443\n");
  EXPECT_EQ(owners.count(ownerKey(6, 999)), 0u);
  EXPECT_EQ(owners.at(ownerKey(6, 4000)), "first");
  // No protocol line comes before port 4000, so it is recorded under both 6 and 17.
  EXPECT_EQ(owners.at(ownerKey(17, 4000)), "first");
  // "PUDP" stands after the second process's port 4000 and narrows only the name behind it, 4001.
  EXPECT_EQ(owners.at(ownerKey(17, 4001)), "second");
  EXPECT_EQ(owners.count(ownerKey(6, 4001)), 0u);
  EXPECT_EQ(owners.at(ownerKey(6, 5000)), "spaced");
  EXPECT_EQ(owners.count(ownerKey(17, 5000)), 0u);
}

TEST(Lsof, RealToolFindsOurOwnSocket) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the kernel picks a free one; getsockname below writes the chosen
  // port back into a.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string comm;
  // Linux keeps the process name here, cut to 15 bytes. Reading it avoids tying the test to the
  // name of its binary.
  std::getline(std::ifstream("/proc/self/comm"), comm);

  // The real tool, with a limit generous enough for a loaded machine.
  struct slowOK : platform::CommandRunner {
    platform::CommandResult Run(const platform::Command& c) override {
      // Checks the command and limit loadOwners asks for, then runs a copy with the longer limit,
      // so the 500 ms stay tested without deciding the outcome.
      EXPECT_EQ(c.Line(), "lsof -nP -iTCP -iUDP -Fpcn");
      EXPECT_EQ(c.timeout, std::chrono::milliseconds(500));
      platform::Command copy = c;
      copy.timeout = std::chrono::seconds(20);
      return platform::ExecRunner().Run(copy);
    }
  } runner;
  // The socket must still be open at this point, or lsof would have nothing to list for it.
  auto owners = loadOwners(runner);
  close(fd);
  auto it = owners.find(ownerKey(6, ntohs(a.sin_port)));
  ASSERT_NE(it, owners.end());
  EXPECT_EQ(it->second, comm);
}

TEST(Lsof, FailuresGiveNoOwners) {
  struct Case {
    std::string output, err;
    // Counts keys, not sockets: the one name "*:80" has no protocol line and so gives 2, "6:80"
    // and "17:80".
    size_t owners;
  };
  // Exit status 1 with a listing means a selection (say UDP) matched nothing: the rest is good.
  for (const auto& c : std::vector<Case>{{"", "exit status 1", 0},
                                         {"p1\nccurl\nn*:80\n", "signal: killed", 0},
                                         {"p1\nccurl\nn*:80\n", "exit status 2", 0},
                                         {"p1\nccurl\nn*:80\n", "exit status 1", 2}}) {
    platform::FakeRunner fake;
    fake.Fail("lsof -nP -iTCP -iUDP -Fpcn", c.output, c.err);
    EXPECT_EQ(loadOwners(fake).size(), c.owners) << c.err;
  }
}

TEST(Procs, AggregationSortsAndCaps) {
  std::vector<Flow> flows;
  ownerMap owners;
  for (int i = 0; i < 130; ++i) {
    // Flow i brings in i bytes at time i for a process of its own, so the expected order is p129
    // down to p0.
    flows.push_back({6, "10.0.0.2", uint16_t(1000 + i), "1.1.1.1", 443, uint64_t(i), 0, i});
    owners[ownerKey(6, uint16_t(1000 + i))] = "p" + std::to_string(i);
  }
  flows.push_back({6, "10.0.0.2", 999, "1.1.1.1", 443, 5, 5, 7});
  owners[ownerKey(6, 999)] = "p129";  // a second flow of the largest process
  // With 1000 bytes this flow would come first if it were counted, so the check of procs[0] also
  // shows that unnamed owners are skipped.
  flows.push_back({17, "10.0.0.2", 998, "1.1.1.1", 443, 1000, 0, 1});
  owners[ownerKey(17, 998)] = "";  // looked for, not found
  auto procs = aggregateProcs(flows, owners);
  // Of 130 names the two smallest, p1 and p0, are cut, which leaves p2 last. p129 adds up two
  // flows: 129 + 5 = 134 bytes in, 0 + 5 = 5 out, and the later of the times 129 and 7.
  ASSERT_EQ(procs.size(), 128u);
  EXPECT_EQ(procs[0].Name, "p129");
  EXPECT_EQ(procs[0].BytesIn, 134u);
  EXPECT_EQ(procs[0].BytesOut, 5u);
  EXPECT_EQ(procs[0].LastSeen, 129);
  EXPECT_EQ(procs.back().Name, "p2");
  EXPECT_TRUE(aggregateProcs(flows, {}).empty());
  // An empty flow list returns before the shared cache is touched, so lsof is not run here.
  EXPECT_TRUE(lookupProcs({}).empty());
}

TEST(Procs, CacheReloadsOnlyForUnknownSocketsOrAge) {
  ownerCache cache;
  int loads = 0;
  auto load = [&] {
    ++loads;
    // The loader knows only "6:1", so "6:2" and "6:3" are missing from its listing however often
    // it runs.
    return ownerMap{{"6:1", "a"}};
  };
  using std::chrono::milliseconds;
  cache.get(milliseconds(60000), {"6:1", "6:2"}, load);
  auto m = cache.get(milliseconds(60000), {"6:1", "6:2"}, load);
  EXPECT_EQ(loads, 1);  // the missing socket was marked, not looked for again
  EXPECT_EQ(m.at("6:2"), "");
  // "6:3" was neither listed nor marked by the earlier calls, so it forces a load although the
  // listing is well within its 60 s.
  cache.get(milliseconds(60000), {"6:3"}, load);
  EXPECT_EQ(loads, 2);
  // An age is never below 0, so a ttl of 0 reloads even for a key the cache already holds.
  cache.get(milliseconds(0), {"6:1"}, load);
  EXPECT_EQ(loads, 3);
}

}  // namespace
}  // namespace nv::usage
