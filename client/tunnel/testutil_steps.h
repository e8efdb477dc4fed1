// Test-only helpers for steps that read payloads off a tunnel connection: the wire form of a
// server's frames, a client connection with the server's raw end, and delivery of those bytes in
// every way they can arrive (whole or cut, already there or after the reader parked).
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/conn.h"
#include "client/tunnel/testutil.h"
#include "common/net/fd_conn.h"
#include "common/net/socket.h"
#include "common/testutil_threads.h"

namespace nv::tunnel::testing {

// Keeps every byte written to it: the wire form of what a Conn sends.
class Recorder : public net::StreamConn {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  net::IoResult Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  std::vector<uint8_t> bytes;
};

// What a server's connection puts on the wire for these payloads, frame after frame.
inline std::vector<uint8_t> Wire(const std::vector<std::string>& payloads) {
  auto rec = std::make_shared<Recorder>();
  auto c = Conn::NewConn(rec, TestCipher());
  for (const auto& p : payloads) EXPECT_FALSE(c->WriteFrame(Bytes(p)));
  return rec->bytes;
}

// Waits (bounded) until cond holds; false when it never did.
template <typename F>
bool Eventually(F cond) {
  // Generous: hundreds of set-ups under a sanitizer on a loaded machine take their time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads of this process, as the kernel counts them.
inline size_t ThreadCount() { return ProcessThreads(); }

inline size_t Unread(const net::FdConn& c) {
  int n = 0;
  if (::ioctl(c.Fd(), FIONREAD, &n) != 0) return 0;
  return size_t(n);
}

// done's result, waited for from the test's thread.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  Error err;
  std::function<void(Error)> Done() {
    return [this](Error e) {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      err = std::move(e);
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return calls > 0; });
  }
  bool Ended() {
    std::lock_guard<std::mutex> l(mu);
    return calls > 0;
  }
};

// A client connection and the server's raw end, over loopback TCP.
struct Pair {
  std::shared_ptr<net::FdConn> client, server;
  ConnPtr conn;
  // with_conn: conn is a tunnel connection over the client's end (else the caller makes one).
  explicit Pair(bool with_conn = true) : cipher_(TestCipher()) {
    auto p = net::TcpPair();
    EXPECT_TRUE(p.ok());
    client = p->first;
    server = p->second;
    if (with_conn) conn = Conn::NewConn(client, cipher_);
  }
  void Send(std::span<const uint8_t> b) { EXPECT_FALSE(net::WriteAll(*server, b).err); }
  // What the client sent, as payloads the server reads.
  // The reader stays with the pair: dropping it would close the server's end, and the client
  // would then see the server go away in the middle of what the test does next.
  std::vector<std::string> Received(size_t n) {
    if (!reader_) reader_ = Conn::NewConn(server, cipher_);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto p = reader_->ReadFrame();
      if (!p.ok()) break;
      out.emplace_back(p->str());
    }
    return out;
  }

 private:
  std::shared_ptr<crypto::Cipher> cipher_;
  ConnPtr reader_;
};

// How the server's bytes arrive: before the steps start (already there) or after they parked,
// whole or cut at `cut` (each piece read before the next is sent), or a byte at a time.
enum class Delivery { kWholeThere, kWholeAfterPark, kCutThenRest, kCutAfterPark, kBytes };

inline void Deliver(Pair& p, const std::vector<uint8_t>& wire, Delivery how, size_t cut,
             const std::function<void()>& start) {
  auto piece = [&](size_t from, size_t to) {
    p.Send({wire.data() + from, to - from});
    ASSERT_TRUE(Eventually([&] { return Unread(*p.client) == 0; })) << "piece never read";
  };
  switch (how) {
    case Delivery::kWholeThere:
      p.Send(wire);
      start();
      break;
    case Delivery::kWholeAfterPark:
      start();
      p.Send(wire);
      break;
    case Delivery::kCutThenRest:
      p.Send({wire.data(), cut});
      start();
      ASSERT_TRUE(Eventually([&] { return Unread(*p.client) == 0; }));
      piece(cut, wire.size());
      break;
    case Delivery::kCutAfterPark:
      start();
      piece(0, cut);
      piece(cut, wire.size());
      break;
    case Delivery::kBytes:
      start();
      for (size_t i = 0; i < wire.size(); ++i) piece(i, i + 1);
      break;
  }
}

}  // namespace nv::tunnel::testing
