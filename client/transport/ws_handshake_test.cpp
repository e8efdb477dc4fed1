#include "client/transport/ws_handshake.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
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

// Bytes the socket's peer has not read yet.
int Unread(net::FdConn& c) {
  int n = 0;
  ::ioctl(c.Fd(), SIOCOUTQ, &n);
  return n;
}

// The client's whole opening handshake against an answer that comes in two pieces, the second
// only once the client has taken the first and waits for more: every cut gives the same answer.
TEST(WsClientHandshake, AnswerInTwoPiecesAfterAWait) {
  for (size_t cut = 0;; cut++) {
    SCOPED_TRACE(cut);
    auto pair = net::SocketPair().value();
    auto client = pair.first;
    auto server = pair.second;
    WsClientResult res;
    std::thread t([&] { res = WsClientHandshake(*client, "example.test:80", "/tunnel"); });
    auto req = ReadHttpHead(*server);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    const std::string all = Answer(WsAcceptKey(req->first.Get("Sec-WebSocket-Key"))) + kFrame;
    const std::string first = all.substr(0, std::min(cut, all.size()));
    ASSERT_FALSE(net::WriteAll(*server, AsBytes(first)).err);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Unread(*server) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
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
