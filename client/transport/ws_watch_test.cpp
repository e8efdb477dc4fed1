// A WebSocket connection read on the watch: TryRead takes only what has come, whatever byte the
// server's frames are cut at (already there or after a park), never calls the carrier's waiting
// Read, stops short of a ping or a close for a Read that answers it, and fails as Read fails;
// set-up steps over it run to the end on the watch.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/transport/ws_conn.h"
#include "client/tunnel/steps_async.h"
#include "client/tunnel/testutil.h"
#include "client/tunnel/testutil_steps.h"
#include "common/encoding.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::Eventually;
using tunnel::testing::Unread;

// A server frame (unmasked): first byte as given (FIN | opcode), the length in its shortest
// form or, with `wide`, in the 64-bit one.
std::string Frame(uint8_t first, std::string_view payload, bool wide = false) {
  std::string f(1, char(first));
  const size_t n = payload.size();
  if (wide || n > 0xFFFF) {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char(uint8_t(uint64_t(n) >> (8 * i)));
  } else if (n < 126) {
    f += char(n);
  } else {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  }
  return f + std::string(payload);
}

std::string Text(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
  return s;
}

constexpr uint8_t kFin = 0x80;

// The carrier under the connection: counts the reads that may wait.
class Carrier : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::IoResult Read(std::span<uint8_t> b) override {
    ++waitingReads;
    return inner_->Read(b);
  }
  net::IoResult TryRead(std::span<uint8_t> b) override { return inner_->TryRead(b); }
  bool ReadsWithoutWaiting() const override { return inner_->ReadsWithoutWaiting(); }
  bool ClosesWithoutWaiting() const override { return inner_->ClosesWithoutWaiting(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
  std::atomic<int> waitingReads{0};
};

struct Link {
  std::shared_ptr<net::FdConn> client, server;
  std::shared_ptr<Carrier> carrier;
  std::shared_ptr<wsConn> conn;
  Link() {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    client = p->first;
    server = p->second;
    carrier = std::make_shared<Carrier>(client);
    conn = wsConn::New(carrier, WsRole::kClient, "", rt::SystemClock());
  }
  void Send(std::string_view b) { ASSERT_FALSE(net::WriteAll(*server, AsBytes(b)).err); }
};

// Reads with TryRead as far as what has come goes, then parks (NotifyReadable) and goes on
// where it is woken: the watch's way. Ends at `want` bytes, a failure, or a park refused.
struct WatchReader : std::enable_shared_from_this<WatchReader> {
  std::shared_ptr<wsConn> conn;
  size_t chunk = 0;
  size_t want = 0;
  std::string got;
  Error err;
  bool refused = false;  // NotifyReadable said it cannot park
  std::atomic<bool> parked{false};
  std::promise<void> ended;

  void Step() {
    parked = false;
    for (;;) {
      uint8_t buf[64];
      auto r = conn->TryRead({buf, std::min(chunk, sizeof buf)});
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) err = r.err;
      if (r.err || got.size() >= want) return ended.set_value();
      if (r.n > 0) continue;
      parked = true;
      if (conn->NotifyReadable([self = shared_from_this()] { self->Step(); })) return;
      parked = false;
      refused = true;
      return ended.set_value();
    }
  }
  bool Wait() { return ended.get_future().wait_for(20s) == std::future_status::ready; }
};

enum class Arrival { kThere, kAfterPark };

// Sends wire to the link's client cut at `cut`: the first piece before `start` runs (already
// there) or after the reader parked, the rest once the first is read.
void Deliver(Link& l, std::string_view wire, size_t cut, Arrival how,
             const std::function<void()>& start, const std::function<bool()>& parked) {
  if (how == Arrival::kThere) {
    l.Send(wire.substr(0, cut));
    start();
  } else {
    start();
    ASSERT_TRUE(Eventually(parked)) << "never parked";
    l.Send(wire.substr(0, cut));
  }
  ASSERT_TRUE(Eventually([&] { return Unread(*l.client) == 0; })) << "first piece never read";
  l.Send(wire.substr(cut));
}

// Messages of every shape a reader meets: a short one, a pong between (dropped), an empty one,
// one in three fragments, a 16-bit length and a 64-bit one.
const std::string& Wire() {
  static const std::string w =
      Frame(kFin | kWsOpBinary, "hello") + Frame(kFin | kWsOpPong, "png") +
      Frame(kFin | kWsOpBinary, "") + Frame(kWsOpText, "ab") + Frame(kWsOpContinuation, "") +
      Frame(kFin | kWsOpContinuation, "cd") + Frame(kFin | kWsOpBinary, Text(130, 'a')) +
      Frame(kFin | kWsOpBinary, Text(20, 'k'), true);
  return w;
}

const std::string& Stream() {
  static const std::string s = "hello" + std::string("abcd") + Text(130, 'a') + Text(20, 'k');
  return s;
}

TEST(WsWatch, TryReadTakesWhatCameAtEveryCut) {
  const std::string& wire = Wire();
  for (size_t chunk : {size_t(7), size_t(64)}) {
    for (Arrival how : {Arrival::kThere, Arrival::kAfterPark}) {
      for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ", cut " + std::to_string(cut) +
                     (how == Arrival::kThere ? ", already there" : ", after a park"));
        Link l;
        auto r = std::make_shared<WatchReader>();
        r->conn = l.conn;
        r->chunk = chunk;
        r->want = Stream().size();
        Deliver(l, wire, cut, how, [&] { r->Step(); }, [&] { return r->parked.load(); });
        ASSERT_TRUE(r->Wait()) << "got " << r->got.size();
        EXPECT_FALSE(r->err) << r->err.Message();
        EXPECT_FALSE(r->refused);
        EXPECT_EQ(r->got, Stream());
        EXPECT_EQ(l.carrier->waitingReads.load(), 0);
        if (HasFailure()) return;
      }
    }
  }
}

// A payload read straight into a large buffer (no copy through the frame layer's) takes what
// has come, too.
TEST(WsWatch, TryReadIntoALargeBuffer) {
  const std::string body = Text(100000, 'x');
  const std::string wire = Frame(kFin | kWsOpBinary, body);
  for (size_t cut : {size_t(1), size_t(4), size_t(5000), wire.size() - 1}) {
    SCOPED_TRACE(cut);
    Link l;
    l.Send(wire.substr(0, cut));
    std::string got;
    std::vector<uint8_t> buf(40000);
    bool sentRest = false;
    while (got.size() < body.size()) {
      auto r = l.conn->TryRead(buf);
      ASSERT_FALSE(r.err) << r.err.Message();
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
      if (r.n > 0) continue;
      if (!sentRest) {
        l.Send(wire.substr(cut));
        sentRest = true;
      }
      auto woke = std::make_shared<std::promise<void>>();
      ASSERT_TRUE(l.conn->NotifyReadable([woke] { woke->set_value(); }));
      ASSERT_EQ(woke->get_future().wait_for(20s), std::future_status::ready);
    }
    EXPECT_EQ(got, body);
    EXPECT_EQ(l.carrier->waitingReads.load(), 0);
  }
}

// A ping or a close is answered, and answering is a write that may wait: TryRead leaves it,
// NotifyReadable says the reader cannot park, and a Read answers it and goes on.
TEST(WsWatch, APingOrACloseIsLeftToARead) {
  for (Arrival how : {Arrival::kThere, Arrival::kAfterPark}) {
    SCOPED_TRACE(how == Arrival::kThere ? "already there" : "after a park");
    {
      Link l;
      auto r = std::make_shared<WatchReader>();
      r->conn = l.conn;
      r->chunk = 64;
      r->want = 4;
      const std::string wire = Frame(kFin | kWsOpBinary, "ab") + Frame(kFin | kWsOpPing, "hey") +
                               Frame(kFin | kWsOpBinary, "cd");
      Deliver(l, wire, wire.size(), how, [&] { r->Step(); }, [&] { return r->parked.load(); });
      ASSERT_TRUE(r->Wait());
      EXPECT_TRUE(r->refused);
      EXPECT_EQ(r->got, "ab");
      uint8_t b[2];
      ASSERT_FALSE(net::ReadFull(*l.conn, b).err);
      EXPECT_EQ(std::string(b, b + 2), "cd");
      (void)l.server->SetReadDeadline(Clock_t::now() + 20s);
      uint8_t pong[2 + 4 + 3];
      ASSERT_FALSE(net::ReadFull(*l.server, pong).err);
      EXPECT_EQ(pong[0], kFin | kWsOpPong);
    }
    {
      Link l;
      auto r = std::make_shared<WatchReader>();
      r->conn = l.conn;
      r->chunk = 64;
      r->want = 100;
      const std::string wire = Frame(kFin | kWsOpBinary, "ab") +
                               Frame(kFin | kWsOpClose, std::string("\x03\xE8", 2) + "bye");
      Deliver(l, wire, wire.size(), how, [&] { r->Step(); }, [&] { return r->parked.load(); });
      ASSERT_TRUE(r->Wait());
      EXPECT_TRUE(r->refused);
      EXPECT_EQ(r->got, "ab");
      uint8_t b;
      EXPECT_EQ(l.conn->Read({&b, 1}).err.Message(), "websocket: close 1000 (normal): bye");
      (void)l.server->SetReadDeadline(Clock_t::now() + 20s);
      uint8_t echo[2 + 4 + 2];
      ASSERT_FALSE(net::ReadFull(*l.server, echo).err);
      EXPECT_EQ(echo[0], kFin | kWsOpClose);
    }
  }
}

// What a waiting Read fails with, TryRead fails with, after the same bytes.
TEST(WsWatch, FailuresAsReadTellsThem) {
  struct Case {
    const char* name;
    std::string bytes;  // then the server ends its side
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an end between messages", Frame(kFin | kWsOpBinary, "hi"), "hi", "EOF"},
      {"an end inside a header", Frame(kFin | kWsOpBinary, "hi") + "\x82", "hi",
       "unexpected EOF"},
      {"an end where a header's length follows", "\x82\x7e", "", "EOF"},
      {"an end inside a payload", Frame(kFin | kWsOpBinary, "hello").substr(0, 4), "he",
       "unexpected EOF"},
      {"an end inside a pong", Frame(kFin | kWsOpPong, "pong").substr(0, 4), "",
       "unexpected EOF"},
      {"reserved bits", "\xc2\x01x", "",
       "websocket: protocol error: reserved bits set (no extension agreed)"},
      {"a masked frame from the server", "\x82\x81" "abcdx", "",
       "websocket: protocol error: server frame masked"},
      {"a long control frame", std::string("\x89\x7e\x00\x80", 4), "",
       "websocket: protocol error: control frame too long"},
      {"an unknown opcode", std::string("\x83\x00", 2), "",
       "websocket: protocol error: unknown opcode 3"},
  };
  for (const Case& c : cases) {
    for (bool tryRead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tryRead ? ", TryRead" : ", Read"));
      Link l;
      l.Send(c.bytes);
      ASSERT_FALSE(l.server->CloseWrite());
      std::string got;
      Error err;
      if (tryRead) {
        auto r = std::make_shared<WatchReader>();
        r->conn = l.conn;
        r->chunk = 64;
        r->want = 1000;
        r->Step();
        ASSERT_TRUE(r->Wait());
        got = r->got;
        err = r->err;
        EXPECT_EQ(l.carrier->waitingReads.load(), 0);
      } else {
        uint8_t buf[64];
        for (;;) {
          auto r = l.conn->Read(buf);
          got.append(reinterpret_cast<char*>(buf), r.n);
          if ((err = r.err)) break;
        }
      }
      EXPECT_EQ(got, c.payload);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// Sign-in and target steps, as a set-up runs them: sends, then reads the answer.
class TwoAnswers : public auth::PayloadSteps {
 public:
  auth::PayloadStep Start() override { return {"sign-in", auth::PayloadStep::Then::kRead, {}}; }
  auth::PayloadStep Feed(std::span<const uint8_t> p) override {
    const std::string got(p.begin(), p.end());
    if (++answers_ == 1 && got == "AUTH_OK") return {"target", auth::PayloadStep::Then::kRead, {}};
    if (answers_ == 2 && got == "OK") return {std::nullopt, auth::PayloadStep::Then::kDone, {}};
    return {std::nullopt, auth::PayloadStep::Then::kFail, Error::New("unexpected " + got)};
  }
  Error SendFailed(const Error& e) override { return Error::Wrap("send", e); }
  Error ReadFailed(const Error& e) override { return Error::Wrap("read", e); }

 private:
  int answers_ = 0;
};

// What the server's tunnel connection puts on its WebSocket for these payloads.
std::string ServerWire(const std::vector<std::string>& payloads) {
  auto rec = std::make_shared<tunnel::testing::Recorder>();
  auto c = tunnel::Conn::NewConn(wsConn::New(rec, WsRole::kServer, "", rt::SystemClock()),
                                 tunnel::testing::TestCipher());
  for (const auto& p : payloads) EXPECT_FALSE(c->WriteFrame(tunnel::testing::Bytes(p)));
  return std::string(rec->bytes.begin(), rec->bytes.end());
}

// Every wait of the steps parks on the watch, and every read after a wake is made there: the
// steps end on the watch (or on the caller's thread, when all had come), never on a worker,
// and the carrier is never read in a way that waits.
TEST(WsWatch, SetUpStepsRunOnTheWatchAtEveryCut) {
  const std::string wire = ServerWire({"AUTH_OK", "OK"});
  const auto caller = std::this_thread::get_id();
  for (Arrival how : {Arrival::kThere, Arrival::kAfterPark}) {
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      SCOPED_TRACE(std::string(how == Arrival::kThere ? "already there" : "after a park") +
                   ", cut " + std::to_string(cut));
      Link l;
      auto conn = tunnel::Conn::NewConn(l.conn, tunnel::testing::TestCipher());
      tunnel::testing::Outcome out;
      std::atomic<bool> onWorker{false};
      rt::FakeClock clock;
      auto done = out.Done();
      Deliver(
          l, wire, cut, how,
          [&] {
            tunnel::RunStepsAsync(conn, std::make_shared<TwoAnswers>(), clock, 45s,
                                  [&, done](Error e) {
                                    onWorker = !net::ReadableWatch::OnWatchThread() &&
                                               std::this_thread::get_id() != caller;
                                    done(std::move(e));
                                  });
          },
          [&] { return Unread(*l.server) > 0; });
      ASSERT_TRUE(out.Wait());
      EXPECT_FALSE(out.err) << out.err.Message();
      EXPECT_FALSE(onWorker.load()) << "the steps ended on a worker";
      EXPECT_EQ(l.carrier->waitingReads.load(), 0);
      auto server = tunnel::Conn::NewConn(wsConn::New(l.server, WsRole::kServer, "",
                                                      rt::SystemClock()),
                                          tunnel::testing::TestCipher());
      (void)l.server->SetReadDeadline(Clock_t::now() + 20s);
      for (const char* want : {"sign-in", "target"}) {
        auto p = server->ReadFrame();
        ASSERT_TRUE(p.ok()) << p.error().Message();
        EXPECT_EQ(p->str(), want);
      }
      conn->Close();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace nv::transport
