// The TUN connection set-up against a scripted server over a socket pair: the frames it sends,
// the step each failure is reported under, what stays open, and the one 45 s deadline, measured
// on a fake clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/clientapp/tunmode/tun_run.h"
#include "client/crypto/cipher.h"
#include "client/hostnet/hostnet_fake.h"
#include "client/tun/assignment.h"
#include "client/tunnel/conn.h"
#include "common/net/socket.h"
#include "common/rt/clock.h"

namespace nv::clientapp {
namespace {

using namespace std::chrono_literals;

// The dialled stream as the set-up sees it. Deadlines are taken on the test's fake clock: the
// stream records them and, when one falls due there, expires the socket's own deadline at once,
// so a blocked read or write fails as it would on a real connection at that moment.
class SetupConn : public net::StreamConn {
 public:
  SetupConn(net::StreamConnPtr inner, rt::FakeClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  ~SetupConn() override {
    if (timer_) timer_->Stop();
  }

  net::IoResult Read(std::span<uint8_t> b) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      reading_ = true;
    }
    cv_.notify_all();
    return inner_->Read(b);
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    if (refuseWrites) return {0, Error::New("write refused")};
    return inner_->Write(b);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Time t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (t == kNoDeadline ? refuseClear : refuseSet) return Error::New("deadline refused");
    deadlines_.push_back(t);
    if (timer_) timer_->Stop();
    timer_ = nullptr;
    if (t == kNoDeadline) return inner_->SetDeadline(kNoDeadline);
    timer_ = clock_.AfterFunc(t - clock_.Now(), [this] {
      expired = true;
      inner_->SetDeadline(Time(1ns));  // long past on the real clock
    });
    return {};
  }
  Error SetReadDeadline(Time) override { return Error::New("unexpected read deadline"); }
  Error SetWriteDeadline(Time) override { return Error::New("unexpected write deadline"); }

  // Blocks (in real time) until the set-up has started reading.
  bool WaitReading() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return reading_; });
  }
  std::vector<Time> Deadlines() {
    std::lock_guard<std::mutex> g(mu_);
    return deadlines_;
  }

  bool refuseSet = false, refuseClear = false, refuseWrites = false;
  std::atomic<bool> expired{false};

 private:
  net::StreamConnPtr inner_;
  rt::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  std::vector<Time> deadlines_;
  rt::TimerPtr timer_;
};

// Reads the assignment from the wire as the real host layer does; checks that the sign-in lock
// is already free by then.
class WireTun : public hostnet::FakeHostNet {
 public:
  Result<hostnet::Assignment> Handshake(tunnel::Conn& conn) override {
    if (mu && mu->try_lock()) {
      mu->unlock();
    } else if (mu) {
      lockHeldInHandshake = true;
    }
    auto a = tun::Handshake(conn);
    if (!a.ok()) return a.error();
    hostnet::Assignment out;
    out.CIDR = a->CIDR;
    out.Gateway = a->Gateway;
    return out;
  }
  std::mutex* mu = nullptr;
  bool lockHeldInHandshake = false;
};

const std::array<uint8_t, 32> kKey = {7, 1, 2, 3};

// The server end: reads what the client sends until the client closes, answering the first
// frame with `reply` (none when empty).
struct Server {
  Server(net::StreamConnPtr raw, bool sequencing, std::string reply) {
    conn = tunnel::Conn::NewConn(raw, *crypto::Cipher::NewChaCha20(kKey));
    if (sequencing) conn->WithSequencing();
    thread = std::thread([this, reply] {
      for (;;) {
        auto p = conn->ReadFrame();
        if (!p.ok()) {
          last = p.error();
          return;
        }
        frames.emplace_back(p->str());
        if (frames.size() == 1 && !reply.empty()) {
          conn->WriteFrame({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
        }
      }
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  ~Server() {
    conn->Close();
    Join();
  }
  tunnel::ConnPtr conn;
  std::thread thread;
  std::vector<std::string> frames;
  Error last;
};

TEST(TUNSetup, StepsFramesAndFailures) {
  struct Case {
    std::string name;
    bool blockTrackers = false;
    bool replay = false;
    std::string reply = "10.90.0.2/24 gw=10.90.0.1 dns=10.90.0.1";
    std::function<void(SetupConn&)> spoil;
    Error signIn;
    std::string stage;  // empty: connected
    std::string want;   // the error text
  };
  const std::vector<Case> cases = {
      {"plain"},
      {"block trackers", true},
      {"replay protection", false, true},
      {"deadline refused",
       false,
       false,
       "",
       [](SetupConn& c) { c.refuseSet = true; },
       {},
       "set handshake deadline",
       "set handshake deadline: deadline refused"},
      {"sign-in refused", false, false, "", nullptr,
       Error::New("AUTH_ERR invalid or expired token"), "auth",
       "auth: AUTH_ERR invalid or expired token"},
      {"announce not sent",
       false,
       false,
       "",
       [](SetupConn& c) { c.refuseWrites = true; },
       {},
       "mode announce",
       ""},
      {"assignment refused",
       false,
       false,
       "ERR: no addresses left",
       nullptr,
       {},
       "handshake",
       "handshake: tun handshake: server refused: no addresses left"},
      {"assignment unreadable",
       false,
       false,
       "garbage",
       nullptr,
       {},
       "handshake",
       "handshake: tun handshake: unexpected assignment \"garbage\""},
      {"deadline not cleared",
       false,
       false,
       "10.90.0.2/24 gw=10.90.0.1",
       [](SetupConn& c) { c.refuseClear = true; },
       {},
       "clear handshake deadline",
       "clear handshake deadline: deadline refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rt::FakeClock clock;
    const Time start = clock.Now();
    auto pair = net::SocketPair();
    ASSERT_TRUE(pair.ok());
    auto raw = std::make_shared<SetupConn>(pair->first, clock);
    if (tc.spoil) tc.spoil(*raw);
    Server server(pair->second, tc.replay, tc.reply);
    std::mutex authMu;
    WireTun tun;
    tun.mu = &authMu;
    bool lockedInSignIn = false;

    TUNSetupArgs a;
    a.tun = &tun;
    a.key = kKey;
    a.clock = &clock;
    a.authMu = &authMu;
    a.blockTrackers = tc.blockTrackers;
    a.replayProtect = tc.replay;
    a.signIn = [&](tunnel::Conn& c) {
      lockedInSignIn = !authMu.try_lock();
      if (!lockedInSignIn) authMu.unlock();
      if (tc.signIn) return tc.signIn;
      // With replay protection the sign-in frames already carry sequence numbers: a server
      // that expects them reads this one only if so.
      std::string hello = "AUTH token";
      return tc.replay ? c.WriteFrame({reinterpret_cast<const uint8_t*>(hello.data()), 10})
                       : Error();
    };
    TUNSetup r = establishPrimaryTUN(raw, a);
    EXPECT_TRUE(lockedInSignIn || tc.stage == "set handshake deadline");
    EXPECT_FALSE(tun.lockHeldInHandshake);

    if (tc.stage.empty()) {
      ASSERT_TRUE(r.conn) << r.err.Message();
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.assignment.CIDR, "10.90.0.2/24");
      EXPECT_EQ(r.assignment.Gateway, "10.90.0.1");
      EXPECT_EQ(raw->Deadlines(), (std::vector<Time>{start + 45s, kNoDeadline}));
      // The announce is the first frame after the sign-in, exactly these bytes.
      r.conn->Close();
      server.Join();
      std::vector<std::string> want;
      if (tc.replay) want.push_back("AUTH token");
      want.push_back(tc.blockTrackers ? "TUN block-trackers=1" : "TUN");
      EXPECT_EQ(server.frames, want);
      continue;
    }
    EXPECT_FALSE(r.conn);
    if (r.conn) r.conn->Close();
    EXPECT_EQ(r.stage, tc.stage);
    if (!tc.want.empty()) {
      EXPECT_EQ(r.err.Message(), tc.want);
    } else {
      EXPECT_TRUE(r.err.Message().starts_with(tc.stage + ": ")) << r.err.Message();
    }
    // Whatever the step, the server sees the stream end: nothing is left open.
    server.Join();
    EXPECT_TRUE(server.last.Is(ErrEOF)) << server.last.Message();
  }
}

// A server that accepts the connection and then says nothing: the set-up ends 45 s after it
// began, under the step that was waiting, and closes the stream.
TEST(TUNSetup, SilentServerEndsTheSetUpAt45s) {
  for (std::string stage : {"auth", "handshake"}) {
    SCOPED_TRACE(stage);
    rt::FakeClock clock;
    auto pair = net::SocketPair();
    ASSERT_TRUE(pair.ok());
    auto raw = std::make_shared<SetupConn>(pair->first, clock);
    Server server(pair->second, false, "");
    WireTun tun;
    TUNSetupArgs a;
    a.tun = &tun;
    a.key = kKey;
    a.clock = &clock;
    // A sign-in that waits for the server's answer, or one that is done at once.
    a.signIn = [&](tunnel::Conn& c) {
      if (stage != "auth") return Error();
      auto p = c.ReadFrame();
      return p.ok() ? Error::New("unexpected answer") : p.error();
    };
    TUNSetup r;
    std::thread setup([&] { r = establishPrimaryTUN(raw, a); });
    ASSERT_TRUE(raw->WaitReading());
    clock.Advance(45s - 1ms);
    EXPECT_FALSE(raw->expired);
    clock.Advance(1ms);
    EXPECT_TRUE(raw->expired);
    setup.join();
    EXPECT_FALSE(r.conn);
    if (r.conn) r.conn->Close();
    EXPECT_EQ(r.stage, stage);
    EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
    EXPECT_TRUE(r.err.Message().starts_with(stage + ": ")) << r.err.Message();
    server.Join();
    EXPECT_TRUE(server.last.Is(ErrEOF)) << server.last.Message();
  }
}

}  // namespace
}  // namespace nv::clientapp
