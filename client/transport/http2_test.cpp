// HTTP/2 transport against the session layer's server role on loopback: the request's shape,
// status handling, the handshake time limit and deadlines on a fake clock, flow control holding
// a writer back, ALPN under TLS, and the fingerprinted TLS path.
#include "client/transport/http2.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "client/tlsconf/certgen.h"
#include "client/tlsconf/conn.h"
#include "client/transport/h2_conn.h"
#include "client/transport/h2_memory.h"
#include "client/transport/h2_session.h"
#include "common/encoding.h"
#include "common/net/readable_watch.h"
#include "common/net/socket.h"
#include "common/net/test_held_sends.h"
#include "common/rt/workers.h"
#include "common/testutil_threads.h"

namespace nv::transport {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// A one-connection HTTP/2 server on loopback. `serve` gets the session and the first request
// stream and decides the answer.
class H2Server {
 public:
  using Serve = std::function<void(H2Session&, std::shared_ptr<H2Stream>)>;
  explicit H2Server(Serve serve, std::optional<tlsconf::ServerSettings> tls = {}) {
    listener_ = net::TcpListener::Listen("127.0.0.1:0").value();
    thread_ = std::thread([this, serve, tls] {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      net::StreamConnPtr conn = *c;
      if (tls) {
        auto t = tlsconf::ServerTLS(conn, *tls, Clock_t::now() + std::chrono::seconds(10));
        if (!t.ok()) return;
        conn = *t;
        alpn_ = tlsconf::StateOf(*conn)->negotiated_protocol;
      }
      auto s = H2Session::Start(conn, H2Session::Role::kServer);
      if (!s.ok()) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        session_ = *s;
      }
      auto stream = (*s)->Accept();
      if (stream.ok()) serve(**s, *stream);
    });
  }
  ~H2Server() {
    listener_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (session_) session_->Close();
    }
    thread_.join();
  }
  std::string Addr() const { return listener_->LocalAddr().String(); }
  std::string alpn_;

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::shared_ptr<H2Session> session_;
  std::thread thread_;
};

// Answers 200 and echoes the body until the client goes away.
void Echo(H2Session& s, std::shared_ptr<H2Stream> st) {
  if (s.Respond(*st, 200)) return;
  uint8_t buf[16384];
  for (;;) {
    auto r = st->Read(buf);
    if (r.n && st->Write({buf, r.n}).err) return;
    if (r.err) return;
  }
}

// Reads n bytes of a stream's body, or what comes before it ends.
Bytes ReadBody(H2Stream& st, size_t n) {
  Bytes in, buf(4096);
  while (in.size() < n) {
    auto r = st.Read(buf);
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  return in;
}

TEST(HTTP2, CleartextRequestShapeAndEcho) {
  std::promise<H2Headers> seen;
  H2Server srv([&](H2Session& s, std::shared_ptr<H2Stream> st) {
    H2Headers h;
    for (auto name :
         {":method", ":scheme", ":authority", ":path", "content-type", "cache-control"}) {
      h.emplace_back(name, st->Header(name));
    }
    seen.set_value(h);
    Echo(s, st);
  });
  HTTP2 t;
  auto conn = t.Dial(srv.Addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(seen.get_future().get(), (H2Headers{{":method", "POST"},
                                                {":scheme", "http"},
                                                {":authority", srv.Addr()},
                                                {":path", "/"},
                                                {"content-type", "application/octet-stream"},
                                                {"cache-control", "no-cache"}}));
  EXPECT_EQ((*conn)->RemoteAddr().network, "h2c");
  EXPECT_EQ((*conn)->RemoteAddr().String(), srv.Addr());
  EXPECT_EQ((*conn)->LocalAddr().String(), "");

  // More than both receive windows, written while the echo is read back.
  auto data = Pattern(20 << 20);
  auto writer = std::async(std::launch::async, [&] { return net::WriteAll(**conn, data); });
  Bytes back(data.size());
  auto r = net::ReadFull(**conn, back);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_TRUE(writer.get().err.ok());
  EXPECT_EQ(back, data);
  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE((*conn)->Write(data).err.Is(ErrClosed));
}

TEST(HTTP2, StatusOtherThan200) {
  for (int status : {301, 404, 503}) {
    H2Server srv([status](H2Session& s, std::shared_ptr<H2Stream> st) {
      s.Respond(*st, status, {{"location", "http://elsewhere.example/"}});
      uint8_t b[1];
      st->Read(b);
    });
    HTTP2 t;
    auto conn = t.Dial(srv.Addr());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), fmt::format("http2: server returned {}", status));
  }
}

TEST(HTTP2, ConnectErrorNamesMethodAndURL) {
  auto l = net::TcpListener::Listen("127.0.0.1:0").value();
  std::string addr = l->LocalAddr().String();
  l->Close();
  l.reset();
  HTTP2 t;
  auto conn = t.Dial(addr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message().rfind("Post \"http://" + addr + "/\": ", 0), 0u)
      << conn.error().Message();
}

TEST(HTTP2, NoResponseHeaderHitsTheTimeLimit) {
  rt::FakeClock clock;
  std::promise<void> got_request;
  H2Server srv([&](H2Session&, std::shared_ptr<H2Stream> st) {
    got_request.set_value();
    uint8_t b[1];
    st->Read(b);  // until the client gives up
  });
  HTTP2 t;
  t.clock = &clock;
  t.HandshakeTimeout = std::chrono::seconds(7);
  auto dial = std::async(std::launch::async, [&] { return t.Dial(srv.Addr()); });
  got_request.get_future().wait();
  clock.Advance(std::chrono::seconds(7));
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "http2: handshake timeout: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
}

TEST(HTTP2, ReadDeadlines) {
  rt::FakeClock clock;
  H2Server srv(Echo);
  HTTP2 t;
  t.clock = &clock;
  auto conn = t.Dial(srv.Addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto c = *conn;
  uint8_t b[4];
  // Already past: only this Read fails.
  ASSERT_TRUE(c->SetReadDeadline(clock.Now()).ok());
  EXPECT_TRUE(c->Read(b).err.IsKind(ErrKind::kTimeout));
  ASSERT_TRUE(c->SetReadDeadline(kNoDeadline).ok());
  ASSERT_TRUE(c->Write(AsBytes("ping")).err.ok());
  auto r = net::ReadFull(*c, b);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(AsString(b), "ping");
  // Passing while blocked: the connection closes.
  ASSERT_TRUE(c->SetReadDeadline(clock.Now() + std::chrono::seconds(3)).ok());
  auto reader = std::async(std::launch::async, [&] { return c->Read(b); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(reader.get().err.IsKind(ErrKind::kTimeout));
  EXPECT_TRUE(c->Read(b).err.Is(ErrClosed));
  EXPECT_TRUE(c->SetDeadline(kNoDeadline).Is(ErrClosed));
}

// The server answers but never reads: flow control stops the writer, whose deadline then ends
// the connection with only part of the buffer taken.
TEST(HTTP2, FlowControlHoldsTheWriterBack) {
  rt::FakeClock clock;
  std::promise<void> release;
  auto released = release.get_future();
  H2Server srv([&](H2Session& s, std::shared_ptr<H2Stream> st) {
    s.Respond(*st, 200);
    released.wait();
  });
  HTTP2 t;
  t.clock = &clock;
  auto conn = t.Dial(srv.Addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto c = *conn;
  ASSERT_TRUE(c->SetWriteDeadline(clock.Now() + std::chrono::seconds(1)).ok());
  auto big = Pattern(64 << 20);
  auto writer = std::async(std::launch::async, [&] { return c->Write(big); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1));
  auto r = writer.get();
  EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
  EXPECT_LT(r.n, big.size());
  EXPECT_TRUE(c->Write(big).err.Is(ErrClosed));
  release.set_value();
}

class TempCA {
 public:
  TempCA() {
    char tmpl[] = "/tmp/nv-h2-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto ca = tlsconf::NewTestCA("h2 test CA");
    auto leaf = tlsconf::IssueTestCert(*ca, {"localhost", {"localhost", "127.0.0.1"}});
    std::ofstream(dir_ + "/ca.pem") << ca->cert_pem;
    server.certificate = *tlsconf::X509KeyPair(leaf->cert_pem, leaf->key_pem);
    server.next_protos = {"h2", "http/1.1"};
    ca_pem = ca->cert_pem;
  }
  ~TempCA() { std::filesystem::remove_all(dir_); }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  tlsconf::ServerSettings server;
  std::string ca_pem;

 private:
  std::string dir_;
};

// The ALPN offer: "h2" when the settings have none; the settings' own list otherwise, with
// HTTP/2 spoken all the same; the profile's template offer (h2 first) with a fingerprint.
TEST(HTTP2, TLSOffersAndFingerprint) {
  TempCA pki;
  setenv("SSL_CERT_FILE", pki.CAFile().c_str(), 1);
  struct Case {
    std::vector<std::string> offer;
    bool fingerprint;
    std::string want_alpn;
  };
  for (const Case& c : std::vector<Case>{
           {{}, false, "h2"}, {{"http/1.1"}, false, "http/1.1"}, {{"http/1.1"}, true, "h2"}}) {
    H2Server srv(Echo, pki.server);
    HTTP2 t;
    tlsconf::Settings cfg;
    cfg.root_cas_pem = pki.ca_pem;
    cfg.next_protos = c.offer;
    t.TLSConfig = cfg;
    if (c.fingerprint) t.HelloID = *fingerprintProfile("firefox");
    auto conn = t.Dial(srv.Addr());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ(srv.alpn_, c.want_alpn);
    ASSERT_TRUE((*conn)->Write(AsBytes("over tls")).err.ok());
    uint8_t b[8];
    ASSERT_TRUE(net::ReadFull(**conn, b).err.ok());
    EXPECT_EQ(AsString(b), "over tls");
    (*conn)->Close();
  }
  unsetenv("SSL_CERT_FILE");
}

// A carrier whose reads stall for a while each: the session's reader lags, as on a loaded
// machine, so the peer's window updates are still unread when the session closes.
class SlowReads : public net::ForwardingConn {
 public:
  SlowReads(net::StreamConnPtr inner, std::chrono::milliseconds pause)
      : ForwardingConn(std::move(inner)), pause_(pause) {}
  net::IoResult Read(std::span<uint8_t> b) override {
    std::this_thread::sleep_for(pause_);
    return inner_->Read(b.subspan(0, std::min<size_t>(b.size(), 16384)));
  }

 private:
  std::chrono::milliseconds pause_;
};

// The sender closes right after its last write while the receiver is still taking the body in
// and crediting windows back: every byte must still arrive, then the end of the body.
TEST(H2Session, CloseAfterLastWriteLosesNothing) {
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto [a, b] = *pair;
  auto server = H2Session::Start(std::make_shared<SlowReads>(a, std::chrono::milliseconds(20)),
                                 H2Session::Role::kServer);
  auto client = H2Session::Start(std::make_shared<SlowReads>(b, std::chrono::milliseconds(1)),
                                 H2Session::Role::kClient);
  ASSERT_TRUE(server.ok() && client.ok());
  auto req = (*client)->Request({{":method", "POST"}, {":scheme", "http"},
                                 {":authority", "x"}, {":path", "/"}});
  ASSERT_TRUE(req.ok());
  auto data = Pattern(24 << 20, 7);
  auto sender = std::async(std::launch::async, [&, srv = *server] {
    auto st = srv->Accept();
    if (!st.ok() || srv->Respond(**st, 200)) return false;
    bool ok = (*st)->Write(data).err.ok();
    srv->Close();
    return ok;
  });
  ASSERT_TRUE((*client)->AwaitResponse(**req).ok());
  Bytes got;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*req)->Read(buf);
    got.insert(got.end(), buf, buf + r.n);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
      break;
    }
  }
  EXPECT_TRUE(sender.get());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  (*client)->Close();
}

// A client session and a server session on loopback with one request answered 200; `serve`
// runs on the server's stream in a thread of its own.
struct H2Exchange {
  explicit H2Exchange(std::function<void(std::shared_ptr<H2Stream>)> serve) {
    auto pair = net::TcpPair();
    auto [a, b] = *pair;
    server = *H2Session::Start(a, H2Session::Role::kServer);
    client = *H2Session::Start(b, H2Session::Role::kClient);
    req = *client->Request({{":method", "POST"}, {":scheme", "http"}, {":authority", "x"},
                            {":path", "/"}});
    thread = std::thread([this, serve] {
      auto st = server->Accept();
      if (st.ok() && !server->Respond(**st, 200)) serve(*st);
    });
  }
  ~H2Exchange() {
    client->Close();
    server->Close();
    thread.join();
  }
  // Reads n bytes of body.
  Bytes ReadN(size_t n, size_t chunk) {
    Bytes got, buf(chunk);
    while (got.size() < n) {
      auto r = req->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) break;
    }
    return got;
  }
  std::shared_ptr<H2Session> server, client;
  std::shared_ptr<H2Stream> req;
  std::thread thread;
};

// A carrier whose quiet spell is over at once, as it is for a session whose peer trickles: the
// session's reader parks on the watch after every read instead of keeping its worker for more.
class NoQuietSpell : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  bool WaitsForInput() const override { return inner_->WaitsForInput(); }
  bool ReadableWithin(std::chrono::milliseconds) override { return inner_->ReadPending(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
};

// A blocking write on the watch's thread (a multiplexer's frames into its carrier stream, from
// a relay that the watch resumed) that outruns the peer's window waits for window updates that
// only a read of the carrier brings, while the session's reader is parked on that same watch:
// the write still completes as the peer reads, and every byte arrives in order.
TEST(H2Session, WriterOnTheWatchThreadGetsTheWindowItWaitsFor) {
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto [a, b] = *pair;
  // The server's reader keeps a worker (its carrier cannot be watched): the watch this process
  // shares is the client's alone, as it is in a client talking to a server elsewhere.
  auto server =
      *H2Session::Start(std::make_shared<net::ForwardingConn>(a), H2Session::Role::kServer);
  auto client = *H2Session::Start(std::make_shared<NoQuietSpell>(b), H2Session::Role::kClient);
  auto req = *client->Request({{":method", "POST"}, {":scheme", "http"}, {":authority", "x"},
                               {":path", "/"}});
  auto srv = server->Accept();
  ASSERT_TRUE(srv.ok());
  ASSERT_FALSE(server->Respond(**srv, 200));
  ASSERT_TRUE(client->AwaitResponse(*req).ok());

  // Many windows' worth, each credited back only as the server reads.
  const auto data = Pattern(32 * static_cast<size_t>(kH2StreamWindowMin), 11);
  std::promise<Error> wrote;
  ASSERT_TRUE(net::ReadableWatch::Shared().Post([&] { wrote.set_value(req->Write(data).err); }));
  auto got = std::async(std::launch::async, [&, st = *srv] { return ReadBody(*st, data.size()); });
  auto done = wrote.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the write never got its window";
  EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Ends a write or a read that hangs.
  client->Close();
  server->Close();
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(got.get() == data);
}

// A carrier that brings a little at a time (a slow reader's credit, a window update) comes at
// the peer's pace: its reader gives its worker back at once instead of waiting out a quiet
// spell for more, so many sessions that each trickle hold no thread each.
TEST(H2Session, TricklingCarriersHoldNoWorkers) {
  constexpr size_t kSessions = 200;
  const size_t base = ProcessThreads();
  struct Pair {
    std::shared_ptr<H2Session> server, client;
    std::shared_ptr<H2Stream> req, resp;
  };
  std::vector<Pair> ps(kSessions);
  for (auto& p : ps) {
    auto tcp = net::TcpPair();
    ASSERT_TRUE(tcp.ok());
    auto [a, b] = *tcp;
    p.server = *H2Session::Start(a, H2Session::Role::kServer);
    p.client = *H2Session::Start(b, H2Session::Role::kClient);
    p.req = *p.client->Request({{":method", "POST"}, {":scheme", "http"}, {":authority", "x"},
                                {":path", "/"}});
    p.resp = *p.server->Accept();
    ASSERT_FALSE(p.server->Respond(*p.resp, 200));
    ASSERT_TRUE(p.client->AwaitResponse(*p.req).ok());
  }
  auto wait_until = [](const std::function<bool()>& ok) {
    for (auto until = Clock_t::now() + std::chrono::seconds(30); !ok();) {
      if (Clock_t::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  // The workers of the set-up end once idle.
  ASSERT_TRUE(wait_until([&] { return ProcessThreads() <= base + 8; })) << ProcessThreads();

  const uint8_t bit[100] = {};
  for (auto& p : ps) ASSERT_FALSE(p.resp->Write(bit).err);
  for (auto& p : ps) ASSERT_TRUE(wait_until([&] { return p.req->HeldBytes() >= sizeof bit; }));
  EXPECT_LT(ProcessThreads(), base + kSessions / 4);
  for (auto& p : ps) {
    p.client->Close();
    p.server->Close();
  }
}

// A carrier that hands its input on a piece at a time, as TLS hands on one record per read: what
// it has taken in beyond that piece is ready at once, so it refuses to park a reader meanwhile.
class PieceReads : public net::WatchedInput {
 public:
  PieceReads(net::StreamConnPtr inner, size_t piece) : WatchedInput(std::move(inner)), piece_(piece) {}
  net::IoResult TryRead(std::span<uint8_t> b) override {
    std::lock_guard<std::mutex> l(mu_);
    if (have_.empty()) {
      uint8_t in[65536];
      auto r = inner_->TryRead(in);
      have_.append(reinterpret_cast<char*>(in), r.n);
      if (have_.empty()) return r;
    }
    return TryReadLocked(b);
  }
  net::IoResult Read(std::span<uint8_t> b) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!have_.empty()) return TryReadLocked(b);
    }
    return inner_->Read(b.first(std::min(b.size(), piece_)));
  }
  bool ReadPending() override {
    std::lock_guard<std::mutex> l(mu_);
    return !have_.empty() || inner_->ReadPending();
  }
  bool NotifyReadable(std::function<void()> ready) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!have_.empty()) return false;
    }
    return inner_->NotifyReadable(std::move(ready));
  }
  net::IoResult TryWrite(std::span<const uint8_t> b) override { return inner_->TryWrite(b); }
  bool WritesWithoutWaiting() const override { return inner_->WritesWithoutWaiting(); }
  bool NotifyWritable(std::function<void()> ready) override {
    return inner_->NotifyWritable(std::move(ready));
  }

 private:
  net::IoResult TryReadLocked(std::span<uint8_t> b) {
    const size_t n = std::min({b.size(), piece_, have_.size()});
    std::memcpy(b.data(), have_.data(), n);
    have_.erase(0, n);
    return {n, {}};
  }
  const size_t piece_;
  std::mutex mu_;
  std::string have_;
};

// A burst of sessions whose answers come over carriers handing input on `piece` bytes at a time
// (0: as it comes).
void ShortAnswersOnTheWatch(size_t piece) {
  constexpr size_t kSessions = 200;
  std::atomic<int> tasks{0};
  SetH2ReaderStarterForTest([&](std::function<void()> task) {
    tasks++;
    rt::Go(std::move(task));
  });
  struct Unset {
    ~Unset() { SetH2ReaderStarterForTest(nullptr); }
  } unset;
  auto frame = [](uint8_t type, uint8_t flags, uint8_t stream, std::string_view payload) {
    std::string f(9, '\0');  // a 24-bit length, the type, the flags, a 31-bit stream id
    f[2] = static_cast<char>(payload.size());
    f[3] = static_cast<char>(type);
    f[4] = static_cast<char>(flags);
    f[8] = static_cast<char>(stream);
    return f + std::string(payload);
  };
  // The server's SETTINGS, its acknowledgement of ours, ":status: 200" (HPACK's static entry 8)
  // with END_HEADERS, and a body that fits any window.
  const std::string answer =
      frame(4, 0, 0, "") + frame(4, 1, 0, "") + frame(1, 4, 1, "\x88") + frame(0, 0, 1, "pong");
  struct Open {
    net::StreamConnPtr server;
    std::shared_ptr<H2Session> client;
    std::shared_ptr<H2Stream> req;
    std::promise<std::pair<int, bool>> status;  // and whether it came on the watch's thread
  };
  std::vector<Open> opens(kSessions);
  for (auto& o : opens) {
    auto tcp = net::TcpPair();
    ASSERT_TRUE(tcp.ok());
    o.server = tcp->first;
    net::StreamConnPtr carrier = tcp->second;
    if (piece) carrier = std::make_shared<PieceReads>(carrier, piece);
    o.client = *H2Session::Start(carrier, H2Session::Role::kClient);
    o.req = *o.client->Request(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/"}});
    o.client->AwaitResponseAsync(o.req, [&o](Result<int> r) {
      o.status.set_value({r.ok() ? *r : -1, net::ReadableWatch::OnWatchThread()});
    });
  }
  for (auto& o : opens) {
    // The client's preface and SETTINGS first, as a server reads them before it answers.
    ASSERT_TRUE(o.server->ReadableWithin(std::chrono::seconds(10)));
    ASSERT_FALSE(net::WriteAll(*o.server, Bytes(answer.begin(), answer.end())).err);
  }
  for (auto& o : opens) {
    auto f = o.status.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [status, on_watch] = f.get();
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(on_watch) << "the response came to a worker";
  }
  auto read = [](H2Stream& s, std::string_view want) {
    std::string got(want.size(), '\0');
    auto r = s.Read({reinterpret_cast<uint8_t*>(got.data()), got.size()});
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(got.substr(0, r.n), want);
  };
  for (auto& o : opens) read(*o.req, "pong");
  // The readers parked again: more body later is read on the watch as well.
  const std::string more = frame(0, 0, 1, "more");
  for (auto& o : opens) ASSERT_FALSE(net::WriteAll(*o.server, Bytes(more.begin(), more.end())).err);
  for (auto& o : opens) read(*o.req, "more");
  EXPECT_EQ(tasks.load(), 0) << "reader tasks for " << kSessions << " short answers, twice";
  for (auto& o : opens) {
    o.client->Close();
    o.server->Close();
  }
}

// Answers over a watched carrier (the response header, a short body, more body later) are read
// on the watch itself: a burst of sessions opening at once starts no reader task each, and the
// dial's wait for the response ends on the watch's thread, where the set-up goes on. So too over
// a carrier that hands its input on in pieces (TLS records), which has more at once after each.
TEST(H2Session, ShortAnswersAreReadOnTheWatchWithoutAReaderTask) {
  for (size_t piece : {size_t{0}, size_t{13}}) {
    SCOPED_TRACE(fmt::format("piece {}", piece));
    ShortAnswersOnTheWatch(piece);
  }
}

// One frame as the peer reads it off the carrier.
struct WireFrame {
  uint8_t type = 0;
  uint32_t stream = 0;
  std::string payload;
};

Result<WireFrame> ReadWireFrame(net::StreamConn& c) {
  uint8_t h[9];
  if (auto r = net::ReadFull(c, h); r.err) return r.err;
  WireFrame f;
  f.type = h[3];
  f.stream = (uint32_t(h[5] & 0x7f) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8];
  f.payload.resize((size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2]);
  if (auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()});
      r.err) {
    return r.err;
  }
  return f;
}

// Opening sessions over carriers that have no room yet (a peer slow to read, a loaded machine)
// keeps no worker and no thread per session: the preface, SETTINGS, the request's HEADERS and
// the body handed over meanwhile wait for each carrier's readiness, and go out in that order
// once it has room.
TEST(H2Session, OutputForAFullCarrierWaitsWithoutAThread) {
  constexpr size_t kSessions = 200;
  const size_t base = ProcessThreads();
  struct Open {
    std::shared_ptr<net::FdConn> server;
    std::shared_ptr<net::HeldRoom> carrier;
    std::shared_ptr<H2Session> client;
  };
  std::vector<Open> opens(kSessions);
  for (auto& o : opens) {
    auto tcp = net::TcpPair();
    ASSERT_TRUE(tcp.ok());
    o.server = tcp->first;
    o.carrier = std::make_shared<net::HeldRoom>(tcp->second);
    o.client = *H2Session::Start(o.carrier, H2Session::Role::kClient);
    auto req = o.client->Request(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/"}});
    ASSERT_TRUE(req.ok());
    auto w = (*req)->TryWrite(AsBytes("body"));
    ASSERT_FALSE(w.err) << w.err.Message();
    ASSERT_EQ(w.n, 4u);
  }
  EXPECT_LT(rt::WorkerPool::Shared().Busy(), kSessions / 4);
  EXPECT_LT(ProcessThreads(), base + kSessions / 4);
  for (auto& o : opens) EXPECT_EQ(o.carrier->Waiters(), 1u) << "no wait for the carrier's room";

  for (auto& o : opens) o.carrier->Release();
  const std::vector<std::pair<uint8_t, uint32_t>> want = {
      {4, 0} /* SETTINGS */, {8, 0} /* WINDOW_UPDATE */, {1, 1} /* HEADERS */, {0, 1} /* DATA */};
  for (auto& o : opens) {
    ASSERT_FALSE(o.server->SetReadDeadline(Clock_t::now() + std::chrono::seconds(20)));
    std::string preface(24, '\0');
    ASSERT_FALSE(net::ReadFull(*o.server, {reinterpret_cast<uint8_t*>(preface.data()), 24}).err);
    EXPECT_EQ(preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    std::vector<std::pair<uint8_t, uint32_t>> got;
    while (got.size() < want.size()) {
      auto f = ReadWireFrame(*o.server);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      got.emplace_back(f->type, f->stream);
      if (f->type == 0) {
        EXPECT_EQ(f->payload, "body");
      }
    }
    EXPECT_EQ(got, want);
  }
  for (auto& o : opens) {
    o.client->Close();
    o.server->Close();
  }
}

// A carrier that takes at most `sip` bytes per write and then has no room until its readiness,
// which the watch reports (a poll of it finds room at once): the session's output leaves in
// pieces cut at any byte, each after a wait for room.
class SipCarrier : public net::WatchedInput, public std::enable_shared_from_this<SipCarrier> {
 public:
  SipCarrier(net::StreamConnPtr inner, size_t sip) : WatchedInput(std::move(inner)), sip_(sip) {}
  net::IoResult TryWrite(std::span<const uint8_t> b) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!room_) return {};
      room_ = false;
    }
    return inner_->TryWrite(b.first(std::min(sip_, b.size())));
  }
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds) override {
    Room();
    return true;
  }
  bool NotifyWritable(std::function<void()> ready) override {
    return net::ReadableWatch::Shared().Post([self = weak_from_this(), ready = std::move(ready)] {
      if (auto c = self.lock()) c->Room();
      ready();
    });
  }

 private:
  void Room() {
    std::lock_guard<std::mutex> l(mu_);
    room_ = true;
  }
  const size_t sip_;
  std::mutex mu_;
  bool room_ = true;
};

// Body written through a carrier that takes a few bytes at a time arrives whole and in order,
// from a writer on a thread of its own and from one on the watch's thread (which the carrier's
// readiness waits behind: the writer sends on itself).
TEST(H2Session, OutputCutAtAnyByteArrivesWhole) {
  struct Case {
    size_t sip;
    size_t body;
    bool on_watch;
  };
  for (const Case& c : std::vector<Case>{{1, 4 << 10, false},
                                         {7, 64 << 10, false},
                                         {4096, 1 << 20, false},
                                         {1, 2 << 10, true},
                                         {4096, 256 << 10, true}}) {
    SCOPED_TRACE(fmt::format("sip {} body {} on the watch {}", c.sip, c.body, c.on_watch));
    auto tcp = net::TcpPair();
    ASSERT_TRUE(tcp.ok());
    // The server's reader keeps a worker: the watch may be the client writer's.
    auto server = *H2Session::Start(std::make_shared<net::ForwardingConn>(tcp->first),
                                    H2Session::Role::kServer);
    auto client =
        *H2Session::Start(std::make_shared<SipCarrier>(tcp->second, c.sip), H2Session::Role::kClient);
    auto req = *client->Request(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/"}});
    auto st = server->Accept();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_FALSE(server->Respond(**st, 200));
    ASSERT_TRUE(client->AwaitResponse(*req).ok());

    const auto data = Pattern(c.body, static_cast<uint8_t>(c.sip));
    std::promise<Error> wrote;
    auto write = [&] { wrote.set_value(req->Write(data).err); };
    std::thread writer;
    if (c.on_watch) {
      ASSERT_TRUE(net::ReadableWatch::Shared().Post(write));
    } else {
      writer = std::thread(write);
    }
    auto got = std::async(std::launch::async, [&, st = *st] { return ReadBody(*st, data.size()); });
    auto done = wrote.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Ends a write or a read that hangs.
    client->Close();
    server->Close();
    if (writer.joinable()) writer.join();
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(got.get() == data);
  }
}

// A reader that stops taking the body holds no more of it than the least window, however much
// the server has to send; once it reads on, the window reopens, every byte arrives and the
// drained stream keeps no buffer.
TEST(H2Session, StalledReaderHoldsOnlyItsWindow) {
  auto data = Pattern(1 << 20, 3);
  std::promise<bool> wrote;
  H2Exchange x([&](std::shared_ptr<H2Stream> st) {
    bool ok = true;
    for (size_t off = 0; ok && off < data.size(); off += 16384)
      ok = st->Write({data.data() + off, 16384}).err.ok();
    wrote.set_value(ok);
  });
  ASSERT_TRUE(x.client->AwaitResponse(*x.req).ok());
  auto bound = static_cast<size_t>(kH2StreamWindowMin);
  // All the credit the server was given arrives; nothing beyond it may.
  auto until = Clock_t::now() + std::chrono::seconds(20);
  while (x.req->HeldBytes() < bound && Clock_t::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(x.req->HeldBytes(), bound);
  auto done = wrote.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_LE(x.req->HeldBytes(), bound);

  EXPECT_TRUE(x.ReadN(data.size(), 4096) == data);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(x.req->HeldBytes(), 0u);
}

// A reader whose consumer has no room (a local client that fell behind; the room reaches the
// stream through the connection, as the relay hands it over) holds no more than the behind
// window once the first window the peer filled unasked has drained, and keeps the window it
// earned for when the consumer has room again; every byte arrives in order.
TEST(H2Session, ReaderWhoseConsumerHasNoRoomHoldsOnlyTheBehindWindow) {
  auto data = Pattern(1 << 20, 7);
  std::atomic<size_t> room{0};
  H2Exchange x([&](std::shared_ptr<H2Stream> st) { (void)st->Write(data); });
  ASSERT_TRUE(x.client->AwaitResponse(*x.req).ok());
  auto conn = http2Conn::New(x.req, [] {}, h2cAddr(""), h2cAddr("x"), rt::SystemClock());
  conn->LimitInput([&room] { return room.load(); });
  Bytes got, buf(1024);
  while (got.size() < (64u << 10)) {
    auto r = conn->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  const auto bound = static_cast<size_t>(kH2StreamWindowBehind);
  // The server has more to send all the while: nothing beyond the behind window may come.
  size_t held = 0;
  for (auto until = Clock_t::now() + std::chrono::milliseconds(500);
       Clock_t::now() < until && (held = x.req->HeldBytes()) <= bound;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(held, bound);
  EXPECT_EQ(x.req->RecvWindow(), kH2StreamWindowMin);

  room = SIZE_MAX;
  Bytes rest = x.ReadN(data.size() - got.size(), 16 << 10);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == data);
}

// A reader that keeps up (it is always waiting for the next body) earns a larger window, so one
// stream's rate is not held to the least window's; every byte still arrives in order.
TEST(H2Session, ReaderThatKeepsUpGrowsTheWindow) {
  constexpr size_t kChunk = 32 << 10;
  auto data = Pattern(8 << 20, 5);
  std::mutex mu;
  std::condition_variable cv;
  size_t read = 0;
  // The server sends each chunk only once the one before has been read: the reader waits for
  // every one, however loaded the machine.
  H2Exchange x([&](std::shared_ptr<H2Stream> st) {
    for (size_t off = 0; off < data.size(); off += kChunk) {
      {
        std::unique_lock<std::mutex> l(mu);
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return read >= off; })) return;
      }
      if (st->Write({data.data() + off, kChunk}).err) return;
    }
  });
  ASSERT_TRUE(x.client->AwaitResponse(*x.req).ok());
  Bytes got, buf(kChunk);
  while (got.size() < data.size()) {
    auto r = x.req->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    {
      std::lock_guard<std::mutex> l(mu);
      read = got.size();
    }
    cv.notify_all();
    if (r.err) break;
  }
  EXPECT_TRUE(got == data);
  EXPECT_GT(x.req->RecvWindow(), kH2StreamWindowMin);
  EXPECT_LE(x.req->RecvWindow(), kH2StreamWindowMax);
}

// A local client whose socket buffers take a burst at full speed and that then reads slowly:
// it never earns more than the least window, so while the server keeps sending, neither the
// body the server may have framed beyond what was read nor what the stream holds passes it;
// every byte still arrives in order.
TEST(H2Session, SlowReaderAfterABurstHoldsOnlyTheLeastWindow) {
  constexpr size_t kChunk = 16 << 10;
  auto data = Pattern(4 << 20, 9);
  std::atomic<size_t> sent{0};
  std::promise<std::shared_ptr<H2Stream>> served;
  H2Exchange x([&](std::shared_ptr<H2Stream> st) {
    served.set_value(st);
    for (size_t off = 0; off < data.size(); off += kChunk) {
      if (st->Write({data.data() + off, kChunk}).err) return;
      sent += kChunk;
    }
  });
  ASSERT_TRUE(x.client->AwaitResponse(*x.req).ok());
  auto srv = served.get_future().get();
  Bytes got = x.ReadN(384 << 10, kChunk);
  const auto bound = static_cast<size_t>(kH2StreamWindowMin);
  auto within = [&] {
    // Counted once each write has returned: the reader may be ahead of it.
    const auto ahead = static_cast<int64_t>(sent.load()) - static_cast<int64_t>(got.size());
    EXPECT_LE(ahead, static_cast<int64_t>(bound)) << "framed beyond what was read";
    EXPECT_LE(x.req->HeldBytes(), bound);
    return ahead <= static_cast<int64_t>(bound) && x.req->HeldBytes() <= bound;
  };
  // The server sends until the credit it was given runs out.
  auto until = Clock_t::now() + std::chrono::seconds(20);
  while (srv->WriteReady() && Clock_t::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(within());
  // 1 KiB at a time, paced: the server stays ahead of this reader.
  uint8_t buf[1024];
  for (int i = 0; i < 64 && within(); ++i) {
    if (x.req->ReadPending()) {
      auto r = x.req->Read(buf);
      got.insert(got.end(), buf, buf + r.n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Bytes rest = x.ReadN(data.size() - got.size(), kChunk);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == data);
}

// Streams whose readers have stopped hold their own windows' worth, more than the connection's
// window all together; a stream whose reader keeps reading on the same connection still gets
// all its body.
TEST(H2Session, StalledStreamsLeaveTheConnectionToAMovingOne) {
  constexpr size_t kStalled = kH2ConnWindow / kH2StreamWindowMin + 1;
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto [a, b] = *pair;
  auto server = *H2Session::Start(a, H2Session::Role::kServer);
  auto client = *H2Session::Start(b, H2Session::Role::kClient);
  std::vector<std::shared_ptr<H2Stream>> reqs;
  for (size_t i = 0; i <= kStalled; ++i) {
    auto r = client->Request({{":method", "POST"}, {":scheme", "http"}, {":authority", "x"},
                              {":path", "/"}});
    ASSERT_TRUE(r.ok());
    reqs.push_back(*r);
  }
  auto stall = Pattern(kH2StreamWindowMin, 1);
  auto data = Pattern(1 << 20, 2);
  std::thread serve([&] {
    std::vector<std::shared_ptr<H2Stream>> sts;
    for (size_t i = 0; i <= kStalled; ++i) {
      auto st = server->Accept();
      if (!st.ok() || server->Respond(**st, 200)) return;
      sts.push_back(*st);
    }
    // Every stalled stream's window filled first, then the moving one's body.
    for (size_t i = 0; i < kStalled; ++i) {
      if (sts[i]->Write(stall).err) return;
    }
    (void)sts.back()->Write(data);
  });
  Bytes got, buf(64 << 10);
  while (got.size() < data.size() && reqs.back()->ReadableWithin(std::chrono::seconds(20))) {
    auto r = reqs.back()->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  client->Close();
  server->Close();
  serve.join();
}

// A session still open when the process ends (one lingering after its close) keeps its large
// tables in blocks of their own mapping; what they point to is held, not leaked, and the leak
// check at exit must see it so.
TEST(H2Memory, WhatALargeBlockPointsToIsHeld) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only a leak checker can tell";
#else
  nghttp2_mem* mem = H2Memory();
  for (size_t size : {size_t{1} << 10, size_t{16} << 10, size_t{64} << 10}) {
    SCOPED_TRACE(size);
    auto** table = static_cast<void**>(mem->calloc(size / sizeof(void*), sizeof(void*),
                                                    mem->mem_user_data));
    ASSERT_NE(table, nullptr);
    table[size / sizeof(void*) / 2] = mem->malloc(240, mem->mem_user_data);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    mem->free(table[size / sizeof(void*) / 2], mem->mem_user_data);
    mem->free(table, mem->mem_user_data);
  }
#endif
}

// Starts the kernel's count of peak resident memory afresh (earlier tests in this process
// may have run it up).
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory of this process, from the kernel's own count.
size_t PeakRSSBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A hostile h2c server: its one answer is a header block that stores a 4 KB field in the HPACK
// table and then names it again with one byte each time, so some 70 KB on the wire expand to
// 256 MB of header fields. The stream must be refused and the client must stay small.
TEST(H2Session, HeaderBombIsRefusedWithinBoundedMemory) {
  ResetPeakRSS();
  // What the process holds already (larger under a sanitizer) is not the session's.
  const size_t before = PeakRSSBytes();
  auto pair = net::TcpPair();
  ASSERT_TRUE(pair.ok());
  auto [raw, b] = *pair;
  auto client = H2Session::Start(b, H2Session::Role::kClient);
  ASSERT_TRUE(client.ok());
  auto req = (*client)->Request({{":method", "POST"}, {":scheme", "http"},
                                 {":authority", "x"}, {":path", "/"}});
  ASSERT_TRUE(req.ok());

  auto attacker = std::async(std::launch::async, [raw = raw] {
    // Our HEADERS may only answer a stream the client has opened: wait for its request.
    Bytes in;
    uint8_t buf[4096];
    bool seen = false;
    while (!seen) {
      auto r = raw->Read(buf);
      if (r.err) return false;
      in.insert(in.end(), buf, buf + r.n);
      for (size_t at = 24; at + 9 <= in.size();) {
        size_t len = (size_t{in[at]} << 16) | (size_t{in[at + 1]} << 8) | in[at + 2];
        if (in[at + 3] == 0x01) seen = true;
        at += 9 + len;
      }
    }
    Bytes block = {0x88, 0x40, 0x06, 'x', '-', 'b', 'o', 'm', 'b', 0x7f, 0xa1, 0x1e};
    block.resize(block.size() + 4000, 'v');
    block.resize(block.size() + 65536, 0xbe);  // indexed field 62: the entry just stored
    Bytes out = {0, 0, 0, 0x04, 0, 0, 0, 0, 0};  // our (empty) SETTINGS
    constexpr size_t kChunk = 16384;
    for (size_t at = 0; at < block.size(); at += kChunk) {
      size_t n = std::min(kChunk, block.size() - at);
      uint8_t type = at == 0 ? 0x01 : 0x09;  // HEADERS, then CONTINUATION
      uint8_t flags = at + n == block.size() ? 0x04 : 0x00;  // END_HEADERS on the last
      Bytes hd = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), type, flags, 0, 0, 0, 1};
      out.insert(out.end(), hd.begin(), hd.end());
      out.insert(out.end(), block.begin() + at, block.begin() + at + n);
    }
    return raw->Write(out).err.ok();
  });
  ASSERT_TRUE(attacker.get());
  auto status = (*client)->AwaitResponse(**req);
  // Memory an earlier test in this process gives back meanwhile can leave the peak below
  // what was read first.
  EXPECT_LT(std::max(PeakRSSBytes(), before) - before, size_t{64} << 20);
  ASSERT_FALSE(status.ok()) << "status " << *status;
  EXPECT_NE(status.error().Message().find("header block"), std::string::npos)
      << status.error().Message();
  (*client)->Close();
  raw->Close();
}

}  // namespace
}  // namespace nv::transport
