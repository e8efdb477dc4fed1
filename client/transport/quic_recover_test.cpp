// The QUIC transport where a connection's server went away under it, and readiness of its
// streams.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/transport/quic.h"
#include "client/transport/quic_redial.h"
#include "client/transport/quic_test_util.h"

namespace nv::transport {
namespace {

using namespace quictest;  // NOLINT

bool Eventually(const std::function<bool()>& cond, Duration limit) {
  const Time end = Clock_t::now() + limit;
  while (!cond()) {
    if (Clock_t::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A server that falls silent on a connection in the middle of a download: the next dial's first
// bytes get no answer there.
struct SilentFirstConnection {
  PKI pki{{"localhost"}};
  EchoServer srv{pki.cert, true, true, 256 << 10};
  const std::string addr = "127.0.0.1:" + srv.port;
  std::shared_ptr<QUIC> q = std::make_shared<QUIC>();
  net::StreamConnPtr d;
  std::thread w;

  // Echoed until the server has sent its fill, then nothing more comes.
  void Silence() {
    auto dialled = q->Dial(addr);
    ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
    d = *dialled;
    const std::string chunk(64 << 10, 'd');
    d->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
    w = std::thread([this, chunk] {
      for (int i = 0; i < 16; i++) {
        if (net::WriteAll(*d, Bytes(chunk)).err) return;
      }
    });
    size_t got = 0;
    uint8_t buf[65536];
    for (;;) {
      d->SetReadDeadline(Clock_t::now() + std::chrono::milliseconds(500));
      auto r = d->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 16 * chunk.size());
  }
  ~SilentFirstConnection() {
    if (d) d->Abort();
    if (w.joinable()) w.join();
  }
};

// The dial is carried to a new connection, unseen by the caller.
TEST(QuicRecoverTest, DialOnASilentConnectionIsCarriedToANewOne) {
  SilentFirstConnection f;
  ASSERT_NO_FATAL_FAILURE(f.Silence());
  auto s = f.q->Dial(f.addr);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*s)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
  Echo(**s, "carried");
  EXPECT_EQ(f.srv.srv->connections, 2u);
  (*s)->Close();
}

// A sign-in waits for the server's first answer without a thread: when the connection under
// it has gone silent, the waiter is called only once the stream has been carried and the new
// one has the answer, so the Read it makes does not wait.
TEST(QuicRecoverTest, WaiterBeforeTheAnswerIsCalledAfterTheCarry) {
  SilentFirstConnection f;
  ASSERT_NO_FATAL_FAILURE(f.Silence());
  auto s = f.q->Dial(f.addr);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto* rs = dynamic_cast<quic::RedialStream*>(s->get());
  ASSERT_NE(rs, nullptr);
  const auto first = rs->Current();
  (*s)->SetWriteDeadline(Clock_t::now() + std::chrono::seconds(20));
  ASSERT_FALSE(net::WriteAll(**s, Bytes("carried")).err);
  std::atomic<int> calls{0};
  ASSERT_TRUE((*s)->NotifyReadable([&] { calls++; }));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }, std::chrono::seconds(30)));
  EXPECT_NE(rs->Current(), first) << "woken without a carry";
  EXPECT_TRUE(rs->Current()->ReadPending()) << "woken before the answer";
  (*s)->SetReadDeadline(Clock_t::now() + std::chrono::seconds(20));
  EXPECT_EQ(ReadN(**s, 7), "carried");
  EXPECT_EQ(f.srv.srv->connections, 2u);
  EXPECT_EQ(calls.load(), 1);
  (*s)->Close();
}

// An idle stream needs no thread to wait: the connection's engine calls the waiter back when
// input comes, and when the stream is closed.
TEST(QuicRecoverTest, ReadinessCallsBackOnInputAndOnClose) {
  PKI pki({"localhost"});
  EchoServer srv(pki.cert);
  auto q = std::make_shared<QUIC>();
  auto s = q->Dial("127.0.0.1:" + srv.port);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*s)->SetDeadline(Clock_t::now() + std::chrono::seconds(20));
  Echo(**s, "first");  // answered: readiness is the stream's own from here
  (*s)->SetDeadline(kNoDeadline);
  EXPECT_TRUE((*s)->WaitsForInput());
  EXPECT_FALSE((*s)->ReadPending());
  EXPECT_FALSE((*s)->ReadableWithin(std::chrono::milliseconds(20)));

  std::atomic<int> calls{0};
  ASSERT_TRUE((*s)->NotifyReadable([&] { calls++; }));
  ASSERT_FALSE(net::WriteAll(**s, Bytes("x")).err);
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE((*s)->ReadPending());
  EXPECT_EQ(ReadN(**s, 1), "x");

  // With a read deadline the caller waits by itself.
  (*s)->SetReadDeadline(Clock_t::now() + std::chrono::seconds(20));
  EXPECT_FALSE((*s)->NotifyReadable([&] { calls++; }));
  (*s)->SetReadDeadline(kNoDeadline);

  ASSERT_TRUE((*s)->NotifyReadable([&] { calls++; }));
  std::thread closer([&] { (*s)->Close(); });
  EXPECT_TRUE(Eventually([&] { return calls.load() == 2; }, std::chrono::seconds(10)));
  closer.join();
  EXPECT_TRUE((*s)->ReadPending());
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace nv::transport
