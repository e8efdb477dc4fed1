// TLS streams end to end inside one process: our client against our server over loopback TCP.
#include "client/tlsconf/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "client/tlsconf/certgen.h"
#include "common/net/socket.h"
#include "common/net/test_held_sends.h"

namespace nv::tlsconf {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Pki {
  PemPair ca;
  Certificate server;  // for localhost and 127.0.0.1
  Certificate client;
};

const Pki& TestPki() {
  static const Pki pki = [] {
    Pki p;
    p.ca = *NewTestCA("conn test CA");
    auto s = *IssueTestCert(p.ca, {.cn = "server", .hosts = {"localhost", "127.0.0.1"}});
    p.server = *X509KeyPair(s.cert_pem, s.key_pem);
    auto c = *IssueTestCert(p.ca, {.cn = "client", .hosts = {}});
    p.client = *X509KeyPair(c.cert_pem, c.key_pem);
    return p;
  }();
  return pki;
}

struct Pair {
  net::StreamConnPtr client, server;
};

// Handshakes a client and a server over a fresh loopback TCP pair; wrap, when given, wraps the
// server's end of it.
Result<Pair> Connect(const Settings& cs, const ServerSettings& ss, Error* server_err = nullptr,
                     std::function<net::StreamConnPtr(net::StreamConnPtr)> wrap = nullptr) {
  auto tcp = net::TcpPair();
  if (!tcp.ok()) return tcp.error();
  Time deadline = Clock_t::now() + 10s;
  net::StreamConnPtr server_end = tcp->second;
  if (wrap) server_end = wrap(server_end);
  auto server =
      std::async(std::launch::async, [&] { return ServerTLS(server_end, ss, deadline); });
  auto client = ClientTLS(tcp->first, cs, deadline);
  auto srv = server.get();
  if (server_err) *server_err = srv.ok() ? Error() : srv.error();
  if (!client.ok()) return client.error();
  if (!srv.ok()) return srv.error();
  return Pair{*client, *srv};
}

ServerSettings Server() {
  ServerSettings s;
  s.certificate = TestPki().server;
  s.next_protos = {"h2", "http/1.1"};
  return s;
}

Settings Trusting(std::string name = "localhost") {
  Settings s = Client(false);
  s.server_name = std::move(name);
  s.root_cas_pem = TestPki().ca.cert_pem;
  return s;
}

TEST(TlsConn, BothDirectionsAtOnce) {
  auto p = Connect(Trusting(), Server());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(StateOf(*p->client)->negotiated_protocol, "http/1.1");
  EXPECT_EQ(StateOf(*p->server)->server_name, "localhost");

  // Each side writes 4 MB while reading the other's 4 MB: with one lock around blocking I/O
  // this would deadlock once the socket buffers fill.
  constexpr size_t kSize = 4 << 20;
  std::vector<uint8_t> a(kSize), b(kSize);
  for (size_t i = 0; i < kSize; ++i) {
    a[i] = static_cast<uint8_t>(i * 7);
    b[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  auto pump = [](net::StreamConnPtr c, const std::vector<uint8_t>& out) {
    auto writer = std::async(std::launch::async, [&] { return net::WriteAll(*c, out); });
    std::vector<uint8_t> in(out.size());
    auto r = net::ReadFull(*c, in);
    EXPECT_FALSE(writer.get().err);
    EXPECT_FALSE(r.err) << r.err.Message();
    return in;
  };
  auto from_server = std::async(std::launch::async, [&] { return pump(p->server, b); });
  auto got_a_side = pump(p->client, a);
  EXPECT_TRUE(got_a_side == b);
  EXPECT_TRUE(from_server.get() == a);

  // A close_notify ends the peer's stream cleanly.
  EXPECT_FALSE(p->client->Close());
  uint8_t buf[8];
  EXPECT_TRUE(p->server->Read(buf).err.Is(ErrEOF));
  EXPECT_TRUE(p->client->Read(buf).err.IsKind(ErrKind::kClosed));
  EXPECT_TRUE(p->client->Write(std::span<const uint8_t>(buf, 1)).err.IsKind(ErrKind::kClosed));
}

// close_notify from a half-close ends the peer's stream; the answer still comes back.
TEST(TlsConn, CloseWriteKeepsTheReadSide) {
  auto p = Connect(Trusting(), Server());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto bytes = [](const char* s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), strlen(s));
  };
  ASSERT_FALSE(net::WriteAll(*p->client, bytes("req")).err);
  ASSERT_FALSE(p->client->CloseWrite());
  ASSERT_FALSE(p->client->CloseWrite());  // once is enough; again does nothing
  uint8_t buf[8];
  ASSERT_FALSE(net::ReadFull(*p->server, std::span<uint8_t>(buf, 3)).err);
  EXPECT_TRUE(p->server->Read(buf).err.Is(ErrEOF));
  ASSERT_FALSE(net::WriteAll(*p->server, bytes("resp")).err);
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(buf, 4)).err);
  EXPECT_EQ(std::string(buf, buf + 4), "resp");
  EXPECT_FALSE(p->server->Close());
  EXPECT_TRUE(p->client->Read(buf).err.Is(ErrEOF));
  EXPECT_FALSE(p->client->Close());
}

// Parts written together keep the records separate writes would make, each part its own (and a
// long one cut at the record limit), and reach the carrier in as few writes as its room allows:
// one for a frame's header and body.
TEST(TlsConn, PartsWrittenTogetherKeepTheirRecordsInOneCarrierWrite) {
  // The carrier's writes, as they came.
  struct Recording : net::ForwardingConn {
    using ForwardingConn::ForwardingConn;
    net::IoResult Write(std::span<const uint8_t> b) override {
      std::lock_guard<std::mutex> l(mu);
      writes.emplace_back(b.begin(), b.end());
      return inner_->Write(b);
    }
    std::mutex mu;
    std::vector<std::string> writes;
  };
  auto tcp = net::TcpPair();
  ASSERT_TRUE(tcp.ok());
  auto rec = std::make_shared<Recording>(tcp->first);
  const Time deadline = Clock_t::now() + 10s;
  auto server =
      std::async(std::launch::async, [&] { return ServerTLS(tcp->second, Server(), deadline); });
  auto client = ClientTLS(rec, Trusting(), deadline);
  auto srv = server.get();
  ASSERT_TRUE(client.ok() && srv.ok());
  // Plaintext lengths of the TLS 1.3 records in what the carrier took (a record holds its
  // plaintext, the content type and a 16-byte tag).
  auto records = [&] {
    std::string all;
    for (const auto& w : rec->writes) all += w;
    std::vector<size_t> out;
    for (size_t at = 0; at + 5 <= all.size();) {
      const size_t len = (uint8_t(all[at + 3]) << 8) | uint8_t(all[at + 4]);
      out.push_back(len - 17);
      at += 5 + len;
    }
    return out;
  };
  struct Case {
    std::vector<size_t> parts;
    std::vector<size_t> records;
    size_t writes;
  } cases[] = {
      {{5, 45}, {5, 45}, 1},
      {{5, 0, 3000, 1}, {5, 3000, 1}, 1},
      {{5, 40000}, {5, 16384, 16384, 7232}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.size());
    rec->writes.clear();
    std::string want;
    std::vector<std::string> bufs;
    std::vector<std::span<const uint8_t>> parts;
    for (size_t n : c.parts) {
      bufs.emplace_back(n, char('a' + bufs.size()));
      want += bufs.back();
    }
    for (const auto& b : bufs) {
      parts.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    auto reader = std::async(std::launch::async, [&] {
      std::string got(want.size(), 0);
      auto r = net::ReadFull(**srv, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      return r.err ? r.err.Message() : got;
    });
    auto w = (*client)->WriteGather(parts);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, want.size());
    EXPECT_TRUE(reader.get() == want);
    EXPECT_EQ(records(), c.records);
    EXPECT_EQ(rec->writes.size(), c.writes);
  }
}

// Many connections sit waiting on their peer or on a slow consumer: what one holds then counts
// a thousand times. A reader that asks for a few bytes of a long message leaves the rest in the
// socket, and a connection that waits for input holds no buffer at all, whatever it moved
// before.
TEST(TlsConn, HoldsNoBufferWhileWaiting) {
  auto p = Connect(Trusting(), Server());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::vector<uint8_t> big(100000, 'x');
  auto sent = std::async(std::launch::async, [&] { return net::WriteAll(*p->server, big).err; });
  std::vector<uint8_t> got(big.size());
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(got).first(4)).err);
  EXPECT_LT(BufferBytesOf(*p->client), 4096u);
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(got).subspan(4)).err);
  ASSERT_FALSE(sent.get());
  EXPECT_EQ(got, big);

  auto echoed = std::async(std::launch::async, [&] {
    std::vector<uint8_t> back(big.size());
    return net::ReadFull(*p->server, back).err;
  });
  ASSERT_FALSE(net::WriteAll(*p->client, big).err);
  ASSERT_FALSE(echoed.get());

  std::promise<void> woke;
  ASSERT_TRUE(p->client->NotifyReadable([&] { woke.set_value(); }));
  EXPECT_EQ(BufferBytesOf(*p->client), 0u);
  // Taken again when the connection moves.
  ASSERT_FALSE(p->server->Write(std::span<const uint8_t>(big).first(1)).err);
  woke.get_future().wait();
  uint8_t b;
  ASSERT_EQ(p->client->Read(std::span<uint8_t>(&b, 1)).n, 1u);
  EXPECT_EQ(b, 'x');
}

// Frames and records do not line up, so a frame reader behind a slow consumer stops inside a
// record and may not come back for long. What it holds meanwhile is what is left of that record,
// not the engine's buffer for a whole one; and that rest still comes first, in order.
TEST(TlsConn, ReaderInsideARecordHoldsOnlyItsRest) {
  auto p = Connect(Trusting(), Server());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  uint8_t b = 0;
  // The session tickets that follow the handshake are taken in first: they are no part of it.
  ASSERT_FALSE(p->server->Write(std::span<const uint8_t>(&b, 1)).err);
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(&b, 1)).err);

  constexpr size_t kRecord = 16384, kTaken = 16000;
  std::vector<uint8_t> msg(kRecord + 100);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
  // A whole record and the start of the next, already in the client's socket.
  ASSERT_FALSE(net::WriteAll(*p->server, msg).err);

  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  std::vector<uint8_t> got(msg.size());
  const size_t before = heap();
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(got).first(kTaken)).err);
  const size_t after = heap();
  const size_t held = after > before ? after - before : 0;
  EXPECT_LT(held, 4096u) << "bytes held after stopping " << kRecord - kTaken
                         << " bytes before a record's end";

  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(got).subspan(kTaken)).err);
  EXPECT_EQ(got, msg);

  // A reader with room for every record taken in from the carrier gets all of them: none stays
  // behind in the carrier's buffer while the reader is away.
  const size_t output_side = BufferBytesOf(*p->client);
  ASSERT_FALSE(net::WriteAll(*p->server, msg).err);
  std::vector<uint8_t> big(128 * 1024);
  net::IoResult r = p->client->Read(big);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(BufferBytesOf(*p->client), output_side) << "after a read of " << r.n;
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(big).subspan(r.n, msg.size() - r.n)).err);
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), big.begin()));
}

// A record that has come in part waits for its rest, maybe long (the peer is slow, or its
// window is shut by a slow consumer). Meanwhile the connection holds what came of it, in a
// buffer of that size, not the engine's buffer for a whole record.
TEST(TlsConn, PartOfARecordHoldsOnlyWhatCame) {
  // The server's carrier sends the first `part` bytes of an armed write, and the rest once let go.
  struct Splitting : net::ForwardingConn {
    using ForwardingConn::ForwardingConn;
    net::IoResult Write(std::span<const uint8_t> b) override {
      std::unique_lock<std::mutex> l(mu);
      if (part == 0 || b.size() <= part) return inner_->Write(b);
      const size_t k = std::exchange(part, 0);
      net::IoResult r = net::WriteAll(*inner_, b.first(k));
      if (r.err) return r;
      cv.wait(l, [&] { return go; });
      r = net::WriteAll(*inner_, b.subspan(k));
      return {k + r.n, r.err};
    }
    std::mutex mu;
    std::condition_variable cv;
    size_t part = 0;
    bool go = false;
  };
  std::shared_ptr<Splitting> split;
  auto p = Connect(Trusting(), Server(), nullptr, [&](net::StreamConnPtr raw) {
    split = std::make_shared<Splitting>(raw);
    return split;
  });
  ASSERT_TRUE(p.ok()) << p.error().Message();
  uint8_t b = 0;
  ASSERT_FALSE(p->server->Write(std::span<const uint8_t>(&b, 1)).err);
  ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(&b, 1)).err);

  constexpr size_t kPart = 6000;
  std::vector<uint8_t> msg(16384);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + 1);
  {
    std::lock_guard<std::mutex> l(split->mu);
    split->part = kPart;
  }
  auto sent = std::async(std::launch::async, [&] { return p->server->Write(msg).err; });
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  std::vector<uint8_t> got(msg.size());
  // Over loopback the part comes in one piece: the try takes all of it, and finds no whole
  // record. The server's own buffers for the record are made before it sends.
  ASSERT_TRUE(p->client->ReadableWithin(10s));
  const size_t before = heap();
  net::IoResult r = p->client->TryRead(got);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 0u);
  const size_t held = heap() > before ? heap() - before : 0;
  EXPECT_LT(held, kPart + 2048) << "bytes held for " << kPart << " bytes of a record";
  {
    std::lock_guard<std::mutex> l(split->mu);
    split->go = true;
  }
  split->cv.notify_all();
  ASSERT_FALSE(net::ReadFull(*p->client, got).err);
  EXPECT_EQ(got, msg);
  EXPECT_FALSE(sent.get());
}

// The client's last handshake flight waits for what the caller writes as soon as the handshake
// has ended, and leaves with it in one carrier write; a caller that writes nothing then still
// has it sent, or the server would never finish.
TEST(TlsConn, LastFlightLeavesWithTheFirstWrite) {
  struct Recording : net::ForwardingConn {
    using ForwardingConn::ForwardingConn;
    net::IoResult Write(std::span<const uint8_t> b) override {
      {
        std::lock_guard<std::mutex> l(mu);
        ++writes;
      }
      return inner_->Write(b);
    }
    std::mutex mu;
    int writes = 0;
  };
  struct Case {
    const char* name;
    std::string first;  // written from done; empty: nothing
    int writes;         // the client's carrier writes, the hello included
  } cases[] = {
      {"a request at once", "hello", 2},
      {"nothing written", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tcp = net::TcpPair();
    ASSERT_TRUE(tcp.ok());
    auto rec = std::make_shared<Recording>(tcp->first);
    const Time deadline = Clock_t::now() + 10s;
    auto server = std::async(std::launch::async, [&]() -> Result<std::string> {
      auto s = ServerTLS(tcp->second, Server(), deadline);
      if (!s.ok()) return s.error();
      std::string got(c.first.size(), 0);
      auto r = net::ReadFull(**s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      if (r.err) return r.err;
      return got;
    });
    std::promise<Result<net::StreamConnPtr>> done;
    ClientTLSAsync(rec, Trusting(), [&](Result<net::StreamConnPtr> r) {
      if (r.ok() && !c.first.empty()) {
        auto w = (*r)->Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size()));
        if (w.err) r = w.err;
      }
      done.set_value(std::move(r));
    });
    auto client = done.get_future().get();
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto srv = server.get();
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    EXPECT_EQ(*srv, c.first);
    std::lock_guard<std::mutex> l(rec->mu);
    EXPECT_EQ(rec->writes, c.writes);
  }
}

// What a connection costs once its handshake is over and it waits, idle or behind a slow
// consumer, counts a thousand times: the engine's record buffers (a record's worth each) go
// once they hold nothing, whichever record (a session ticket, application data) last used them.
TEST(TlsConn, WaitingConnectionsHoldNoRecordBuffer) {
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // The first connections make what all share (the context, the engine's tables).
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Connect(Trusting(), Server()).ok());
  constexpr int kN = 50;
  constexpr size_t kRecordBuffer = 16 * 1024;
  struct Case {
    const char* name;
    bool park;  // waits for input on the watch; else only stopped reading
  } cases[] = {{"waiting for input", true}, {"stopped after a read", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = heap();
    std::vector<Pair> pairs;
    for (int i = 0; i < kN; i++) {
      auto p = Connect(Trusting(), Server());
      ASSERT_TRUE(p.ok()) << p.error().Message();
      uint8_t b = 1;
      ASSERT_FALSE(p->server->Write(std::span<const uint8_t>(&b, 1)).err);
      ASSERT_FALSE(net::ReadFull(*p->client, std::span<uint8_t>(&b, 1)).err);
      if (c.park) {
        ASSERT_TRUE(p->client->NotifyReadable([] {}));
      }
      pairs.push_back(*p);
    }
    // The servers' share goes; what stays is the clients'.
    for (auto& p : pairs) p.server.reset();
    const size_t per_conn = heap() > before ? (heap() - before) / kN : 0;
    EXPECT_LT(per_conn, kRecordBuffer + 12 * 1024) << "bytes per waiting connection";
    for (auto& p : pairs) p.client->Close();
  }
}

TEST(TlsConn, DeadlinesAndClose) {
  auto p = Connect(Trusting(), Server());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  uint8_t buf[16];

  // A past deadline fails at once and leaves the stream usable.
  p->client->SetReadDeadline(Clock_t::now() - 1s);
  auto r = p->client->Read(buf);
  EXPECT_TRUE(r.err.IsKind(ErrKind::kTimeout)) << r.err.Message();
  p->client->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(net::WriteAll(*p->server, std::span<const uint8_t>((const uint8_t*)"ping", 4)).err);
  r = net::ReadFull(*p->client, std::span<uint8_t>(buf, 4));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf, buf + 4), "ping");

  // Close from another thread unblocks a pending Read.
  auto reader = std::async(std::launch::async, [&] { return p->client->Read(buf); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  Error first = p->client->Close();
  auto rr = reader.get();
  EXPECT_TRUE(rr.err.IsKind(ErrKind::kClosed)) << rr.err.Message();
  EXPECT_EQ(p->client->Close(), first);
}

// Records a TryWrite left queued are sent on by the carrier's readiness, on the watch's thread;
// a close that comes while that send runs still sends them, and the close_notify after them.
// Skipping both whenever that send held the write lock cut the stream inside its last record:
// the peer took a whole download for a broken one. A close that must not wait (over a socket:
// it may run on the watch's own thread) returns while that send is still held, and a worker
// finishes it.
TEST(TlsConn, CloseDuringTheCarriersSendOfQueuedRecordsSendsThemFirst) {
  for (bool without_waiting : {false, true}) {
    SCOPED_TRACE(without_waiting ? "a close that does not wait" : "a close that waits");
    std::shared_ptr<net::HeldSends> held;
    auto p = Connect(Trusting(), Server(), nullptr, [&](net::StreamConnPtr raw) {
      held = std::make_shared<net::HeldSends>(raw, without_waiting);
      return held;
    });
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->server->ClosesWithoutWaiting(), without_waiting);
    const auto o = net::CloseDuringHeldSend(*p->server, *p->client, *held);
    ASSERT_TRUE(o.filled && o.held);
    EXPECT_TRUE(o.returned);
    EXPECT_EQ(o.got, o.taken);
    EXPECT_TRUE(o.end.Is(ErrEOF)) << o.end.Message();
  }
}

// Writes after the peer went away fail and return: what was sealed after the failure (the
// alert that ends the sending side) stays unsent, and nothing may keep trying to send it (a
// thread spinning at full speed for as long as the connection lives, in every writer, reader
// and the watch that hands it input).
TEST(TlsConn, WritesAfterTheCarrierFailedReturn) {
  auto tcp = net::TcpPair();
  ASSERT_TRUE(tcp.ok());
  Time deadline = Clock_t::now() + 10s;
  auto server = std::async(std::launch::async, [&] { return ServerTLS(tcp->second, Server(), deadline); });
  auto client = ClientTLS(tcp->first, Trusting(), deadline);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_TRUE(server.get().ok());
  (void)tcp->second->Reset();
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  // Its own thread, left behind if it never returns: the failure below says so.
  std::thread([c = *client, done] {
    const std::vector<uint8_t> data(4096, 'x');
    Error err;
    for (int i = 0; i < 1000 && !err; i++) err = c->TryWrite(data).err;
    // The end of the sending side: its alert is sealed and cannot go out either.
    (void)c->CloseWrite();
    (void)c->TryWrite(data);
    done->set_value(err);
  }).detach();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "a write after the failure never returned";
  EXPECT_TRUE(result.get()) << "writes into a reset connection kept succeeding";
}

TEST(TlsConn, HandshakeDeadline) {
  auto tcp = net::TcpPair();
  ASSERT_TRUE(tcp.ok());
  // The peer never answers.
  auto r = ClientTLS(tcp->first, Trusting(), Clock_t::now() + 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(ErrKind::kTimeout)) << r.error().Message();
  // The carrier was closed on failure.
  uint8_t b;
  EXPECT_TRUE(tcp->first->Read(std::span<uint8_t>(&b, 1)).err.IsKind(ErrKind::kClosed));
}

TEST(TlsConn, VerificationOutcomes) {
  auto expired_leaf = *IssueTestCert(TestPki().ca, {.cn = "old",
                                                    .hosts = {"elsewhere.example"},
                                                    .not_before = Clock_t::now() - 48h,
                                                    .not_after = Clock_t::now() - 24h});
  ServerSettings expired = Server();
  expired.certificate = *X509KeyPair(expired_leaf.cert_pem, expired_leaf.key_pem);
  auto expired_pin = *spkiPin(expired.certificate.chain[0]);
  auto good_pin = *spkiPin(TestPki().server.chain[0]);
  const std::string other_pin = "sha256:" + std::string(64, 'e');

  auto pinned = [&](std::vector<std::string> pins) {
    Settings s = Client(false);
    s.server_name = "localhost";
    AddServerPins(s, pins);
    return s;
  };
  Settings untrusted = Client(false);
  untrusted.server_name = "localhost";
  untrusted.root_cas_pem = NewTestCA("another CA")->cert_pem;

  struct Case {
    const char* name;
    Settings client;
    ServerSettings server;
    std::string want_err;
  } cases[] = {
      {"trusted", Trusting(), Server(), ""},
      {"trusted by IP", Trusting("127.0.0.1"), Server(), ""},
      {"skip verify", Client(true), Server(), ""},
      {"untrusted chain", untrusted, Server(),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong name", Trusting("other.example"), Server(),
       "tls: failed to verify certificate: x509: certificate is valid for localhost, 127.0.0.1, "
       "not other.example"},
      {"expired", Trusting("elsewhere.example"), expired,
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
      // A pinned key is trusted whatever certificate carries it.
      {"pin second of three", pinned({other_pin, expired_pin, good_pin}), expired, ""},
      {"pin mismatch", pinned({other_pin}), Server(),
       "tlsconf: pin mismatch — got " + good_pin + ", want one of [" + other_pin + "]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connect(c.client, c.server);
    if (c.want_err.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ(StateOf(*p->client)->peer_certificates.size(), 1u);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.want_err);
    }
  }
}

TEST(TlsConn, ClientCertificates) {
  ServerSettings requiring = Server();
  requiring.client_auth = ClientAuth::kRequireAndVerify;
  requiring.client_cas_pem = TestPki().ca.cert_pem;

  Settings with_cert = Trusting();
  with_cert.certificates.push_back(TestPki().client);
  auto p = Connect(with_cert, requiring);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const auto& seen = StateOf(*p->server)->peer_certificates;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], TestPki().client.chain[0]);

  // Without one, TLS 1.3 finishes the client's handshake before the server's verdict, which
  // arrives as an alert on the first read.
  Error server_err;
  auto q = Connect(Trusting(), requiring, &server_err);
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(server_err.Message(), HasSubstr("peer did not return a certificate"));
}

TEST(TlsConn, PinOfGeneratedCertificateMatches) {
  char tmpl[] = "/tmp/nv-conn-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto pin = GenerateSelfSigned("norvane-client", dir + "/s.crt", dir + "/s.key");
  ASSERT_TRUE(pin.ok());
  ServerSettings ss = Server();
  ss.certificate = *LoadX509KeyPair(dir + "/s.crt", dir + "/s.key");
  std::filesystem::remove_all(dir);
  Settings cs = Client(false);
  AddServerPins(cs, {*pin});
  auto p = Connect(cs, ss);
  EXPECT_TRUE(p.ok()) << p.error().Message();
}

}  // namespace
}  // namespace nv::tlsconf
