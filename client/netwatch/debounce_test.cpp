#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "client/netwatch/debouncer.h"
#include "client/netwatch/netwatch.h"

namespace nv::netwatch {
namespace {

using std::chrono::milliseconds;

const Time kT0 = Time(std::chrono::hours(24 * 365 * 50));

// Feeds routing messages at the given offsets (ms) and fires the timer whenever its deadline
// comes before the next message; a message at the very deadline counts first, as in the
// running merger. Returns the offsets at which signals went out.
std::vector<int> Simulate(const std::vector<int>& messages) {
  Debouncer d(settle, minInterval);
  std::vector<int> out;
  size_t i = 0;
  for (;;) {
    Time dl = d.Deadline();
    if (dl != kNoDeadline && (i == messages.size() || dl < kT0 + milliseconds(messages[i]))) {
      if (d.Fire(dl)) {
        out.push_back(static_cast<int>(std::chrono::duration_cast<milliseconds>(dl - kT0).count()));
      }
      continue;
    }
    if (i == messages.size()) break;
    d.Message(kT0 + milliseconds(messages[i++]));
  }
  return out;
}

TEST(Debouncer, MergesBurstsAndSpacesSignals) {
  struct Case {
    const char* name;
    std::vector<int> messages;
    std::vector<int> signals;
  } cases[] = {
      {"nothing", {}, {}},
      {"one message", {0}, {300}},
      {"ten messages within 100ms", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, {390}},
      {"messages closer than the quiet time keep it open", {0, 250, 500, 750, 1000}, {1300}},
      {"a message at the deadline restarts the quiet time", {0, 300}, {600}},
      {"two bursts 1s apart are held to 2s apart", {0, 1000}, {300, 2300}},
      {"two bursts 5s apart are not held", {0, 5000}, {300, 5300}},
      {"a message while held restarts the quiet time", {0, 1000, 2200}, {300, 2500}},
      {"bursts while held merge into one signal", {0, 1000, 1500, 1900}, {300, 2300}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Simulate(c.messages), c.signals) << c.name;
  }
}

TEST(Debouncer, EarlyFireDoesNothing) {
  Debouncer d(settle, minInterval);
  EXPECT_FALSE(d.Fire(kT0));
  d.Message(kT0);
  EXPECT_FALSE(d.Fire(kT0 + milliseconds(299)));
  EXPECT_EQ(d.Deadline(), kT0 + settle);
  EXPECT_TRUE(d.Fire(kT0 + settle));
  EXPECT_EQ(d.Deadline(), kNoDeadline);
}

// The running merger on a fake clock. The test moves the clock only once the merger has armed
// the timer it expects (WaitForTimers), so every step is decided before time moves.
class Debounce : public ::testing::Test {
 protected:
  // Starts the merger with `queued` items already waiting on its input.
  void Start(size_t queued = 0) {
    in_ = std::make_shared<Queue>(std::max<size_t>(queued, 1));
    for (size_t i = 0; i < queued; i++) ASSERT_TRUE(in_->TrySend(Signal{}));
    std::tie(quit_, cancel_) = rt::WithCancel(rt::Background());
    task_ = std::thread([this] { debounce(in_, out_, quit_, settle, minInterval, clock_); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }
  // A signal within a generous real-time bound (the merger runs on its own thread).
  bool Receive() {
    return out_->RecvDeadline(Clock_t::now() + std::chrono::seconds(10)).has_value();
  }

  rt::FakeClock clock_{kT0};
  QueuePtr in_;
  QueuePtr out_ = std::make_shared<Queue>(1);
  rt::ContextPtr quit_;
  rt::CancelFunc cancel_;
  std::thread task_;
};

TEST_F(Debounce, BurstGivesOneSignalAfterQuietTime) {
  Start(10);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(in_->Len(), 0u);
  clock_.Advance(settle - milliseconds(1));
  EXPECT_FALSE(out_->TryRecv());
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Receive());
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(out_->TryRecv()) << "one burst, one signal";
}

TEST_F(Debounce, SecondBurstWaitsForMinInterval) {
  Start();
  ASSERT_TRUE(in_->TrySend(Signal{}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(settle);
  ASSERT_TRUE(Receive());
  Time first = clock_.Now();

  clock_.Advance(std::chrono::milliseconds(700));  // 1s after the first burst
  ASSERT_TRUE(in_->TrySend(Signal{}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(settle);  // quiet, but too soon after the first signal
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_FALSE(out_->TryRecv());
  clock_.Advance(first + minInterval - clock_.Now() - milliseconds(1));
  EXPECT_FALSE(out_->TryRecv());
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(clock_.Now() - first, minInterval);
}

TEST_F(Debounce, EndsAndClosesOutput) {
  struct Case {
    const char* name;
    bool pending;     // a burst is waiting for its quiet time
    bool closeInput;  // end by closing the input instead of quit
  } cases[] = {
      {"quit while idle", false, false},
      {"quit while a burst is pending", true, false},
      {"input closed while idle", false, true},
      {"input closed while a burst is pending", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<Queue>(1);
    Start();
    if (c.pending) {
      ASSERT_TRUE(in_->TrySend(Signal{}));
      ASSERT_TRUE(clock_.WaitForTimers(1));
    }
    if (c.closeInput) {
      in_->Close();
    } else {
      cancel_();
    }
    task_.join();
    EXPECT_TRUE(out_->Closed());
    EXPECT_FALSE(out_->TryRecv()) << "a pending burst is dropped";
    EXPECT_EQ(clock_.ArmedTimers(), 0u);
    cancel_();
  }
}

TEST(Changes, UnopenableSocketDeliversNothingAndClosesAtQuit) {
  rt::FakeClock clock(kT0);
  auto [quit, cancel] = rt::WithCancel(rt::Background());
  auto out = Changes(
      quit, [] { return Result<int>(Error::New("route socket: no")); }, clock);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Cap(), 1u);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(out->TryRecv());
  EXPECT_FALSE(out->Closed());
  cancel();
  EXPECT_FALSE(out->Recv());
  EXPECT_TRUE(out->Closed());
}

}  // namespace
}  // namespace nv::netwatch
