// Frames sent without waiting for room (TryWriteFrame): what the stream did not take stays
// queued, and goes out whole and first, whoever writes next.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/tunnel/conn.h"
#include "client/tunnel/testutil.h"

namespace nv::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Pattern;

constexpr auto kWait = 10s;
constexpr size_t kFrame = 32768;
constexpr int kMostFrames = 4096;  // 128 MiB: far beyond any loopback socket's buffers

// Sequencing on: a frame cut, repeated or sent out of order closes the reader.
struct Ends {
  ConnPtr a, b;
};
Ends MakeEnds() {
  auto [ra, rb] = testing::RawTcpPair();
  auto cipher = testing::TestCipher();
  Ends e{Conn::NewConn(ra, cipher), Conn::NewConn(rb, cipher)};
  e.a->WithSequencing();
  e.b->WithSequencing();
  return e;
}

// Sends distinct frames until the stream, whose reader reads nothing, leaves part of one queued;
// how many were sent.
int FillUntilQueued(Conn& c) {
  for (int i = 0; i < kMostFrames; i++) {
    bool queued = false;
    if (Error e = c.TryWriteFrame(Pattern(kFrame, i), &queued)) {
      ADD_FAILURE() << e.Message();
      return i;
    }
    if (queued) return i + 1;
  }
  ADD_FAILURE() << "the stream never filled";
  return kMostFrames;
}

// Sends what is queued on as the stream makes room, waiting for it on the watch each time.
void SendQueued(Conn& c) {
  bool queued = true;
  while (queued) {
    std::promise<void> room;
    if (c.NotifySendRoom([&] { room.set_value(); })) {
      ASSERT_EQ(room.get_future().wait_for(kWait), std::future_status::ready);
    }
    ASSERT_FALSE(c.TrySendQueued(&queued));
  }
}

void ExpectFrames(Conn& c, int from, int to) {
  ASSERT_FALSE(c.SetReadDeadline(c.clock().Now() + kWait));
  for (int i = from; i < to; i++) {
    auto p = c.ReadFrame();
    ASSERT_TRUE(p.ok()) << "frame " << i << ": " << p.error().Message();
    ASSERT_EQ(p->ToVector(), Pattern(kFrame, i)) << "frame " << i;
  }
}

TEST(ConnTrySend, AnotherWritersFrameFollowsTheQueuedRest) {
  auto e = MakeEnds();
  const int sent = FillUntilQueued(*e.a);
  std::promise<void> room;
  ASSERT_TRUE(e.a->NotifySendRoom([&] { room.set_value(); }));
  // Another writer (a pong, the keepalive's ping, noise) waits for room as ever.
  auto other = std::async(std::launch::async, [&] { return e.a->WriteFrame(Bytes("other")); });
  // Whatever way the test ends, the other writer is let go before its future is waited for.
  struct AbortAtEnd {
    Conn& c;
    ~AbortAtEnd() { c.Abort(); }
  } abortAtEnd{*e.a};
  ExpectFrames(*e.b, 0, sent);
  if (::testing::Test::HasFatalFailure()) return;
  auto p = e.b->ReadFrame();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->ToVector(), Bytes("other"));
  ASSERT_EQ(other.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(other.get());
  EXPECT_EQ(room.get_future().wait_for(kWait), std::future_status::ready);
  // The other writer sent the rest: nothing is left, and the next frame follows in order.
  bool queued = true;
  EXPECT_FALSE(e.a->TrySendQueued(&queued));
  EXPECT_FALSE(queued);
  auto reader = std::async(std::launch::async, [&] { ExpectFrames(*e.b, sent, sent + 1); });
  ASSERT_FALSE(e.a->TryWriteFrame(Pattern(kFrame, sent), &queued));
  SendQueued(*e.a);
  EXPECT_EQ(reader.wait_for(kWait), std::future_status::ready);
}

TEST(ConnTrySend, TheQueuedRestGoesOutAsTheReaderMakesRoom) {
  auto e = MakeEnds();
  const int sent = FillUntilQueued(*e.a);
  auto reader = std::async(std::launch::async, [&] { ExpectFrames(*e.b, 0, sent + 1); });
  // The writer of the queue sends it on itself.
  SendQueued(*e.a);
  bool queued = false;
  ASSERT_FALSE(e.a->TryWriteFrame(Pattern(kFrame, sent), &queued));
  SendQueued(*e.a);
  EXPECT_EQ(reader.wait_for(kWait), std::future_status::ready);
}

// A close while part of a frame waits ends the wait for room, and the queue with it.
TEST(ConnTrySend, CloseEndsTheWaitForRoom) {
  auto e = MakeEnds();
  FillUntilQueued(*e.a);
  std::promise<void> room;
  ASSERT_TRUE(e.a->NotifySendRoom([&] { room.set_value(); }));
  e.a->Abort();
  EXPECT_EQ(room.get_future().wait_for(kWait), std::future_status::ready);
  bool queued = true;
  EXPECT_TRUE(e.a->TrySendQueued(&queued).Is(ErrClosed));
  EXPECT_FALSE(e.a->NotifySendRoom([] {}));
}

}  // namespace
}  // namespace nv::tunnel
