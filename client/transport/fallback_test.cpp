/*
 * Checks the dial order, hold times, log lines and error texts of Fallback against two scripted
 * transports. The fixture wires them into f_ as primary and secondary and collects the log lines
 * through a sink. A test queues answers first, then dials and compares the result with the dial
 * counts and the lines. Hold times run on a fake clock, so minutes pass without waiting.
 */
#include "client/transport/fallback.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/clock.h"

namespace nv::transport {
namespace {

// A transport that answers dials from a script and counts them.
class ScriptTransport : public Transport {
 public:
  ScriptTransport(std::string type) : type_(std::move(type)) {}
  std::deque<Result<net::StreamConnPtr>> answers;
  int dials = 0;
  Result<net::StreamConnPtr> Dial(const std::string&) override {
    dials++;
    // The deque has to hold an answer for each dial: front() on an empty one is undefined
    // behaviour. A test therefore queues exactly the dials it expects, in order.
    auto r = answers.front();
    answers.pop_front();
    return r;
  }
  Result<std::unique_ptr<Listener>> Listen(const std::string&) override { return Error::New("no"); }
  std::string TypeName() const override { return type_; }

 private:
  std::string type_;
};

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures a raw this, so TearDown has to remove it before the fixture goes away. The
    // lock covers lines that arrive from another thread while Lines() copies.
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    auto pair = net::SocketPair();
    ASSERT_TRUE(pair.ok());
    // The tests only compare this pointer and send nothing over it; the other end goes away with
    // the local pair.
    conn_ = pair->first;
    f_.Primary = primary_;
    f_.Secondary = secondary_;
    f_.Label = "quic+tcp";
  }
  void TearDown() override { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::shared_ptr<ScriptTransport> primary_ = std::make_shared<ScriptTransport>("*transport.QUIC");
  std::shared_ptr<ScriptTransport> secondary_ = std::make_shared<ScriptTransport>("*transport.TCP");
  Fallback f_;
  net::StreamConnPtr conn_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(FallbackTest, PrimaryWinsWithoutALogLine) {
  // The secondary gets no answer here, since a correct dial never reaches it.
  primary_->answers.push_back(conn_);
  auto r = f_.Dial("h:1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, conn_);
  EXPECT_EQ(secondary_->dials, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(FallbackTest, FailedPrimaryIsLeftAloneForAWhileThenTriedAgain) {
  rt::FakeClock clock;
  f_.clock = &clock;
  f_.PrimaryHold = std::chrono::minutes(5);
  primary_->answers.push_back(Error::New("handshake timeout"));
  secondary_->answers.push_back(conn_);
  auto r = f_.Dial("h:1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, conn_);
  auto lines = Lines();
  // One line tells of the fall-back and one of the hold; SecondaryNote is empty and adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find(
          "transport[quic+tcp]: primary failed (handshake timeout), falling back to secondary"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("for 5m0s"), std::string::npos) << lines[1];

  // Within the hold: straight to the secondary, nothing logged; another address is not held.
  secondary_->answers.push_back(conn_);
  ASSERT_TRUE(f_.Dial("h:1").ok());
  EXPECT_EQ(primary_->dials, 1);
  EXPECT_EQ(Lines().size(), 2u);
  primary_->answers.push_back(conn_);
  ASSERT_TRUE(f_.Dial("other:1").ok());
  EXPECT_EQ(primary_->dials, 2);

  // After it the primary is tried again; failing again doubles the hold.
  clock.Advance(std::chrono::minutes(5));
  primary_->answers.push_back(Error::New("no stream"));
  secondary_->answers.push_back(conn_);
  ASSERT_TRUE(f_.Dial("h:1").ok());
  EXPECT_EQ(primary_->dials, 3);
  EXPECT_NE(Lines().back().find("for 10m0s"), std::string::npos) << Lines().back();
  // Only 9 of the 10 minutes have passed, so the secondary answers. The minute added further down
  // reaches exactly 10, where the hold already counts as over.
  clock.Advance(std::chrono::minutes(9));
  secondary_->answers.push_back(conn_);
  ASSERT_TRUE(f_.Dial("h:1").ok());
  EXPECT_EQ(primary_->dials, 3);

  // A success ends the hold: the next dial tries the primary first again.
  clock.Advance(std::chrono::minutes(1));
  primary_->answers.push_back(conn_);
  ASSERT_TRUE(f_.Dial("h:1").ok());
  primary_->answers.push_back(conn_);
  ASSERT_TRUE(f_.Dial("h:1").ok());
  // Primary: two failures, other:1 and two successes make 5. Secondary: two fall-backs and two
  // dials within a hold make 4.
  EXPECT_EQ(primary_->dials, 5);
  EXPECT_EQ(secondary_->dials, 4);
}

TEST_F(FallbackTest, BothFailWithBothErrors) {
  // Wrapped, so that the last check proves the cause can still be found through the joined error.
  primary_->answers.push_back(Error::Wrap("quic", ErrTimeout));
  secondary_->answers.push_back(Error::New("connection refused"));
  auto r = f_.Dial("h:1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "transport[quic+tcp]: primary: quic: i/o timeout; secondary: connection refused");
  EXPECT_TRUE(r.error().Is(ErrTimeout));
}

TEST_F(FallbackTest, EmptyLabelNamesBothTypes) {
  f_.Label.clear();
  primary_->answers.push_back(Error::New("a"));
  secondary_->answers.push_back(Error::New("b"));
  auto r = f_.Dial("h:1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "transport[*transport.QUIC+*transport.TCP]: primary: a; secondary: b");
}

}  // namespace
}  // namespace nv::transport
