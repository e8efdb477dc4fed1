#include "client/clientapp/localproxy/http_connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/clientapp/localproxy/http_head.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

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

// An OpenFunc double that records its calls and answers as the real one does, on a thread of its
// own: 502 when told to fail, else 200, and then it echoes what the client sends back with a
// prefix.
struct FakeOpen {
  bool fail = false;
  std::mutex mu;
  std::vector<std::string> targets;

  OpenFunc Func() {
    return [this](Request req) {
      {
        std::lock_guard<std::mutex> g(mu);
        targets.push_back(req.target);
      }
      std::thread([req = std::move(req), fail = fail]() mutable {
        if (fail) {
          AnswerFailed(*req.client);
          req.client->Close();
          return;
        }
        net::StreamConnPtr s = AnswerOpened(req.client, std::move(req.rest));
        if (s) {
          uint8_t buf[256];
          auto r = s->Read(buf);
          std::string got(reinterpret_cast<char*>(buf), r.n);
          (void)net::WriteAll(*s, Bytes("echo:" + got));
        }
        req.client->Close();
      }).detach();
    };
  }
  size_t Calls() {
    std::lock_guard<std::mutex> g(mu);
    return targets.size();
  }
};

// Hands the request of the one client it is called for to the test.
struct OneRequest {
  std::promise<Request> got;
  OpenFunc Func() {
    return [this](Request req) { got.set_value(std::move(req)); };
  }
};

// Runs serveConnect on one end of a loopback pair; the request (sent as one write) and any
// `after` bytes come from the other end, which then reads everything the proxy sends.
std::string Exchange(const std::string& request, FakeOpen& fake, bool closeAfter = false) {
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
    bool fails;
    std::string want;
    bool opened;
  };
  const Case cases[] = {
      {"opened",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nping",
       false,
       std::string(kReply200) + "echo:ping",
       true},
      {"GET",
       "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       false,
       std::string(kReply405),
       false},
      {"bad target",
       "CONNECT [1.2.3.4]:443 HTTP/1.1\r\n\r\n",
       false,
       std::string(kReply400),
       false},
      {"port 0",
       "CONNECT example.com:0 HTTP/1.1\r\n\r\n",
       false,
       std::string(kReply400),
       false},
      {"garbage", "hello\r\n\r\n", false, std::string(kReply400), false},
      // Exactly the limit and still no end of head: the proxy has read everything sent, so its
      // close cannot reset the connection before the client has the reply.
      {"head too large",
       ("CONNECT a:1 HTTP/1.1\r\nX: " + big).substr(0, kMaxHeadBytes),
       false,
       std::string(kReply431),
       false},
      {"tunnel refused", "CONNECT a.example:22 HTTP/1.1\r\n\r\n", true, std::string(kReply502),
       true},
  };
  for (const auto& c : cases) {
    FakeOpen fake;
    fake.fail = c.fails;
    EXPECT_EQ(Exchange(c.request, fake), c.want) << c.name;
    EXPECT_EQ(fake.Calls(), c.opened ? 1u : 0u) << c.name;
  }
}

TEST(ServeConnect, ClientThatSendsNothingGetsNoReply) {
  FakeOpen fake;
  EXPECT_EQ(Exchange("", fake, /*closeAfter=*/true), "");
  EXPECT_EQ(fake.Calls(), 0u);
}

TEST(ServeConnect, TargetReachesConnectNormalised) {
  FakeOpen fake;
  Exchange("CONNECT [::1] HTTP/1.1\r\n\r\nx", fake);
  std::lock_guard<std::mutex> g(fake.mu);
  ASSERT_EQ(fake.targets.size(), 1u);
  EXPECT_EQ(fake.targets[0], "[::1]:443");
}

// Bytes the client sent in the same packet as its request reach the relay first, ahead of
// what it sends after the 200.
TEST(ServeConnect, BytesBehindTheHeadAreRelayedFirst) {
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto [client, server] = *pair;
  OneRequest one;
  std::thread srv([server = server, open = one.Func()] { serveConnect(server, open); });
  (void)net::WriteAll(*client, Bytes("CONNECT a:443 HTTP/1.1\r\n\r\n\x16\x03\x01-hello"));
  auto fut = one.got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Request req = fut.get();
  net::StreamConnPtr s = AnswerOpened(req.client, std::move(req.rest));
  ASSERT_TRUE(s);
  std::string reply(kReply200.size(), '\0');
  auto r = net::ReadFull(*client, {reinterpret_cast<uint8_t*>(reply.data()), reply.size()});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(reply, kReply200);
  (void)net::WriteAll(*client, Bytes("-later"));
  client->CloseWrite();
  EXPECT_EQ(ReadAll(*s), "\x16\x03\x01-hello-later");
  srv.join();
  s->Close();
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

// Opening the destination may outlast the first 10 s: the answer then gets a fresh 10 s counted
// from when the opening ended, and the relay runs without a deadline.
TEST(ServeConnect, FreshDeadlineAfterASlowConnect) {
  for (bool fails : {false, true}) {
    rt::FakeClock clock;
    Time start = clock.Now();
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    auto [client, server] = *pair;
    auto rec = std::make_shared<DeadlineRecorder>(server);
    OneRequest one;
    std::thread srv([&, open = one.Func()] { serveConnect(server, open, clock); });
    (void)net::WriteAll(*client, Bytes("CONNECT a:443 HTTP/1.1\r\n\r\n"));
    auto fut = one.got.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Request req = fut.get();
    EXPECT_EQ(req.client, server);
    clock.Advance(std::chrono::seconds(30));  // the tunnel took its time
    if (fails) {
      AnswerFailed(*rec, clock);
    } else {
      EXPECT_TRUE(AnswerOpened(rec, "", clock));
    }
    req.client->Close();
    std::string got = ReadAll(*client);
    srv.join();
    EXPECT_EQ(got, fails ? kReply502 : kReply200);
    std::vector<Time> want = {start + std::chrono::seconds(30) + kClientTimeout};
    if (!fails) want.push_back(kNoDeadline);
    std::lock_guard<std::mutex> g(rec->mu);
    EXPECT_EQ(rec->deadlines, want) << (fails ? "failing" : "opening");
    client->Close();
  }
}

TEST(ListenHTTPConnect, ListenFailureIsReturned) {
  auto busy = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string addr = (*busy)->LocalAddr().address;
  Error e = ListenHTTPConnect(addr, [](Request) {});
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
  FakeOpen fake;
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
    bool fails;
    std::string says;
  } cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", false,
       "use the SOCKS port"},
      {"CONNECT a.example:22 HTTP/1.1\r\n\r\n", true, "could not open the tunnel"},
  };
  for (const auto& c : cases) {
    FakeOpen fake;
    fake.fail = c.fails;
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

// The head read on the watch, over real sockets, cut at every byte: the first part is there
// before the read starts, the rest comes after it parked (all of it already there, and all of it
// after a park, at the two ends). The head and the bytes behind it come out the same each time.
TEST(ReadRequestHeadAsync, SplitAtEveryByteAlreadyThereOrAfterAPark) {
  const std::string head = "CONNECT example.com HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n";
  const std::string behind = "\x16\x03\x01hello";
  const std::string input = head + behind;
  for (size_t k = 0; k <= input.size(); ++k) {
    SCOPED_TRACE(k);
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    auto [client, server] = *pair;
    ASSERT_FALSE(net::WriteAll(*client, Bytes(input.substr(0, k))).err);
    std::promise<RequestHead> got;
    ReadRequestHeadAsync(server, rt::SystemClock(),
                         [&got](RequestHead h) { got.set_value(std::move(h)); });
    ASSERT_FALSE(net::WriteAll(*client, Bytes(input.substr(k))).err);
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    RequestHead h = fut.get();
    ASSERT_EQ(static_cast<int>(h.outcome), static_cast<int>(HeadOutcome::kOK)) << h.err.Message();
    EXPECT_EQ(h.line.target, "example.com");
    // What the head's reads took from behind it, then what is still in the socket.
    ASSERT_LE(h.rest.size(), behind.size());
    std::string left(behind.size() - h.rest.size(), '\0');
    server->SetReadDeadline(Clock_t::now() + std::chrono::seconds(10));
    ASSERT_FALSE(
        net::ReadFull(*server, {reinterpret_cast<uint8_t*>(left.data()), left.size()}).err);
    EXPECT_EQ(h.rest + left, behind);
    server->Close();
    client->Close();
  }
}

size_t ThreadsOfThisProcess() { return ProcessThreads(); }

// Clients that connect and say nothing, or half a request, hold no thread while the proxy waits
// for them; once the clock passes the limit each is closed without an answer (it let its time
// run out) and nothing was opened for it.
TEST(ServeConnect, SilentClientsHoldNoThreadAndTheLimitClosesThem) {
  constexpr int kClients = 100;
  rt::FakeClock clock;
  FakeOpen fake;
  std::vector<std::shared_ptr<net::FdConn>> clients;
  size_t before = ThreadsOfThisProcess();
  for (int i = 0; i < kClients; i++) {
    auto pair = net::TcpPair();
    ASSERT_TRUE(pair.ok());
    clients.push_back(pair->first);
    if (i % 2) {
      ASSERT_FALSE(net::WriteAll(*pair->first, Bytes("CONNECT a:1 HTTP/1.1\r\nHo")).err);
    }
    serveConnect(pair->second, fake.Func(), clock);
  }
  EXPECT_LE(ThreadsOfThisProcess(), before + 4);
  EXPECT_EQ(rt::WorkerPool::Shared().Busy(), 0u);
  clock.Advance(kClientTimeout - std::chrono::milliseconds(1));
  clients[0]->SetReadDeadline(Clock_t::now() + std::chrono::milliseconds(50));
  uint8_t b[1];
  EXPECT_TRUE(clients[0]->Read(b).err.IsKind(ErrKind::kTimeout)) << "closed before the limit";
  clock.Advance(std::chrono::milliseconds(1));
  for (auto& c : clients) EXPECT_EQ(ReadAll(*c), "");  // closed, and not a word
  EXPECT_EQ(fake.Calls(), 0u);
}

}  // namespace
}  // namespace nv::proxy
