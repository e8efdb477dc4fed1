// SOCKS mode inside one process: the proxy's accept loop and per-client tasks against the test
// server's session handler over real loopback sockets, with the real TCP transport, frame layer
// and sign-in driver. The separate-process run with curl is socks_e2e.py.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "client/clientapp/api/status.h"
#include "client/clientapp/localproxy/socks.h"
#include "client/obfs/obfs.h"
#include "client/socks5/socks5.h"
#include "client/transport/new.h"
#include "common/log.h"
#include "common/net/socket.h"
#include "testing/nv-testserver/listener.h"
#include "testing/nv-testserver/server.h"

namespace nv::clientapp {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives byte i the value 0xA0 + i, so the key runs 0xA0, 0xA1 and so on. ServerConfig and Start
// both take their key from here, which is what makes the two ends agree.
TunnelKey Key() {
  TunnelKey k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

// Collects log lines and lets a test wait for one.
class Lines {
 public:
  Lines() {
    // The callback holds a raw pointer to this object and runs on whichever thread logs, so it
    // takes mu_ before touching lines_.
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string l(line);
      // Tests compare whole lines with EXPECT_EQ, so the trailing newline has to go, as does the
      // 20-character date prefix below: 10 for the date, a space, 8 for the time, a space.
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Drop the date prefix "YYYY/MM/DD HH:MM:SS ".
      if (l.size() >= 20 && l[4] == '/' && l[7] == '/') l = l.substr(20);
      lines_.push_back(l);
      cv_.notify_all();
    });
  }
  // The sink points at this object, so it is removed before mu_ and lines_ are destroyed.
  ~Lines() { log::SetSink(nullptr); }
  // Waits (bounded, as a safety net only) until a line starting with prefix has been logged.
  std::string WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // The predicate scans from the oldest line and is checked before the first sleep, so a line
    // logged before the call is found too. Nothing is consumed: asking twice for one prefix gives
    // the same oldest match. After 20 seconds without a match the result is an empty string, which
    // the caller's comparison then reports.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A snapshot that does not wait. A caller expecting a line from another thread must first wait
  // for something that follows it. Searching backwards from position 0 can match only at the start
  // of the line, so this is a prefix test, added as 0 or 1.
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits until every opened tunnel has logged its closing line.
  void WaitAllClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    // With no tunnel opened, 0 equals 0 and the wait ends at once. Running into the time limit is
    // not reported; the caller simply goes on.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      int open = 0, closed = 0;
      for (auto& l : lines_) {
        open += l.rfind("tunnel open → ", 0) == 0;
        closed += l.rfind("tunnel closed ← ", 0) == 0;
      }
      return open == closed;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An echo server on loopback: the relay's far end.
class Echo {
 public:
  explicit Echo(const std::string& addr) {
    l_ = net::TcpListener::Listen(addr).value();
    // One thread accepts until Accept fails, which is how the destructor stops it. Each connection
    // gets a detached thread with its own copy of the connection pointer and nothing of Echo, so
    // it may outlive this object.
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::thread([conn = *c] {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto r = conn->Read(buf);
            // Bytes that arrive together with an error are still echoed, because the count is
            // handled before the error is looked at.
            if (r.n > 0 && net::WriteAll(*conn, {buf.data(), r.n}).err) break;
            if (r.err) break;
          }
          conn->Close();
        }).detach();
      }
    });
  }
  ~Echo() {
    // Closing comes first: it makes the pending Accept fail, so the thread leaves its loop and
    // join can return. Connections already accepted are not waited for.
    l_->Close();
    t_.join();
  }
  int Port() const { return l_->Port(); }

 private:
  std::unique_ptr<net::TcpListener> l_;
  std::thread t_;
};

// A test server on loopback with the given session settings.
struct TestServer {
  explicit TestServer(testserver::SessionConfig cfg) : server(std::move(cfg)) {
    auto l = testserver::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    std::string line = server.Serve(std::move(*l));
    addr = line.substr(line.rfind(' ') + 1);
  }
  testserver::Server server;
  std::string addr;
};

testserver::SessionConfig ServerConfig(bool seq = false) {
  testserver::SessionConfig cfg;
  cfg.key = Key();
  cfg.obfs = std::make_shared<obfs::None>();
  cfg.sequencing = seq;
  cfg.signin.tokens = {"secret-token"};
  return cfg;
}

// A SOCKS5 client speaking raw bytes.
struct Client {
  net::StreamConnPtr conn;
  Bytes reply;  // the 10-byte reply, empty when the proxy closed without one

  static Client Connect(const std::string& proxy, Bytes request) {
    Client c;
    c.conn = net::DialTCPTimeout(proxy, std::chrono::seconds(5)).value();
    // Version 5, one method offered, no authentication. The request goes out in the same write,
    // before the method selection has been read, so the proxy also has to handle a request already
    // queued behind the greeting.
    Bytes hello = {5, 1, 0};
    hello.insert(hello.end(), request.begin(), request.end());
    EXPECT_FALSE(net::WriteAll(*c.conn, hello).err);
    Bytes sel(2);
    // EXPECT rather than ASSERT in this function, because gtest's ASSERT macros return without a
    // value and so work only in functions returning void.
    EXPECT_FALSE(net::ReadFull(*c.conn, sel).err);
    EXPECT_EQ(sel, (Bytes{5, 0}));
    // Ten bytes is a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. If the
    // proxy closes earlier, the read fails and reply stays empty, which equals none of the
    // expected replies.
    Bytes rep(10);
    if (!net::ReadFull(*c.conn, rep).err) c.reply = rep;
    return c;
  }
};

// Address type 3 carries the name behind a one-byte length, so host must not exceed 255 bytes. The
// port goes high byte first: 8080 becomes 0x1F, 0x90.
Bytes DomainRequest(const std::string& host, int port) {
  Bytes r = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  for (char ch : host) r.push_back(static_cast<uint8_t>(ch));
  r.push_back(static_cast<uint8_t>(port >> 8));
  r.push_back(static_cast<uint8_t>(port));
  return r;
}
Bytes IPv4Request(int port) {
  return {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
// Address type 4 with fifteen zero bytes and a 1, which is ::1, the address the IPv6 echo server
// listens on.
Bytes IPv6Request(int port) {
  Bytes r = {5, 1, 0, 4};
  r.insert(r.end(), 15, 0);
  r.push_back(1);
  r.push_back(static_cast<uint8_t>(port >> 8));
  r.push_back(static_cast<uint8_t>(port));
  return r;
}

const Bytes kSuccess = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
// RFC 1928 failure replies: the client learns why instead of seeing a closed connection.
const Bytes kGeneralFailure = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kHostUnreachable = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kConnectionRefused = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};

// Runs the proxy's accept loop on a thread of its own for each test. Tests steer it through
// serverVal_, which names the tunnel server for new clients, and observe it through lines_,
// status_ and counters_. lines_ is declared first, so the log sink is in place before the other
// members exist and is removed after they are gone.
class SocksModeTest : public ::testing::Test {
 protected:
  void Start(const std::string& server, bool seq = false) {
    serverVal_ = std::make_shared<ServerHolder>(server);
    auto tr = transport::New("tcp", std::nullopt);
    // A failed ASSERT leaves only Start, not the test that called it. loop_ is then not running,
    // which TearDown allows for.
    ASSERT_TRUE(tr.ok());
    counters_ = std::make_shared<tunnel::ByteCounters>();
    auto shared = std::make_shared<const SOCKSShared>(SOCKSShared{
        Key(), std::make_shared<TokenHolder>("secret-token"), "", *tr,
        std::make_shared<obfs::None>(), std::make_shared<DeviceKeyHolder>(), seq, counters_,
        std::make_shared<SOCKSSession>(status_)});
    std::shared_ptr<net::TcpListener> ln = net::TcpListener::Listen("127.0.0.1:0").value();
    proxy_ = ln->LocalAddr().address;
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
    // ln and shared are copied into the thread, while serverVal_ and ctx_ are read through this.
    // The fixture must therefore outlive the thread, which the join in TearDown ensures.
    loop_ = std::thread([=, this] { serveSOCKS(ln, "127.0.0.1:1080", serverVal_, shared, ctx_); });
  }
  void TearDown() override {
    // Not joinable when a test never called Start or has already joined the loop itself.
    // Cancelling comes before the join, since the accept loop runs until its context ends.
    if (loop_.joinable()) {
      cancel_();
      loop_.join();
    }
    // Client tasks can still be logging after the accept loop has ended, and their lines go to
    // lines_, which is about to be destroyed.
    lines_.WaitAllClosed();
  }

  Lines lines_;
  std::shared_ptr<TunnelStatus> status_ = std::make_shared<TunnelStatus>();
  std::shared_ptr<ServerHolder> serverVal_;
  std::shared_ptr<tunnel::ByteCounters> counters_;
  std::string proxy_;
  rt::ContextPtr ctx_;
  rt::CancelFunc cancel_;
  std::thread loop_;
};

void ExpectEcho(net::StreamConn& c, size_t size) {
  Bytes data(size);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Writing needs its own thread: the echo comes back while data is still going out, and with
  // nobody reading, the buffers on the way could fill up and block both directions. The fixed seed
  // above gives the same bytes on every run.
  std::thread writer([&] { EXPECT_FALSE(net::WriteAll(c, data).err); });
  Bytes got(size);
  auto r = net::ReadFull(c, got);
  // Joined before the ASSERT, which may return early; destroying a std::thread that is still
  // joinable ends the process.
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(got == data);
}

TEST_F(SocksModeTest, ListeningLineAndTargetsByNameIPv4AndIPv6) {
  TestServer srv(ServerConfig());
  Echo echo4("127.0.0.1:0");
  Echo echo6("[::1]:0");
  Start(srv.addr);
  EXPECT_EQ(lines_.WaitFor("norvane-tunnel SOCKS5"),
            "norvane-tunnel SOCKS5 [transport=*transport.TCP obfs=obfs.None] listening on "
            "127.0.0.1:1080 → " +
                srv.addr);

  struct {
    Bytes request;
    std::string target;
  } cases[] = {
      {DomainRequest("localhost", echo4.Port()), "localhost:" + std::to_string(echo4.Port())},
      {IPv4Request(echo4.Port()), "127.0.0.1:" + std::to_string(echo4.Port())},
      {IPv6Request(echo6.Port()), "[::1]:" + std::to_string(echo6.Port())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto cl = Client::Connect(proxy_, c.request);
    ASSERT_EQ(cl.reply, kSuccess);
    EXPECT_EQ(lines_.WaitFor("tunnel open → " + c.target), "tunnel open → " + c.target);
    ExpectEcho(*cl.conn, 300000);
    cl.conn->Close();
    EXPECT_EQ(lines_.WaitFor("tunnel closed ← " + c.target), "tunnel closed ← " + c.target);
  }
  // The totals are read only once every tunnel has logged its closing line. Three cases of 300000
  // bytes make 900000 each way, and a byte counted at two places would show up as 1800000.
  lines_.WaitAllClosed();
  // Everything sent came back: each way counted once.
  EXPECT_EQ(counters_->Out.load(), 3 * 300000);
  EXPECT_EQ(counters_->In.load(), 3 * 300000);
}

TEST_F(SocksModeTest, ReplayProtectionOnBothEnds) {
  TestServer srv(ServerConfig(/*seq=*/true));
  Echo echo("127.0.0.1:0");
  Start(srv.addr, /*seq=*/true);
  auto cl = Client::Connect(proxy_, IPv4Request(echo.Port()));
  ASSERT_EQ(cl.reply, kSuccess);
  ExpectEcho(*cl.conn, 100000);
}

TEST_F(SocksModeTest, RefusedTargetGetsConnectionRefusedAndOneEscapedLine) {
  auto cfg = ServerConfig();
  // The server answers with this text instead of OK. Both it and the requested name contain line
  // breaks, and the expected log line has them as backslash escapes, so a remote text cannot start
  // a log line of its own.
  cfg.refuse_target = "target blocked\nFAKE: line";
  TestServer srv(cfg);
  Start(srv.addr);
  auto cl = Client::Connect(proxy_, DomainRequest("evil\r\nname", 80));
  EXPECT_EQ(cl.reply, kConnectionRefused);
  EXPECT_EQ(lines_.WaitFor("SOCKS tunnel setup: "),
            "SOCKS tunnel setup: server rejected evil\\r\\nname:80: target blocked\\nFAKE: line");
  EXPECT_EQ(lines_.Count("tunnel open"), 0);
}

// Anything but the exact "OK" is a refusal; the server's failed lookups of the target's name
// (Go's resolver texts) read as host unreachable.
TEST_F(SocksModeTest, ReplyMustBeExactlyOK) {
  struct {
    std::string answer;
    Bytes reply;
  } cases[] = {
      {"ok", kConnectionRefused},
      {"OK\n", kConnectionRefused},
      {"OK ", kConnectionRefused},
      {"dial failed: dial tcp 127.0.0.1:9: connect: connection refused", kConnectionRefused},
      {"dial failed: dial tcp: lookup nosuch.invalid: no such host", kHostUnreachable},
      {"dial tcp: lookup a.example on 10.0.0.1:53: server misbehaving", kHostUnreachable},
  };
  for (const auto& c : cases) {
    auto cfg = ServerConfig();
    cfg.refuse_target = c.answer;
    TestServer srv(cfg);
    Start(srv.addr);
    auto cl = Client::Connect(proxy_, IPv4Request(9));
    EXPECT_EQ(cl.reply, c.reply) << c.answer;
    lines_.WaitFor("SOCKS tunnel setup: server rejected");
    // Start assigns a new thread to loop_, and assigning over a joinable std::thread ends the
    // process, so each round stops and joins its own loop before the next.
    cancel_();
    loop_.join();
  }
}

TEST_F(SocksModeTest, SignInRefusal) {
  TestServer srv(ServerConfig());
  // A token the server does not know.
  auto tr = transport::New("tcp", std::nullopt).value();
  SOCKSShared shared{Key(),
                     std::make_shared<TokenHolder>("wrong"),
                     "",
                     tr,
                     std::make_shared<obfs::None>(),
                     std::make_shared<DeviceKeyHolder>(),
                     false,
                     nullptr};
  auto pair = net::TcpPair().value();
  // The handler is called directly on one end of a connected pair, with no accept loop. It borrows
  // pair, srv and shared by reference, so it has to be joined before they go out of scope.
  std::thread h([&] { handleSocks(pair.first, srv.addr, shared); });
  Bytes req = {5, 1, 0};
  auto r4 = IPv4Request(80);
  req.insert(req.end(), r4.begin(), r4.end());
  ASSERT_FALSE(net::WriteAll(*pair.second, req).err);
  Bytes sel(2), reply(10), rest(1);
  ASSERT_FALSE(net::ReadFull(*pair.second, sel).err);
  ASSERT_FALSE(net::ReadFull(*pair.second, reply).err);
  EXPECT_EQ(reply, kGeneralFailure);
  EXPECT_TRUE(net::ReadFull(*pair.second, rest).err);  // then closed
  h.join();
  std::string line = lines_.WaitFor("SOCKS tunnel setup: auth: ");
  EXPECT_NE(line.find("AUTH_ERR invalid or expired token"), std::string::npos) << line;
}

TEST_F(SocksModeTest, DialFailureAndHandshakeFailure) {
  int closed_port;
  {
    // Binding and releasing a port yields an address where nothing listens, so the dial is refused
    // at once instead of timing out.
    auto l = net::TcpListener::Listen("127.0.0.1:0").value();
    closed_port = l->Port();
  }
  Start("127.0.0.1:" + std::to_string(closed_port));
  auto cl = Client::Connect(proxy_, IPv4Request(80));
  EXPECT_EQ(cl.reply, kGeneralFailure);  // the tunnel server, not the target, refused
  std::string line = lines_.WaitFor("dial server: ");
  EXPECT_NE(line.find("connection refused"), std::string::npos) << line;

  // Programs that gave up before their request was read (a resume hands over what queued
  // while the machine slept): nothing in them for the log.
  const struct {
    const char* name;
    Bytes sent;
    bool reset;
  } gone[] = {
      {"closed at once", {}, false},
      {"closed after the greeting", {5, 1, 0}, false},
      {"closed halfway through the request", {5, 1, 0, 5, 1}, false},
      {"reset after the greeting", {5, 1, 0}, true},
  };
  for (const auto& g : gone) {
    SCOPED_TRACE(g.name);
    auto c = net::DialTCPTimeout(proxy_, std::chrono::seconds(5)).value();
    if (!g.sent.empty()) {
      ASSERT_FALSE(net::WriteAll(*c, g.sent).err);
    }
    if (g.reset) {
      // Lingering switched on with a time of zero makes Close send a reset instead of an orderly
      // end of stream.
      struct linger l {1, 0};
      ::setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c->Close();
  }
  // A whole tunnel's set-up takes longer than the proxy's reading of what the ones before sent.
  TestServer srv(ServerConfig());
  Echo echo("127.0.0.1:0");
  serverVal_->Store(srv.addr);
  ASSERT_EQ(Client::Connect(proxy_, IPv4Request(echo.Port())).reply, kSuccess);

  auto c = net::DialTCPTimeout(proxy_, std::chrono::seconds(5)).value();
  Bytes socks4 = {4, 1, 0, 80, 127, 0, 0, 1, 0};
  ASSERT_FALSE(net::WriteAll(*c, socks4).err);
  Bytes b(1);
  EXPECT_TRUE(net::ReadFull(*c, b).err);  // closed, nothing written
  EXPECT_EQ(lines_.WaitFor("socks5: "), "socks5: not SOCKS5 (got 0x04)");
  // The single line is the SOCKS4 client's, so none of the four clients that gave up earlier
  // logged one.
  EXPECT_EQ(lines_.Count("socks5: "), 1);
}

TEST_F(SocksModeTest, NewClientsFollowTheServerHolderOpenOnesStay) {
  TestServer a(ServerConfig());
  auto cfgB = ServerConfig();
  cfgB.refuse_target = "this is server B";
  TestServer b(cfgB);
  Echo echo("127.0.0.1:0");
  Start(a.addr);
  auto first = Client::Connect(proxy_, IPv4Request(echo.Port()));
  ASSERT_EQ(first.reply, kSuccess);

  // Changes the address under a running proxy. The second client's refusal carries a text only
  // server B sends, which proves the new address was used without a restart.
  serverVal_->Store(b.addr);
  auto second = Client::Connect(proxy_, IPv4Request(echo.Port()));
  EXPECT_EQ(second.reply, kConnectionRefused);
  EXPECT_NE(lines_.WaitFor("SOCKS tunnel setup: ").find("this is server B"), std::string::npos);
  // The first client's tunnel still runs through server A.
  ExpectEcho(*first.conn, 50000);
}

// The session state follows the tunnels: a dial that fails starts an outage (one reconnect, one
// line however many clients fail), a server that answers ends it, also when it refuses the
// target, since the server is up.
TEST_F(SocksModeTest, SessionStateFollowsTheTunnels) {
  TestServer up(ServerConfig());
  auto refusing = ServerConfig();
  refusing.refuse_target = "dial failed: connection refused";
  TestServer refuses(refusing);
  std::string down;
  {
    auto l = net::TcpListener::Listen("127.0.0.1:0").value();
    down = l->LocalAddr().address;
  }
  Echo echo("127.0.0.1:0");
  status_->SetState("connecting");
  Start(up.addr);
  // The last three numbers are running totals since the start of the test, not changes per step.
  // Three failed clients in the second step add only one reconnect and one lost line, and the
  // refusing server in the third step still adds a back line.
  struct Step {
    std::string server;
    int clients;
    Bytes reply;
    std::string state;
    int64_t reconnects;
    int lostLines, backLines;
  } steps[] = {
      {up.addr, 1, kSuccess, "connected", 0, 0, 0},
      {down, 3, kGeneralFailure, "reconnecting", 1, 1, 0},
      {refuses.addr, 1, kConnectionRefused, "connected", 1, 1, 1},
      {down, 2, kGeneralFailure, "reconnecting", 2, 2, 1},
      {up.addr, 1, kSuccess, "connected", 2, 2, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.server + " → " + s.state);
    serverVal_->Store(s.server);
    for (int i = 0; i < s.clients; i++) {
      auto cl = Client::Connect(proxy_, IPv4Request(echo.Port()));
      EXPECT_EQ(cl.reply, s.reply);
    }
    // The client's task goes on after the reply; the bound only stops a hang.
    auto settled = [&] {
      return status_->State() == s.state && status_->Reconnects() == s.reconnects &&
             lines_.Count("socks: tunnel lost — retrying with the next connection") ==
                 s.lostLines &&
             lines_.Count("socks: tunnel back") == s.backLines;
    };
    // Polls every 5 ms until state, counter and both line counts fit together. The same values are
    // then checked one by one, so a timeout shows which of them was wrong.
    for (auto end = Clock_t::now() + std::chrono::seconds(20); !settled() && Clock_t::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status_->State(), s.state);
    EXPECT_EQ(status_->Reconnects(), s.reconnects);
    EXPECT_EQ(lines_.Count("socks: tunnel lost — retrying with the next connection"), s.lostLines);
    EXPECT_EQ(lines_.Count("socks: tunnel back"), s.backLines);
  }
  EXPECT_NE(status_->ConnectedAtNs(), 0);
  // Each outage's refused dials: said once, then counted, the count said when the tunnel is
  // back (3 dials, then 2).
  EXPECT_EQ(lines_.Count("dial server: "), 2);
  EXPECT_EQ(lines_.Count("socks: the failure above came 2 more time(s) while the tunnel was down"),
            1);
  EXPECT_EQ(lines_.Count("socks: the failure above came 1 more time(s) while the tunnel was down"),
            1);
}

// The cause decides along with the step that failed: "auth" with EOF counts as silence from the
// server, but "auth" with EMFILE says nothing about it. Failures while replying to the SOCKS
// client are also unknown, since they concern the local side.
TEST(SOCKSSetupVerdict, WhatAFailedSetUpSaysAboutTheServer) {
  struct {
    Error e;
    ServerVerdict want;
  } cases[] = {
      {Error::WithCause("server rejected a:1: no", ErrServerRejected), ServerVerdict::answered},
      {Error::WithCause("server rejected a:1: no such host", ErrTargetUnresolved),
       ServerVerdict::answered},
      {Error::Wrap("auth", Error::New("EOF")), ServerVerdict::silent},
      {Error::Wrap("read target reply", Error::New("i/o timeout")), ServerVerdict::silent},
      {Error::Wrap("set tunnel setup deadline", Error::New("closed")), ServerVerdict::silent},
      {Error::Wrap("set SOCKS reply deadline", Error::New("closed")), ServerVerdict::unknown},
      {Error::Wrap("send SOCKS reply", Error::New("broken pipe")), ServerVerdict::unknown},
      {Error::Wrap("clear SOCKS reply deadline", Error::New("closed")), ServerVerdict::unknown},
      // This host ran short: nothing is known of the server.
      {Error::Wrap("auth", Error::FromErrno("eventfd", EMFILE)), ServerVerdict::unknown},
      {Error::Wrap("read target reply", Error::FromErrno("read", ENOMEM)), ServerVerdict::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(setupVerdict(c.e), c.want) << c.e.Message();
}

TEST(RunSOCKS, ListenFailureIsReturned) {
  // Stays open for the whole test, so that listening on the same address has to fail. RunSOCKS
  // then returns the error instead of going on to serve.
  auto busy = net::TcpListener::Listen("127.0.0.1:0").value();
  auto r =
      RunSOCKS(Key(), busy->LocalAddr().address, std::make_shared<ServerHolder>("x:1"),
               std::make_shared<TokenHolder>(), "", transport::New("tcp", std::nullopt).value(),
               std::make_shared<obfs::None>(), std::make_shared<DeviceKeyHolder>(), false, nullptr);
  ASSERT_TRUE(r);
  EXPECT_NE(r.Message().find("address already in use"), std::string::npos) << r.Message();
}

// These names appear in the proxy's listening line, as in "obfs=obfs.None". Padding and jitter
// share one type and so one name, and None is the one without a leading star.
TEST(ObfsTypeName, Names) {
  EXPECT_EQ(obfsTypeName(obfs::New("none")->get()), "obfs.None");
  EXPECT_EQ(obfsTypeName(obfs::New("padding")->get()), "*obfs.Padding");
  EXPECT_EQ(obfsTypeName(obfs::New("jitter")->get()), "*obfs.Padding");
  EXPECT_EQ(obfsTypeName(obfs::New("adaptive")->get()), "*obfs.AdaptivePadding");
  EXPECT_EQ(obfsTypeName(obfs::New("noise")->get()), "*obfs.Noise");
}

}  // namespace
}  // namespace nv::clientapp
