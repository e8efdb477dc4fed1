// Payload steps on the watch: every way the server's frames can arrive (whole, cut at any byte,
// already there or after a park), the limit on a fake clock, and streams that cannot park.
#include "client/tunnel/steps_async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "client/auth/exchange.h"
#include "client/obfs/padding.h"
#include "client/tunnel/testutil.h"
#include "client/tunnel/testutil_steps.h"
#include "common/encoding.h"
#include "common/net/fd_conn.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"

namespace nv::tunnel {
namespace {

using testing::Bytes;
using testing::Deliver;
using testing::Delivery;
using testing::Eventually;
using testing::Outcome;
using testing::Pair;
using testing::TestCipher;
using testing::Unread;
using testing::Wire;

struct Script {
  const char* name;
  std::function<std::shared_ptr<auth::Exchange>()> steps;
  std::vector<std::string> server;    // the server's payloads
  std::vector<std::string> client;    // what the client must have sent
  std::string renewed;
};

auth::PrivateKey Key() {
  auth::PrivateKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

std::vector<Script> Scripts() {
  return {
      {"network and token, renewed, a ping between",
       [] { return std::make_shared<auth::Exchange>(auth::Exchange::Token("net-1", "tok")); },
       {"NET_OK", std::string(pingFrame.begin(), pingFrame.end()), "AUTH_OK REAUTH_SOON",
        "renewed-token"},
       {"NETWORK:net-1", "tok"},
       "renewed-token"},
      {"key pair: challenge, signature, accepted",
       [] { return std::make_shared<auth::Exchange>(auth::Exchange::Keypair("", Key())); },
       {"CHALLENGE:00ff10", "AUTH_OK"},
       {},
       ""},
  };
}

void RunScript(const Script& s, Delivery how, size_t cut) {
  Pair p;
  auto steps = s.steps();
  Outcome out;
  rt::FakeClock clock;
  Deliver(p, Wire(s.server), how, cut, [&] {
    RunStepsAsync(p.conn, steps, clock, std::chrono::seconds(45), out.Done());
  });
  ASSERT_TRUE(out.Wait()) << s.name << " never ended";
  EXPECT_FALSE(out.err) << s.name << ": " << out.err.Message();
  EXPECT_EQ(steps->Renewed(), s.renewed) << s.name;
  EXPECT_EQ(clock.ArmedTimers(), 0u) << "the limit outlives the steps";
  if (!s.client.empty()) {
    EXPECT_EQ(p.Received(s.client.size()), s.client) << s.name;
  }
}

TEST(StepsAsync, WholeFramesAlreadyThereOrAfterAPark) {
  for (const Script& s : Scripts()) {
    SCOPED_TRACE(s.name);
    RunScript(s, Delivery::kWholeThere, 0);
    RunScript(s, Delivery::kWholeAfterPark, 0);
    RunScript(s, Delivery::kBytes, 0);
  }
}

TEST(StepsAsync, CutAtEveryByte) {
  for (const Script& s : Scripts()) {
    const size_t n = Wire(s.server).size();
    for (size_t cut = 1; cut < n; ++cut) {
      SCOPED_TRACE(std::string(s.name) + ", cut at " + std::to_string(cut));
      RunScript(s, Delivery::kCutThenRest, cut);
      RunScript(s, Delivery::kCutAfterPark, cut);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The limit ends a step that waits, whatever part of its frame has come, with the error a
// passed deadline gives, named by that step; and the connection is closed.
TEST(StepsAsync, LimitEndsTheWaitingStep) {
  const auto wire = Wire({"AUTH_OK"});
  for (size_t have : {size_t(0), size_t(2), size_t(4), wire.size() - 1}) {
    SCOPED_TRACE("bytes there: " + std::to_string(have));
    Pair p;
    Outcome out;
    rt::FakeClock clock;
    p.Send({wire.data(), have});
    // A set-up that fails closes its connection, here inside the close the limit made.
    RunStepsAsync(p.conn, std::make_shared<auth::Exchange>(auth::Exchange::Token("", "tok")),
                  clock, std::chrono::seconds(45), [&p, done = out.Done()](Error e) {
                    p.conn->Close();
                    done(std::move(e));
                  });
    ASSERT_TRUE(Eventually([&] { return Unread(*p.client) == 0; }));
    clock.Advance(std::chrono::seconds(44));
    EXPECT_FALSE(out.Ended()) << "ended before its limit";
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.err.Message(), "read auth reply: i/o timeout");
    EXPECT_TRUE(p.conn->Done().Fired());
    EXPECT_EQ(out.calls, 1);
  }
}

// Someone else closes the stream under the park (a question that found a web server there):
// the step fails as a blocked read would have, and closing its connection then is safe.
TEST(StepsAsync, StreamClosedUnderThePark) {
  Pair p;
  Outcome out;
  rt::FakeClock clock;
  RunStepsAsync(p.conn, std::make_shared<auth::Exchange>(auth::Exchange::Token("", "tok")), clock,
                std::chrono::seconds(45), [&p, done = out.Done()](Error e) {
                  p.conn->Close();
                  done(std::move(e));
                });
  ASSERT_EQ(p.Received(1), std::vector<std::string>{"tok"});
  EXPECT_FALSE(p.client->Close());
  ASSERT_TRUE(out.Wait());
  EXPECT_EQ(out.err.Message(), "read auth reply: " + ErrClosed.Message());
}

// An obfuscator that delays every frame (jitter) waits in the write: never on the thread that
// runs the steps (the watch), but on a worker, which then goes on with them.
TEST(StepsAsync, AFramesDelayIsWaitedOutOnAWorker) {
  Pair p(false);
  rt::FakeClock delays, clock;
  auto jitter = std::make_shared<obfs::Padding>(16, 50);
  jitter->clock = &delays;
  p.conn = Conn::NewConn(p.client, TestCipher());
  p.conn->WithObfs(jitter);
  Outcome out;
  auto started = std::async(std::launch::async, [&] {
    RunStepsAsync(p.conn, std::make_shared<auth::Exchange>(auth::Exchange::Token("", "tok")),
                  clock, std::chrono::seconds(45), out.Done());
  });
  const bool returned = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    delays.Advance(std::chrono::seconds(1));  // lets the stuck caller go
    started.wait();
  }
  EXPECT_TRUE(returned) << "the caller waited out the frame's delay";
  (void)delays.WaitForTimers(1);  // none when the delay drawn was 0
  delays.Advance(std::chrono::milliseconds(50));
  // The server's frames have the same form, without a delay of their own.
  auto server = Conn::NewConn(p.server, TestCipher());
  server->WithObfs(std::make_shared<obfs::Padding>(16, 0));
  p.server->SetReadDeadline(Clock_t::now() + std::chrono::seconds(60));
  auto tok = server->ReadFrame();
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->str(), "tok");
  ASSERT_FALSE(server->WriteFrame(Bytes("AUTH_OK")));
  ASSERT_TRUE(out.Wait());
  EXPECT_FALSE(out.err) << out.err.Message();
}

TEST(StepsAsync, ServerEndsOrSendsWhatIsNoFrame) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  const auto wire = Wire({"AUTH_OK"});
  std::vector<Case> cases = {
      {"ends at once", {}, "read auth reply: EOF"},
      {"ends inside the header", {0, 0}, "read auth reply: unexpected EOF"},
      {"ends after the header", {wire.begin(), wire.begin() + 4}, "read auth reply: EOF"},
      {"ends inside the body", {wire.begin(), wire.end() - 1}, "read auth reply: unexpected EOF"},
      {"a length no frame has", {0, 1, 2, 3}, "read auth reply: tunnel: frame too large: 66051"},
  };
  for (const auto& c : cases) {
    for (bool after_park : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after_park ? ", after a park" : ", already there"));
      Pair p;
      Outcome out;
      rt::FakeClock clock;
      auto start = [&] {
        RunStepsAsync(p.conn, std::make_shared<auth::Exchange>(auth::Exchange::Token("", "t")),
                      clock, std::chrono::seconds(45), out.Done());
      };
      if (after_park) start();
      if (!c.bytes.empty()) p.Send(c.bytes);
      EXPECT_FALSE(p.server->CloseWrite());
      if (!after_park) start();
      ASSERT_TRUE(out.Wait());
      EXPECT_EQ(out.err.Message(), c.want);
    }
  }
}

// A stream that cannot park (a wrapper that does not pass readiness on): the rest of the steps
// runs on a worker with blocking reads, under the same limit.
class NoPark : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
};

TEST(StepsAsync, StreamThatCannotParkWaitsOnAWorker) {
  for (bool answer : {true, false}) {
    auto p = net::TcpPair();
    ASSERT_TRUE(p.ok());
    auto conn = Conn::NewConn(std::make_shared<NoPark>(p->first), TestCipher());
    Outcome out;
    rt::FakeClock clock;
    RunStepsAsync(conn, std::make_shared<auth::Exchange>(auth::Exchange::Token("", "t")), clock,
                  std::chrono::seconds(45), out.Done());
    if (answer) {
      auto wire = Wire({"AUTH_OK"});
      ASSERT_FALSE(net::WriteAll(*p->second, wire).err);
      ASSERT_TRUE(out.Wait());
      EXPECT_FALSE(out.err) << out.err.Message();
    } else {
      clock.Advance(std::chrono::seconds(45));
      ASSERT_TRUE(out.Wait());
      EXPECT_EQ(out.err.Message(), "read auth reply: i/o timeout");
    }
  }
}

// A framed stream (TLS, WebSocket) is woken by part of a record and waits for the rest inside
// its read. That read must never be made on the watch, which serves every other connection: a
// server holding the rest back would stall them all until the set-up's limit.
class RecordConn : public net::ForwardingConn {
 public:
  static constexpr size_t kRecord = 6;
  using ForwardingConn::ForwardingConn;
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
  net::IoResult Read(std::span<uint8_t> b) override {
    const size_t want = std::min(b.size(), kRecord);
    size_t got = 0;
    while (got < want) {
      auto r = inner_->Read(b.subspan(got, want - got));
      got += r.n;
      if (r.err) return {got, r.err};
      if (got < want && !told_.exchange(true)) partial.set_value();
    }
    return {got, {}};
  }
  std::promise<void> partial;  // a read waits inside a record

 private:
  std::atomic<bool> told_{false};
};

TEST(StepsAsync, AFramedStreamsReadNeverWaitsOnTheWatch) {
  auto p = net::TcpPair();
  ASSERT_TRUE(p.ok());
  auto framed = std::make_shared<RecordConn>(p->first);
  auto waiting = framed->partial.get_future();
  auto conn = Conn::NewConn(framed, TestCipher());
  Outcome out;
  rt::FakeClock clock;
  RunStepsAsync(conn, std::make_shared<auth::Exchange>(auth::Exchange::Token("", "t")), clock,
                std::chrono::seconds(45), out.Done());
  auto wire = Wire({"AUTH_OK"});
  wire.resize((wire.size() + RecordConn::kRecord - 1) / RecordConn::kRecord * RecordConn::kRecord);
  ASSERT_FALSE(net::WriteAll(*p->second, std::span(wire).first(1)).err);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  auto served = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(net::ReadableWatch::Shared().Post([served] { served->set_value(); }));
  EXPECT_EQ(served->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the watch waits inside the stream's read";

  ASSERT_FALSE(net::WriteAll(*p->second, std::span(wire).subspan(1)).err);
  ASSERT_TRUE(out.Wait());
  EXPECT_FALSE(out.err) << out.err.Message();
}

}  // namespace
}  // namespace nv::tunnel
