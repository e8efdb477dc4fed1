#include "client/transport/ws_handshake.h"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "common/net/socket.h"

namespace nv::transport {
namespace {

const std::string kFrame = "\x82\x03" "abc";

std::string Answer(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

// The head is complete exactly when its last byte has come, wherever the pieces are cut, and
// the bytes after it are the frame stream's.
TEST(HttpHeadReader, AnswerSplitAnywhere) {
  const std::string head = Answer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string all = head + kFrame;
  for (size_t cut = 0; cut <= all.size(); cut++) {
    SCOPED_TRACE(cut);
    HttpHeadReader r;
    bool done = r.Feed(AsBytes(std::string_view(all).substr(0, cut)));
    EXPECT_EQ(done, cut >= head.size());
    EXPECT_TRUE(r.Feed(AsBytes(std::string_view(all).substr(cut))));
    auto got = r.Take();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->first.line, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(got->first.Get("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(got->second, kFrame);
  }
  HttpHeadReader bytewise;
  for (size_t i = 0; i < all.size(); i++) {
    bool done = bytewise.Feed(AsBytes(std::string_view(all).substr(i, 1)));
    ASSERT_EQ(done, i + 1 >= head.size()) << i;
  }
  EXPECT_EQ(bytewise.Take()->second, kFrame);
}

// The client's side of a socket that tells how much its reads have returned, so the test can
// send the second piece only once a read has returned the first: a read still under way in the
// kernel would take both at once, and the cut would not be where the test put it.
class CountedReads : public net::StreamConn {
 public:
  explicit CountedReads(std::shared_ptr<net::FdConn> c) : c_(std::move(c)) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    auto r = c_->Read(buf);
    std::lock_guard lock(mu_);
    got_ += r.n;
    cv_.notify_all();
    return r;
  }
  bool WaitRead(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_ >= n; });
  }
  net::IoResult Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::FdConn> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t got_ = 0;
};

// The client's whole opening handshake against an answer that comes in two pieces, the second
// only once the client has taken the first and waits for more: every cut gives the same answer.
TEST(WsClientHandshake, AnswerInTwoPiecesAfterAWait) {
  for (size_t cut = 0;; cut++) {
    SCOPED_TRACE(cut);
    auto pair = net::SocketPair().value();
    CountedReads client(pair.first);
    auto server = pair.second;
    WsClientResult res;
    std::thread t([&] { res = WsClientHandshake(client, "example.test:80", "/tunnel"); });
    auto req = ReadHttpHead(*server);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    const std::string all = Answer(WsAcceptKey(req->first.Get("Sec-WebSocket-Key"))) + kFrame;
    const std::string first = all.substr(0, std::min(cut, all.size()));
    ASSERT_FALSE(net::WriteAll(*server, AsBytes(first)).err);
    if (!client.WaitRead(first.size())) ADD_FAILURE() << "the client never read the first piece";
    ASSERT_FALSE(net::WriteAll(*server, AsBytes(all.substr(first.size()))).err);
    t.join();
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.status, "101 Switching Protocols");
    // What came with the head's last byte belongs to the frames; the rest is still unread.
    const size_t head = all.size() - kFrame.size();
    EXPECT_EQ(res.leftover, cut < head ? kFrame : all.substr(head, cut - head));
    if (cut >= all.size()) break;
  }
}

}  // namespace
}  // namespace nv::transport
