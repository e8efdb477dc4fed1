#include "client/clientapp/localproxy/http_connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/clientapp/localproxy/http_head.h"
#include "common/log.h"
#include "common/net/socket.h"

namespace nv::proxy {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Everything the peer sends until it closes (or 10 s pass).
std::string ReadAll(net::StreamConn& c) {
  c.SetDeadline(Clock_t::now() + std::chrono::seconds(10));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

// A ConnectFunc double that records its calls and, when it opens, echoes what the client sends
// back with a prefix.
struct FakeConnect {
  Error err;
  bool noRelay = false;
  std::vector<std::string> targets;
  std::atomic<int> closed{0};

  ConnectFunc Func() {
    return [this](const std::string& target) -> Connected {
      targets.push_back(target);
      Connected c;
      c.closer = [this] { closed++; };
      c.err = err;
      if (!noRelay) {
        c.relay = [](net::StreamConnPtr client) {
          uint8_t buf[256];
          auto r = client->Read(buf);
          std::string got(reinterpret_cast<char*>(buf), r.n);
          (void)net::WriteAll(*client, Bytes("echo:" + got));
          client->Close();
        };
      }
      return c;
    };
  }
};

// Runs serveConnect on one end of a loopback pair; the request (sent as one write) and any
// `after` bytes come from the other end, which then reads everything the proxy sends.
std::string Exchange(const std::string& request, FakeConnect& fake, bool closeAfter = false) {
  auto pair = net::TcpPair();
  EXPECT_TRUE(pair.ok());
  auto [client, server] = *pair;
  std::thread srv([server = server, f = fake.Func()] { serveConnect(server, f); });
  (void)net::WriteAll(*client, Bytes(request));
  if (closeAfter) client->CloseWrite();
  std::string got = ReadAll(*client);
  srv.join();
  client->Close();
  return got;
}

TEST(ServeConnect, Replies) {
  const std::string big(kMaxHeadBytes, 'h');
  struct Case {
    std::string name;
    std::string request;
    Error connectErr;
    bool noRelay;
    std::string want;
    bool connectCalled;
  };
  const Case cases[] = {
      {"opened",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nping",
       {},
       false,
       std::string(kReply200) + "echo:ping",
       true},
      {"GET",
       "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {},
       false,
       std::string(kReply405),
       false},
      {"bad target",
       "CONNECT [1.2.3.4]:443 HTTP/1.1\r\n\r\n",
       {},
       false,
       std::string(kReply400),
       false},
      {"port 0",
       "CONNECT example.com:0 HTTP/1.1\r\n\r\n",
       {},
       false,
       std::string(kReply400),
       false},
      {"garbage", "hello\r\n\r\n", {}, false, std::string(kReply400), false},
      // Exactly the limit and still no end of head: the proxy has read everything sent, so its
      // close cannot reset the connection before the client has the reply.
      {"head too large",
       ("CONNECT a:1 HTTP/1.1\r\nX: " + big).substr(0, kMaxHeadBytes),
       {},
       false,
       std::string(kReply431),
       false},
      {"tunnel refused", "CONNECT a.example:22 HTTP/1.1\r\n\r\n",
       Error::New("server rejected a.example:22: no"), false, std::string(kReply502), true},
      {"no relay", "CONNECT a.example:22 HTTP/1.1\r\n\r\n", {}, true, std::string(kReply502), true},
  };
  for (const auto& c : cases) {
    FakeConnect fake;
    fake.err = c.connectErr;
    fake.noRelay = c.noRelay;
    EXPECT_EQ(Exchange(c.request, fake), c.want) << c.name;
    EXPECT_EQ(fake.targets.size(), c.connectCalled ? 1u : 0u) << c.name;
    // Whatever connect made is closed once the client is done, failures included.
    EXPECT_EQ(fake.closed.load(), c.connectCalled ? 1 : 0) << c.name;
  }
}

TEST(ServeConnect, ClientThatSendsNothingGetsNoReply) {
  FakeConnect fake;
  EXPECT_EQ(Exchange("", fake, /*closeAfter=*/true), "");
  EXPECT_TRUE(fake.targets.empty());
}

TEST(ServeConnect, TargetReachesConnectNormalised) {
  FakeConnect fake;
  Exchange("CONNECT [::1] HTTP/1.1\r\n\r\nx", fake);
  ASSERT_EQ(fake.targets.size(), 1u);
  EXPECT_EQ(fake.targets[0], "[::1]:443");
}

// Bytes the client sent in the same packet as its request reach the relay first, ahead of
// what it sends after the 200.
TEST(ServeConnect, BytesBehindTheHeadAreRelayedFirst) {
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto [client, server] = *pair;
  std::string relayed;
  ConnectFunc connect = [&](const std::string&) -> Connected {
    return {[&](net::StreamConnPtr c) { relayed = ReadAll(*c); }, nullptr, Error()};
  };
  std::thread srv([server = server, connect] { serveConnect(server, connect); });
  (void)net::WriteAll(*client, Bytes("CONNECT a:443 HTTP/1.1\r\n\r\n\x16\x03\x01-hello"));
  std::string reply(kReply200.size(), '\0');
  auto r = net::ReadFull(*client, {reinterpret_cast<uint8_t*>(reply.data()), reply.size()});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(reply, kReply200);
  (void)net::WriteAll(*client, Bytes("-later"));
  client->CloseWrite();
  srv.join();
  EXPECT_EQ(relayed, "\x16\x03\x01-hello-later");
  client->Close();
}

// Records the deadlines serveConnect sets instead of applying them (a fake clock's times are
// long past in real time).
class DeadlineRecorder : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Error SetDeadline(Time t) override {
    std::lock_guard<std::mutex> g(mu);
    deadlines.push_back(t);
    return {};
  }
  std::mutex mu;
  std::vector<Time> deadlines;
};

// Opening the destination may outlast the first 10 s: the reply then gets a fresh 10 s counted
// from when the opening ended, and the relay runs without a deadline.
TEST(ServeConnect, FreshDeadlineAfterASlowConnect) {
  for (bool fails : {false, true}) {
    rt::FakeClock clock;
    Time start = clock.Now();
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    auto [client, server] = *pair;
    auto rec = std::make_shared<DeadlineRecorder>(server);
    ConnectFunc connect = [&](const std::string&) -> Connected {
      clock.Advance(std::chrono::seconds(30));
      if (fails) return {nullptr, nullptr, Error::New("dial: slow and failed")};
      return {[](net::StreamConnPtr c) { c->Close(); }, nullptr, Error()};
    };
    std::thread srv([&] { serveConnect(rec, connect, clock); });
    (void)net::WriteAll(*client, Bytes("CONNECT a:443 HTTP/1.1\r\n\r\n"));
    std::string got = ReadAll(*client);
    srv.join();
    EXPECT_EQ(got, fails ? kReply502 : kReply200);
    std::vector<Time> want = {start + kClientTimeout,
                              start + std::chrono::seconds(30) + kClientTimeout};
    if (!fails) want.push_back(kNoDeadline);
    EXPECT_EQ(rec->deadlines, want) << (fails ? "failing" : "opening");
    client->Close();
  }
}

TEST(ListenHTTPConnect, ListenFailureIsReturned) {
  auto busy = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string addr = (*busy)->LocalAddr().address;
  Error e = ListenHTTPConnect(addr, [](const std::string&) { return Connected{}; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("http-proxy: listen " + addr + ": ", 0), 0u) << e.Message();
}

TEST(ListenHTTPConnect, ServesUntilCancelled) {
  auto probe = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  std::string addr = (*probe)->LocalAddr().address;
  probe->reset();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  FakeConnect fake;
  Error result = Error::New("still running");
  std::thread srv([&, f = fake.Func()] { result = ListenHTTPConnect(addr, f, ctx); });
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return !lines.empty(); }));
    EXPECT_NE(lines[0].find("http-proxy: listening on " + addr), std::string::npos) << lines[0];
  }
  auto c = net::DialTCPTimeout(addr, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (void)net::WriteAll(**c, Bytes("CONNECT a:1 HTTP/1.1\r\n\r\nhi"));
  EXPECT_EQ(ReadAll(**c), std::string(kReply200) + "echo:hi");
  cancel();
  srv.join();
  log::SetSink(nullptr);
  EXPECT_FALSE(result) << result.Message();
}

// Bytes that came behind the request head are readable at once, though the socket has nothing;
// once they are read, waiting goes to the socket.
TEST(PeekedConn, WaitReadableSeesTheBufferedBytesFirst) {
  auto p = net::TcpPair();
  ASSERT_TRUE(p);
  auto [a, b] = *p;
  peekedConn c(b, "hi");
  EXPECT_FALSE(c.WaitReadable());
  uint8_t buf[8];
  auto r = c.Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hi");
  ASSERT_FALSE(c.SetReadDeadline(Clock_t::now() - std::chrono::seconds(1)));
  EXPECT_TRUE(c.WaitReadable().IsKind(ErrKind::kTimeout));  // now it waits on the socket
}

// A browser set to use the proxy for plain http://, or a site the tunnel cannot reach, shows the
// answer's body: it says what happened, and its length is the one announced.
TEST(ServeConnect, RefusalsSayWhy) {
  const struct {
    std::string request;
    Error connectErr;
    std::string says;
  } cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", {}, "use the SOCKS port"},
      {"CONNECT a.example:22 HTTP/1.1\r\n\r\n", Error::New("server rejected a.example:22: no"),
       "could not open the tunnel"},
  };
  for (const auto& c : cases) {
    FakeConnect fake;
    fake.err = c.connectErr;
    std::string reply = Exchange(c.request, fake);
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    std::string body = reply.substr(end + 4);
    EXPECT_NE(body.find(c.says), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << reply;
  }
}

}  // namespace
}  // namespace nv::proxy
