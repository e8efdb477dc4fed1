/*
 * Checks the netlink walk on hand-built buffers, and the reader thread and socket setup on real
 * descriptors. Msg, Cat and Cut assemble reads, well-formed or broken, that go straight to
 * emitRouteMessages with a queue of capacity 1. The thread tests wait up to ten seconds of real
 * time and look for a closed queue, because a missing item alone could also mean a timeout.
 */
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "client/netwatch/netwatch.h"

namespace nv::netwatch {
namespace {

// One netlink message of the given type with `body` bytes of payload; `len` overrides the
// length field.
std::vector<uint8_t> Msg(uint16_t type, size_t body = 16, std::optional<uint32_t> len = {}) {
  // The buffer is padded to netlink's 4-byte alignment while the length field stays unpadded: a
  // body of 13 gives length 29 in 32 bytes, so a message appended by Cat starts where the walk
  // steps to.
  std::vector<uint8_t> m(NLMSG_ALIGN(sizeof(nlmsghdr) + body));
  nlmsghdr h{};
  h.nlmsg_len = len.value_or(static_cast<uint32_t>(sizeof(nlmsghdr) + body));
  h.nlmsg_type = type;
  std::memcpy(m.data(), &h, sizeof h);
  return m;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cutting to 15 bytes leaves one less than the 16-byte header, so the walk never starts.
std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

TEST(EmitRouteMessages, PicksRouteAddressAndLinkChanges) {
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    bool emits;
  } cases[] = {
      {"route added", Msg(RTM_NEWROUTE), true},
      {"route deleted", Msg(RTM_DELROUTE), true},
      {"address added", Msg(RTM_NEWADDR), true},
      {"address removed", Msg(RTM_DELADDR), true},
      {"link state", Msg(RTM_NEWLINK), true},
      {"link removed", Msg(RTM_DELLINK), true},
      {"route lookup only", Msg(RTM_GETROUTE), false},
      {"neighbour only", Cat({Msg(RTM_NEWNEIGH), Msg(RTM_DELNEIGH)}), false},
      {"done and error", Cat({Msg(NLMSG_DONE), Msg(NLMSG_ERROR)}), false},
      {"change after other messages", Cat({Msg(RTM_NEWNEIGH), Msg(RTM_NEWROUTE)}), true},
      {"change after an unaligned message", Cat({Msg(RTM_NEWNEIGH, 13), Msg(RTM_NEWADDR)}), true},
      {"empty read", {}, false},
      {"shorter than a header", Cut(Msg(RTM_NEWROUTE), 15), false},
      {"first length beyond the read", Msg(RTM_NEWROUTE, 16, 4096), false},
      {"length below a header", Msg(RTM_NEWROUTE, 16, 8), false},
      {"zero length", Msg(RTM_NEWROUTE, 16, 0), false},
      {"change behind a bad length", Cat({Msg(RTM_NEWNEIGH, 16, 3), Msg(RTM_NEWROUTE)}), false},
      {"change cut short", Cat({Msg(RTM_NEWNEIGH), Msg(RTM_NEWROUTE, 16, 64)}), false},
  };
  for (const auto& c : cases) {
    // A fresh queue per case, so its length counts that case alone.
    Queue q(1);
    EXPECT_EQ(emitRouteMessages(c.buf, q), c.emits) << c.name;
    EXPECT_EQ(q.Len(), c.emits ? 1u : 0u) << c.name;
  }
}

TEST(EmitRouteMessages, OneItemPerRead) {
  Queue q(1);
  auto buf = Cat({Msg(RTM_NEWADDR), Msg(RTM_NEWROUTE), Msg(RTM_NEWROUTE)});
  EXPECT_TRUE(emitRouteMessages(buf, q));
  EXPECT_TRUE(emitRouteMessages(buf, q)) << "a waiting item takes the new one in";
  EXPECT_EQ(q.Len(), 1u);
}

// An empty Error means the expected outcome, hence EXPECT_FALSE around the calls.
Error Recv(const QueuePtr& q, bool wantItem) {
  auto v = q->RecvDeadline(Clock_t::now() + std::chrono::seconds(10));
  if (v.has_value() != wantItem) return Error::New(wantItem ? "no item" : "unexpected item");
  if (!wantItem && !q->Closed()) return Error::New("queue not closed");
  return {};
}

TEST(RawEvents, ReaderEndsAtQuitWithoutTraffic) {
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto raw = rawEvents(quit);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  cancel();
  // Quiet in this namespace or not, the reader must not wait for the next routing message.
  while (auto v = (*raw)->RecvDeadline(Clock_t::now() + std::chrono::seconds(10))) {
  }
  // The loop above also ends on a timeout, so only the closed state proves that the reader ended.
  EXPECT_TRUE((*raw)->Closed());
}

TEST(RawEvents, ReadErrorEndsReaderAndChanges) {
  // A readable descriptor that is not a socket: the read fails for good.
  auto notSocket = [] { return Result<int>(::eventfd(1, EFD_CLOEXEC)); };
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  // The initial count of 1 makes poll report the eventfd readable at once; recvfrom then fails
  // with ENOTSOCK, which readLoop does not retry.
  auto raw = rawEvents(quit, notSocket);
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(Recv(*raw, false));

  rt::FakeClock clock;
  // The fake clock is never advanced and quit is still pending, so only the closing of the raw
  // queue can end the merger.
  auto out = Changes(quit, notSocket, clock);
  EXPECT_FALSE(Recv(out, false)) << "a dead reader closes the signal queue";
  cancel();
}

TEST(OpenWatchSocket, JoinsRouteGroups) {
  auto fd = openWatchSocket();
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  sockaddr_nl sa{};
  socklen_t len = sizeof sa;
  // Reads the group mask back from the kernel, so the check covers what bind really joined.
  ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(sa.nl_groups,
            static_cast<uint32_t>(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                  RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
  ::close(*fd);
}

}  // namespace
}  // namespace nv::netwatch
