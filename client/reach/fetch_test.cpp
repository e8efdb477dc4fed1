// Fetches against real TLS servers on loopback. Every name resolves to 127.0.0.1 and each
// dialer is pinned to one server's port, so "through the tunnel" and "direct" are simply two
// local servers that answer differently.
#include "client/reach/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/reach/reach.h"
#include "client/tlsconf/certgen.h"
#include "common/net/socket.h"

namespace nv::reach {
namespace {

using namespace std::chrono_literals;

// What Serve parsed from one request, handed to the Responder and kept for the test's own checks.
// A header the client didn't send is an empty string.
struct Req {
  std::string host, path, cookie;
};
using Responder = std::function<std::string(const Req&)>;

// Content-Length is computed from body, so extra must hold whole header lines, each ending in
// CRLF, as it is pasted in between two others.
std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/html\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The name must be given in lower case: it is searched in a lowered copy of head, while the value
// is cut from the original and keeps its case. Lowering goes byte by byte, so offsets agree in
// both.
std::string Header(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find("\r\n" + name + ":");
  if (p == std::string::npos) return "";
  // Skips the CRLF before the name, the name and the colon: 2 + 4 + 1 = 7 for "host".
  p += name.size() + 3;
  size_t e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  return v.substr(v.find_first_not_of(' '));
}

// A loopback server: TLS with a throw-away certificate, or a plain socket that resets or
// stays silent. One thread per connection.
class Site {
 public:
  enum Kind { kTLS, kReset, kSilent };
  explicit Site(Responder r, Kind kind = kTLS) : respond_(std::move(r)), kind_(kind) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back below. The
    // socket listens before the constructor returns, so a test may dial at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (kind_ == kTLS) {
      // Process id and port in the name keep sites that live at the same time out of each other's
      // files.
      auto dir = std::filesystem::temp_directory_path() /
                 ("reach-site-" + std::to_string(getpid()) + "-" + std::to_string(port_));
      std::filesystem::create_directories(dir);
      auto cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
      EXPECT_TRUE(tlsconf::GenerateSelfSigned("site.test", cert, key).ok());
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
      // Certificate and key are already loaded into ctx_, so the files can go.
      std::filesystem::remove_all(dir);
    }
    // Started last, as connection threads use ctx_ without a lock.
    loop_ = std::thread([this] {
      // The client may hang up before the answer is written (it reads only so much): that write
      // must fail, not end the test with SIGPIPE. Connection threads inherit the mask.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      Accept();
    });
  }
  // The order matters: shutting down the listener wakes the blocked accept, and joining the loop
  // means no connection can be added any more. Only then are the open sockets shut down, which
  // ends reads in Serve, and ctx_ is freed once no thread uses it.
  ~Site() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    loop_.join();
    std::vector<std::thread> conns;
    {
      // Connection tasks take the lock on their way out, so join them without it.
      std::lock_guard<std::mutex> lock(mu_);
      // Only shut down here; Serve closes its own descriptor.
      for (int c : open_) shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::vector<Req> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Held until the socket and its thread are both recorded, so a Serve that finishes at once
      // still finds its socket in open_ to remove.
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(c);
      accepted_++;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    char buf[4096];
    if (kind_ == kReset) {
      (void)read(c, buf, sizeof buf);  // the ClientHello
      // Linger on with zero seconds makes the close below send a reset instead of an orderly end,
      // while the client is waiting for the handshake's reply.
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (kind_ == kSilent) {
      // Swallows whatever comes and never replies, until the client hangs up or the destructor
      // shuts the socket down.
      while (read(c, buf, sizeof buf) > 0) {
      }
    } else {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A connection whose handshake fails leaves no entry in seen_.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        int n;
        while (head.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          head.append(buf, n);
        }
        Req r;
        size_t sp = head.find(' ');
        // The path lies between the first two spaces: in "GET /next HTTP/1.1" they are at 3 and 9,
        // giving 9 - 3 - 1 = 5 characters, "/next".
        r.path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        r.host = Header(head, "host");
        r.cookie = Header(head, "cookie");
        {
          // Recorded before the answer is written, so a test that has its outcome can count
          // requests without waiting.
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(r);
        }
        // Called without the lock and on the connection's thread, so state a responder changes
        // must stand concurrent calls.
        std::string out = respond_(r);
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    // Removal and close share one hold of the lock; otherwise the destructor could shut down a
    // descriptor number already given to something else.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_, c);
    close(c);
  }

  // May be null for kReset and kSilent, whose branches in Serve never call it.
  Responder respond_;
  Kind kind_;
  int fd_ = -1, port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread loop_;
  // Guards open_, conns_ and seen_, which the accept loop, the connection threads and the test's
  // thread share.
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::vector<Req> seen_;
  std::atomic<int> accepted_{0};
};

Lookup Loopback() {
  return [](const rt::ContextPtr&, const std::string&) -> nv::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
}

Dial To(const Site& s) {
  int port = s.port();
  return [port](const rt::ContextPtr& ctx, const std::string& network,
                const std::string&) -> nv::Result<std::shared_ptr<net::FdConn>> {
    EXPECT_EQ(network, "tcp");
    return net::DialTCP("127.0.0.1:" + std::to_string(port), ctx);
  };
}

Responder Page(int status, std::string body) {
  return [status, body](const Req&) { return Answer(status, body); };
}

TEST(Fetch, AnsweredBothWays) {
  Site tunnel(Page(200, "<html>hello</html>")), direct(Page(200, "<html>hi</html>"));
  Result r = Check(rt::Background(), "Site.TEST.", Loopback(), To(tunnel), To(direct));
  EXPECT_EQ(r.Host, "site.test");
  EXPECT_EQ(r.Verdict, "both");
  EXPECT_TRUE(r.Tunnel.Reached);
  EXPECT_EQ(r.Tunnel.Status, 200);
  // "<html>hello</html>" is 6 + 5 + 7 = 18 bytes; the direct page, with "hi", is 15.
  EXPECT_EQ(r.Tunnel.Bytes, 18);
  EXPECT_EQ(r.Tunnel.Final, "site.test");
  EXPECT_EQ(r.Tunnel.Err, "");
  EXPECT_EQ(r.Direct.Bytes, 15);
  auto reqs = tunnel.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[0].host, "site.test");
}

TEST(Fetch, DirectResetGivesVPN) {
  Site tunnel(Page(200, "ok")), direct(nullptr, Site::kReset);
  Result r = Check(rt::Background(), "a.test", Loopback(), To(tunnel), To(direct));
  EXPECT_EQ(r.Verdict, "vpn");
  EXPECT_FALSE(r.Direct.Reached);
  EXPECT_EQ(r.Direct.Err, "connection reset");
}

TEST(Fetch, BlockPageAndChallenge) {
  // The line break and spaces inside the phrase must fold to one space for it to match. The phrase
  // also wins over the plain "HTTP 403" that the status alone would give.
  Site blocked(Page(403, "<h1>Access\n   Denied</h1>")), ok(Page(200, "fine"));
  Result r = Check(rt::Background(), "a.test", Loopback(), To(blocked), To(ok));
  EXPECT_EQ(r.Verdict, "direct");
  EXPECT_EQ(r.Tunnel.Blocked, "access denied");
  EXPECT_EQ(r.Tunnel.Status, 403);

  Site c1(Page(503, "Just a moment...")), c2(Page(200, "DDoS-Guard"));
  r = Check(rt::Background(), "a.test", Loopback(), To(c1), To(c2));
  EXPECT_EQ(r.Verdict, "unknown");
  EXPECT_EQ(r.Tunnel.Challenge, "just a moment...");
  EXPECT_EQ(r.Direct.Challenge, "ddos-guard");
}

TEST(Fetch, RedirectsKeepCookiesAndReportTheFinalHost) {
  Site s([](const Req& q) {
    if (q.host == "a.test" && q.path == "/") {
      return Answer(302, "", "Location: https://a.test/next\r\nSet-Cookie: s=1; Path=/\r\n");
    }
    if (q.path == "/next") {
      // The 400 here would end the chain early, so landing on the last page proves that the cookie
      // came back.
      if (q.cookie != "s=1") return Answer(400, "no cookie");
      return Answer(301, "", "Location: https://www.a.test/\r\n");
    }
    return Answer(200, "landed");
  });
  Outcome o = Fetch(rt::Background(), "a.test", Loopback(), To(s));
  EXPECT_TRUE(o.Reached);
  EXPECT_EQ(o.Status, 200);
  EXPECT_EQ(o.Final, "www.a.test");
  EXPECT_EQ(o.Bytes, 6);
  EXPECT_EQ(s.requests().size(), 3u);
}

TEST(Fetch, AFifthRedirectEndsTheFetch) {
  // Declared before the site, so it is destroyed after the site has joined the threads that count
  // with it.
  std::atomic<int> n{0};
  Site s([&](const Req&) {
    return Answer(302, "", "Location: https://a.test/r" + std::to_string(++n) + "\r\n");
  });
  Outcome o = Fetch(rt::Background(), "a.test", Loopback(), To(s));
  EXPECT_FALSE(o.Reached);
  EXPECT_EQ(o.Err, "too many redirects");
  // The fifth answer is still fetched, but its redirect to /r5 isn't followed.
  EXPECT_EQ(s.requests().size(), 5u);
}

TEST(Fetch, BodyIsReadToSixtyFourKiB) {
  // The phrase starts at byte 100000, past the 65536 that are kept. Cutting the transfer short is
  // an error to curl, yet the fetch counts as reached because a status had arrived.
  Site s(Page(200, std::string(100000, 'x') + "access denied"));
  Outcome o = Fetch(rt::Background(), "a.test", Loopback(), To(s));
  EXPECT_TRUE(o.Reached);
  EXPECT_EQ(o.Bytes, 65536);
  EXPECT_EQ(o.Blocked, "");  // beyond what is read
}

TEST(Fetch, DialAndLookupFailures) {
  Site s(Page(200, "ok"));
  Lookup none = [](const rt::ContextPtr&,
                   const std::string&) -> nv::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  EXPECT_EQ(Fetch(rt::Background(), "a.test", none, To(s)).Err, "no address");
  // Only the first three addresses are tried.
  std::atomic<int> dials{0};
  Lookup four = [](const rt::ContextPtr&,
                   const std::string&) -> nv::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  };
  Dial refused = [&](const rt::ContextPtr&, const std::string&,
                     const std::string& addr) -> nv::Result<std::shared_ptr<net::FdConn>> {
    dials++;
    // The URL names no port, so 443 comes from the https default.
    EXPECT_EQ(addr.substr(addr.size() - 4), ":443");
    return Error::New("dial tcp " + addr + ": connect: connection refused");
  };
  Outcome o = Fetch(rt::Background(), "a.test", four, refused);
  // The last dial's error is the one reported, cut down to its short form.
  EXPECT_EQ(o.Err, "connection refused");
  EXPECT_EQ(dials.load(), 3);
}

TEST(Fetch, CallerDeadlineGivesTimeoutBothWays) {
  Site t(nullptr, Site::kSilent), d(nullptr, Site::kSilent);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  Result r = Check(ctx, "a.test", Loopback(), To(t), To(d));
  cancel();
  // Below the fetch's own 12 s limit, so passing shows that the caller's 300 ms ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.Verdict, "neither");
  EXPECT_EQ(r.Tunnel.Err, "timeout");
  EXPECT_EQ(r.Direct.Err, "timeout");
}

TEST(Fetch, CallerGivingUpEndsFetchesEarly) {
  Site t(nullptr, Site::kSilent);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread giveUp([&] {
    // Give up once the fetch is waiting for the silent server.
    while (t.accepted() == 0) std::this_thread::yield();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = Fetch(ctx, "a.test", Loopback(), To(t));
  giveUp.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(o.Reached);
  // The text is the context's own error; curl's message for the broken transfer is passed over
  // when the caller cancels.
  EXPECT_EQ(o.Err, "context canceled");
}

}  // namespace
}  // namespace nv::reach
