/*
 * Tests the parsing of -forward, the start-up's refusal of a malformed value, the blocking dialler
 * and the forward itself over loopback sockets. RecordingTransport makes a set-up fail in the dial
 * or in the sign-in, while EchoTunnel skips both and supplies ready tunnel connections. The
 * forward tests run RunTCPForward on a thread of its own, wait for its log line before connecting,
 * and end it by cancelling the context and then joining.
 */
#include "client/clientapp/localproxy/forward.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testutil_log.h"
#include "client/crypto/cipher.h"
#include "common/net/socket.h"

namespace nv::clientapp {
namespace {

TEST(ParseForward, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string local, target;
  };
  const Case cases[] = {
      {"8080:db.internal:5432", true, "127.0.0.1:8080", "db.internal:5432"},
      {"0.0.0.0:8080:db.internal:5432", true, "0.0.0.0:8080", "db.internal:5432"},
      {":8080:db.internal:5432", true, ":8080", "db.internal:5432"},  // every interface
      {"x:y:z", true, "127.0.0.1:x", "y:z"},                          // pieces are not checked here
      {"a:8080:h:1:2", false, "", ""},
      {"8080:h", false, "", ""},
      {"8080", false, "", ""},
      {"", false, "", ""},
      {"8080:::1:22", false, "", ""},  // an IPv6 literal cannot be written
  };
  for (const auto& c : cases) {
    auto got = ParseForward(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // A refused input has no addresses to compare, and reading through the empty optional would be
    // undefined.
    if (!got) continue;
    EXPECT_EQ(got->localAddr, c.local) << c.in;
    EXPECT_EQ(got->target, c.target) << c.in;
  }
}

TEST(StartForward, MalformedValueEndsTheStartUp) {
  Options o;
  // Five pieces, so parsing fails before StartForward needs anything else from st. The inner
  // quotes show that the message escapes the value.
  o.forward = "a:b:c:d:\"e\"";
  StartupState st;
  st.opts = &o;
  EXPECT_EQ(StartForward(st).Message(),
            "forward: expected format localAddr:remoteHost:remotePort, got \"a:b:c:d:\\\"e\\\"\"");
}

// Dials what it is asked to and records the address; the far end of each connection it hands
// out closes at once, so a sign-in over it fails.
class RecordingTransport : public transport::Transport {
 public:
  Result<net::StreamConnPtr> Dial(const std::string& address) override {
    std::lock_guard<std::mutex> g(mu);
    // Recorded before the failure below, so refused dials show up in the list too.
    dialled.push_back(address);
    if (address == "down:1") return Error::New("dial tcp down:1: connection refused");
    auto pair = net::TcpPair();
    if (!pair) return pair.error();
    pair->second->Close();
    // A second reference to the connection, kept so the test can look at it after the set-up has
    // dropped its own.
    raws.push_back(pair->first);
    return net::StreamConnPtr(pair->first);
  }
  Result<std::unique_ptr<transport::Listener>> Listen(const std::string&) override {
    return Error::New("no listening");
  }
  std::string TypeName() const override { return "*transport.Recording"; }

  std::mutex mu;
  std::vector<std::string> dialled;
  std::vector<std::shared_ptr<net::FdConn>> raws;
};

TEST(DialTunnel, ReadsTheServerPerCallAndClosesWhatFailed) {
  auto tr = std::make_shared<RecordingTransport>();
  auto server = std::make_shared<ServerHolder>("a:1");
  SOCKSShared shared;
  shared.tr = tr;
  shared.store = std::make_shared<TokenHolder>("token");
  shared.devKey = std::make_shared<DeviceKeyHolder>();
  auto dial = makeDialTunnel(server, std::make_shared<const SOCKSShared>(shared));

  // The dial itself succeeds; it is the sign-in that fails, as the far end is already closed,
  // hence the "auth: " prefix.
  auto first = dial("db:5432");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message().rfind("auth: ", 0), 0u) << first.error().Message();
  server->Store("down:1");  // server selection moved on
  auto second = dial("db:5432");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "dial tcp down:1: connection refused");  // unchanged

  std::lock_guard<std::mutex> g(tr->mu);
  EXPECT_EQ(tr->dialled, (std::vector<std::string>{"a:1", "down:1"}));
  // One entry for two dials, since "down:1" fails before a pair is made.
  ASSERT_EQ(tr->raws.size(), 1u);
  uint8_t b[1];
  // kClosed tells that this end was closed. Had only the far end closed, the read would report the
  // end of the stream instead.
  EXPECT_TRUE(tr->raws[0]->Read(b).err.IsKind(ErrKind::kClosed));  // closed by the failed set-up
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Port 0 lets the system choose a free port. The listener goes away on return so that the forward
// can bind the address; an empty string means listening failed.
std::string FreeLoopbackAddr() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  return l.ok() ? (*l)->LocalAddr().address : "";
}

// A dialer whose tunnel ends in this process: its server side answers every payload with
// "echo:" and the payload.
struct EchoTunnel {
  std::vector<std::string> targets;
  // Guards targets, which the dialler fills on worker threads while the test reads it.
  std::mutex mu;

  TunnelDialer Dialer() {
    // Captures this, so the EchoTunnel must outlive the forward that uses its dialler.
    return [this](const std::string& target) -> Result<tunnel::ConnPtr> {
      {
        std::lock_guard<std::mutex> g(mu);
        targets.push_back(target);
      }
      auto pair = net::TcpPair();
      if (!pair) return pair.error();
      std::array<uint8_t, 32> key{};
      // Both ends get the same key, or neither could read the other's frames.
      auto client = tunnel::Conn::NewConn(pair->first, *crypto::Cipher::NewChaCha20(key));
      auto server = tunnel::Conn::NewConn(pair->second, *crypto::Cipher::NewChaCha20(key));
      // Holds only the server end, so the detached thread does not depend on the EchoTunnel. It
      // ends when a read or a write fails, as after the client end closes.
      std::thread([server] {
        for (;;) {
          auto p = server->ReadFrame();
          if (!p) break;
          if (server->WriteFrame(Bytes("echo:" + std::string(p->str())))) break;
        }
        server->Close();
      }).detach();
      return client;
    };
  }
};

TEST(RunTCPForward, CarriesEachConnectionThroughItsOwnTunnel) {
  LogLines logs;
  std::string local = FreeLoopbackAddr();
  EchoTunnel tunnel;
  auto counters = std::make_shared<tunnel::ByteCounters>();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread fwd(
      [&] { RunTCPForward(local, "db.internal:5432", openOnWorker(tunnel.Dialer()), counters, ctx); });
  ASSERT_GE(logs.Wait("forward: " + local + " → db.internal:5432"), 0);

  for (int i = 0; i < 2; ++i) {
    auto c = net::DialTCPTimeout(local, std::chrono::seconds(5));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (void)net::WriteAll(**c, Bytes("hi"));
    // Seven bytes for "echo:hi": five of prefix and two of payload. ReadFull needs the exact
    // length, as the connection stays open after the answer.
    std::string got(7, '\0');
    (*c)->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    auto r = net::ReadFull(**c, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(got, "echo:hi");
    (*c)->Close();
  }
  // The relay adds right after each read or write, on its own tasks.
  for (auto end = Clock_t::now() + std::chrono::seconds(10);
       (counters->Out != 4 || counters->In != 14) && Clock_t::now() < end;) {
    std::this_thread::yield();
  }
  // Two connections each send the 2 bytes of "hi", 4 in all, and each gets 7 back, 14 in all.
  // Payload is counted, not the tunnel's framing.
  EXPECT_EQ(counters->Out.load(), 4);  // from the local clients into the tunnel
  EXPECT_EQ(counters->In.load(), 14);  // from the tunnel to the local clients
  {
    std::lock_guard<std::mutex> g(tunnel.mu);
    // The same target twice: one dial for each local connection, with no tunnel reused.
    EXPECT_EQ(tunnel.targets, (std::vector<std::string>{"db.internal:5432", "db.internal:5432"}));
  }
  // Cancelling ends the accept loop; without it the join would wait for ever.
  cancel();
  fwd.join();
}

TEST(RunTCPForward, FailuresAreLogged) {
  LogLines logs;
  // A dial failure closes the local connection and the forward goes on.
  std::string local = FreeLoopbackAddr();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  TunnelDialer failing = [](const std::string&) -> Result<tunnel::ConnPtr> {
    return Error::New("auth: token rejected");
  };
  std::thread fwd([&] { RunTCPForward(local, "h:1", openOnWorker(failing), nullptr, ctx); });
  ASSERT_GE(logs.Wait("forward: " + local + " → h:1"), 0);
  // The second round shows that the forward still accepts after a failed set-up.
  for (int i = 0; i < 2; ++i) {
    auto c = net::DialTCPTimeout(local, std::chrono::seconds(5));
    ASSERT_TRUE(c.ok());
    (*c)->SetDeadline(Clock_t::now() + std::chrono::seconds(10));
    uint8_t b[1];
    // The client sees a plain end of stream, with no byte before it, because this door sends no
    // refusal of its own.
    EXPECT_TRUE((*c)->Read(b).err.Is(ErrEOF));
  }
  EXPECT_GE(logs.Wait("forward: dial tunnel: auth: token rejected"), 0);

  // A second forward on the same address cannot listen: logged, and it returns.
  RunTCPForward(local, "h:1", openOnWorker(failing), nullptr);
  // The first forward still holds the address, so this call returns on the test's own thread. Only
  // the start of the line is matched, as the system's wording follows it.
  EXPECT_GE(logs.Wait("forward: listen " + local + ": "), 0);
  cancel();
  fwd.join();
}

}  // namespace
}  // namespace nv::clientapp
