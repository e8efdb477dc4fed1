// TUN mode of the test server without a device: the assignment or its refusal, the control
// commands (drain, restart, drop, refuse the next sign-in, new assignment), recorded reports and
// the report endpoints over HTTP.
#include <condition_variable>
#include <thread>

#include "client/auth/exchange.h"
#include "common/encoding.h"
#include "testing/nv-testserver/server.h"
#include "testing/nv-testserver/test_util.h"
#include "testing/nv-testserver/tun_session.h"

namespace nv::testserver {
namespace {

// Puts a TUNServer without a device behind a Server on a loopback port. The log callback feeds
// lines_, and WaitLog uses it to learn that a server thread has reached a point the client can't
// observe.
class TUNMode : public ::testing::Test {
 protected:
  void SetUp() override {
    TUNServerConfig tc{.servers = {"a.example:443", "b.example:443"}};
    tc.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
    auto t = TUNServer::Start(tc);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tun_ = *t;
    SessionConfig cfg;
    cfg.key = TestKey();
    cfg.obfs = *obfs::New("none");
    cfg.signin.tokens = {"tok"};
    cfg.tun = tun_;
    server_ = std::make_unique<Server>(cfg);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    std::string line = server_->Serve(std::move(*l));
    // The port was chosen by the system, so it is taken from the end of the line Serve returns,
    // after the last colon.
    addr_ = "127.0.0.1:" + line.substr(line.rfind(':') + 1);
  }
  // Signs in and announces TUN mode; returns the connection and the server's answer (or the
  // sign-in error's text).
  std::pair<tunnel::ConnPtr, std::string> Open(const std::string& announce = "TUN") {
    auto raw = net::DialTCPTimeout(addr_, std::chrono::seconds(5));
    EXPECT_TRUE(raw.ok());
    auto conn = WrapConn(*raw, "none", false);
    auth::FrameConnRef<tunnel::Conn> fc(*conn);
    auto r = auth::NetworkClientHandshake(fc, "", "tok");
    // A refused sign-in returns before the announce. The "sign-in: " prefix tells it from an
    // "ERR:" assignment, which arrives only after a sign-in that worked.
    if (!r.ok()) return {conn, "sign-in: " + r.error().Message()};
    EXPECT_FALSE(conn->WriteFrame(AsBytes(announce)));
    auto a = conn->ReadFrame();
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return {conn, a.ok() ? std::string(a->str()) : ""};
  }
  // Waits for the server's n-th log line containing text.
  void WaitLog(const std::string& text, int n = 1) {
    std::unique_lock<std::mutex> g(mu_);
    ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(10), [&] {
      int k = 0;
      // Counts lines since SetUp, so one logged before the call satisfies the wait at once, and
      // waiting for a second line with the same text needs n = 2.
      for (const auto& l : lines_) k += l.find(text) != std::string::npos;
      return k >= n;
    })) << text;
  }
  // These three are declared before tun_ and server_ so that they are destroyed after them; the
  // log callback may still use them while the servers shut down.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;

  std::shared_ptr<TUNServer> tun_;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

TEST_F(TUNMode, AssignmentControlFramesAndDrop) {
  auto [conn, a] = Open("TUN block-trackers=1");
  EXPECT_EQ(a, "10.90.0.2/24 gw=10.90.0.1");
  WaitLog(": tun TUN block-trackers=1 → ");  // the session is published before this line
  for (std::string cmd : {"migrate", "restart"}) {
    EXPECT_EQ(tun_->Command(cmd), "ok");
    auto f = conn->ReadFrame();
    ASSERT_TRUE(f.ok());
    std::string word = cmd == "migrate" ? "MIGRATE" : "RESTART";
    EXPECT_EQ(f->str(), std::string(1, '\0') + word);
  }
  // The length 8 keeps the leading zero byte, which would otherwise end the literal.
  std::string report = std::string("\0REPORT ", 8) + R"({"client_id":"c1"})";
  ASSERT_FALSE(conn->WriteFrame(AsBytes(report)));
  // A finished write doesn't mean that the server has read the frame. The server logs this line
  // after storing the report, so Reports() is settled once it appears.
  WaitLog("report frame recorded");
  EXPECT_EQ(tun_->Reports(), std::vector<std::string>{R"(frame {"client_id":"c1"})"});
  EXPECT_EQ(tun_->Command("drop"), "ok");
  // The drop closes the connection at the server's end, which shows here as a failed read.
  EXPECT_FALSE(conn->ReadFrame().ok());
  EXPECT_EQ(tun_->Command("bogus"), "err unknown command bogus");
}

TEST_F(TUNMode, RefusalsFromTheControlChannel) {
  EXPECT_EQ(tun_->Command("assign ERR: no addresses left"), "ok");
  // An ERR assignment is not used up by one session: it holds until the next assign command.
  EXPECT_EQ(Open().second, "ERR: no addresses left");
  EXPECT_EQ(tun_->Command("assign 10.90.0.7/24 gw=10.90.0.1 dns=10.90.0.1:53"), "ok");
  EXPECT_EQ(Open().second, "10.90.0.7/24 gw=10.90.0.1 dns=10.90.0.1:53");
  EXPECT_EQ(tun_->Command("refuse-signin AUTH_ERR invalid or expired token"), "ok");
  // The refusal comes wrapped in the sign-in error's text, so the test searches for it instead of
  // comparing the whole string.
  EXPECT_NE(Open().second.find("AUTH_ERR invalid or expired token"), std::string::npos);
  // Only the next sign-in.
  EXPECT_EQ(Open().second, "10.90.0.7/24 gw=10.90.0.1 dns=10.90.0.1:53");
}

TEST_F(TUNMode, ReportEndpoints) {
  auto bound = tun_->ListenHTTP("127.0.0.1:0");
  ASSERT_TRUE(bound.ok());
  // Reads until the server closes, which is how the reply's end is known: the server closes after
  // each answer.
  auto get = [&](const std::string& req) {
    auto c = net::DialTCPTimeout(*bound, std::chrono::seconds(5));
    EXPECT_TRUE(c.ok());
    EXPECT_FALSE(net::WriteAll(**c, AsBytes(req)).err);
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      // Appended before the error is checked, since a last read may bring both bytes and an error.
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    return out;
  };
  EXPECT_NE(get("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_NE(get("GET /v1/servers HTTP/1.1\r\nHost: x\r\n\r\n")
                .find(R"({"servers":["a.example:443","b.example:443"]})"),
            std::string::npos);
  // This body is 18 bytes long; with that Content-Length the server reads on until it has them,
  // even if they arrive after the head.
  std::string body = R"({"client_id":"c2"})";
  EXPECT_NE(get("POST /v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body)
                .find("200 OK"),
            std::string::npos);
  // No wait is needed, because the server stores the report before it builds the reply already
  // received.
  EXPECT_EQ(tun_->Reports(), std::vector<std::string>{"post " + body});
  EXPECT_NE(get("GET /nope HTTP/1.1\r\n\r\n").find("404"), std::string::npos);
}

}  // namespace
}  // namespace nv::testserver
