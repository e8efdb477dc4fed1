// The WebSocket dial on the watch: the upgrade's answer cut at every byte (with a frame right
// behind it) gives what the blocking dial gives, refusals keep their texts, and the limit ends
// a dial whose server never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "client/transport/ws.h"
#include "client/transport/ws_handshake.h"
#include "common/encoding.h"
#include "common/net/socket.h"

namespace nv::transport {
namespace {

using namespace std::chrono_literals;

// Answers each connection's upgrade request with answer(key), in two writes split at
// `cut`, then hangs up or holds the connection until the client ends it. A null answer says
// nothing.
class AnsweringServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& key)>;
  // The accept loop starts here, on a thread of its own. It serves one connection at a time, so in
  // the holding mode a client has to end its connection before the next dial is answered.
  explicit AnsweringServer(Answer answer, bool hangUp = false)
      : answer_(std::move(answer)), hangUp_(hangUp) {
    listener_ = net::TcpListener::Listen("127.0.0.1:0").value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        Serve(*c);
      }
    });
  }
  // Closing the listener makes Accept fail, which ends the loop; joining first would wait for
  // good. A connection still held in Serve delays the join until it ends.
  ~AnsweringServer() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->LocalAddr().String(); }
  std::atomic<size_t> cut{0};
  std::atomic<int> heard{0};  // upgrade requests read

 private:
  void Serve(const std::shared_ptr<net::FdConn>& c) {
    // Without TCP_NODELAY, Nagle's algorithm could hold the second piece back until the first is
    // acknowledged.
    int one = 1;
    ::setsockopt(c->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The deadline is a fixed point in time, so it bounds the holding loop below as well as the
    // wait for the request.
    c->SetReadDeadline(Clock_t::now() + 10s);
    auto head = ReadHttpHead(*c);
    if (head.ok()) {
      ++heard;
      // The callback gets the finished Sec-WebSocket-Accept value, not the key the client sent.
      if (auto a = answer_(WsAcceptKey(head->first.Get("Sec-WebSocket-Key")))) {
        // The clamp keeps substr in range when `cut` exceeds the answer; a cut of 0 leaves the
        // whole answer to the second write.
        size_t at = std::min(cut.load(), a->size());
        (void)net::WriteAll(*c, AsBytes(std::string_view(*a).substr(0, at)));
        (void)net::WriteAll(*c, AsBytes(std::string_view(*a).substr(at)));
      }
    }
    uint8_t b[256];
    // Input is dropped until a read fails, at the client's close or the deadline. With hangUp_ the
    // client meets the end of the stream right behind the answer.
    while (!hangUp_ && !c->Read(b).err) {
    }
    c->Close();
  }

  Answer answer_;
  bool hangUp_;
  std::unique_ptr<net::TcpListener> listener_;
  std::thread thread_;
};

Result<net::StreamConnPtr> DialOnWatch(WebSocket& ws, const std::string& addr) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<net::StreamConnPtr>> got;
  ws.DialAsync(addr, [&](Result<net::StreamConnPtr> r) {
    std::lock_guard<std::mutex> l(mu);
    got.emplace(std::move(r));
    // Notifying under the lock keeps the waiter from returning, and destroying cv, before this
    // call is done.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  if (!cv.wait_for(l, 20s, [&] { return got.has_value(); })) return Error::New("no answer");
  return std::move(*got);
}

// 0x82 is the final-fragment bit plus opcode 2; 0x02 is a length of 2 with the mask bit clear, as
// a client must refuse masked server frames.
const std::string kFrame = std::string("\x82\x02hi", 4);  // a binary message "hi", unmasked

std::string Switching(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

TEST(WebSocketOnWatch, AnswerCutAtEveryByte) {
  struct Case {
    const char* name;
    AnsweringServer::Answer answer;
    bool hangUp;
    std::string err;  // after "url=": empty for an open connection
  };
  // The short head keeps 40 bytes: 34 of status line and then "Upgrad", so it ends inside a header
  // name. It needs the hang-up, or the client would go on waiting for the rest.
  const std::vector<Case> cases = {
      {"switching, a frame behind", [](const std::string& k) { return Switching(k) + kFrame; },
       false, ""},
      {"not found",
       [](const std::string&) {
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
       },
       false, "websocket: bad handshake (HTTP 404 Not Found)"},
      {"wrong accept key", [](const std::string&) { return Switching("AAAA"); },
       false, "websocket: bad handshake (HTTP 101 Switching Protocols)"},
      {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); },
       false, "websocket: malformed HTTP response"},
      {"head cut short", [](const std::string& k) { return Switching(k).substr(0, 40); },
       true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    AnsweringServer server(c.answer, c.hangUp);
    WebSocket ws;
    // Path is empty and no TLS is set, hence the ws scheme and the bare "/".
    const std::string url = " url=ws://" + server.Addr() + "/";
    const size_t size = c.answer("k")->size();
    for (size_t cut = 0; cut <= size; ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut " + std::to_string(cut));
      // Set before the dial, because Serve loads it once the request has been read.
      server.cut = cut;
      auto r = DialOnWatch(ws, server.Addr());
      if (!c.err.empty()) {
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().Message(), c.err + url);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().Message();
      (*r)->SetReadDeadline(Clock_t::now() + 10s);
      uint8_t b[8];
      // The frame may arrive together with the head; reading "hi" shows that the dial handed those
      // bytes on to the connection.
      auto got = net::ReadFull(**r, std::span<uint8_t>(b, 2));
      ASSERT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 2), "hi");
      (*r)->Close();
    }
  }
}

TEST(WebSocketOnWatch, SilentServerEndsOnTheLimit) {
  AnsweringServer server([](const std::string&) { return std::nullopt; });
  rt::FakeClock clock;
  WebSocket ws;
  ws.clock = &clock;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<net::StreamConnPtr>> got;
  ws.DialAsync(server.Addr(), [&](Result<net::StreamConnPtr> r) {
    std::lock_guard<std::mutex> l(mu);
    got.emplace(std::move(r));
    cv.notify_all();
  });
  // The request is out and the dial waits for the answer.
  for (auto end = Clock_t::now() + 10s; server.heard == 0 && Clock_t::now() < end;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server.heard, 1);
  // At 19 of the 20 seconds the dial must still be waiting; the last second below lands exactly on
  // the limit.
  clock.Advance(kWsHandshakeTimeout - 1s);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_FALSE(got.has_value());
  }
  clock.Advance(1s);
  std::unique_lock<std::mutex> l(mu);
  // This wait runs on real time, as the result may be delivered on another thread after Advance
  // returns.
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return got.has_value(); }));
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().Message(), "i/o timeout url=ws://" + server.Addr() + "/");
}

}  // namespace
}  // namespace nv::transport
