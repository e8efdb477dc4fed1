// Test-only helpers for the tunnel package: connection pairs over loopback TCP, a raw peer that
// speaks the frame format by hand, and a stream decorator that records and perturbs I/O.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/crypto/cipher.h"
#include "client/crypto/test_print.h"
#include "client/tunnel/conn.h"
#include "common/net/socket.h"

namespace nv::tunnel::testing {

// The payloads of frames read from c until n bytes came, or a read failed (or waited 20 s):
// then what came before, the failure recorded in the test.
inline std::vector<uint8_t> ReadPayloads(Conn& c, size_t n) {
  std::vector<uint8_t> got;
  (void)c.SetReadDeadline(Clock_t::now() + std::chrono::seconds(20));
  while (got.size() < n) {
    auto p = c.ReadFrame();
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message() << " after " << got.size() << " of " << n;
      break;
    }
    got.insert(got.end(), p->span().begin(), p->span().end());
  }
  (void)c.SetReadDeadline(kNoDeadline);
  return got;
}

inline std::vector<uint8_t> TestKey(uint8_t fill = 0x11) {
  std::vector<uint8_t> k(crypto::kKeySize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(fill + i);
  return k;
}

inline std::shared_ptr<crypto::Cipher> TestCipher(uint8_t fill = 0x11) {
  return *crypto::Cipher::NewChaCha20(TestKey(fill));
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

inline std::pair<net::StreamConnPtr, net::StreamConnPtr> RawTcpPair() {
  auto p = net::TcpPair();
  EXPECT_TRUE(p.ok()) << Text(p.error());
  return {p->first, p->second};
}

// A StreamConn decorator: records read deadlines, and can stall or fail writes on demand.
class ProbeConn : public net::StreamConn {
 public:
  explicit ProbeConn(net::StreamConnPtr inner) : inner_(std::move(inner)) {}

  net::IoResult Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  net::IoResult Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      ++writes_;
      if (fail_writes_) return {0, Error::New("probe: write refused")};
      if (stall_writes_) {
        stalled_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return closed_ || !stall_writes_ || write_expired_; });
        stalled_ = false;
        if (closed_ || write_expired_) return {0, ErrClosed};
      }
    }
    return inner_->Write(b);
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Time t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(Time t) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (fail_deadlines_) return Error::New("probe: deadline refused");
      read_deadlines_.push_back(t);
    }
    return inner_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(Time t) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (t != kNoDeadline && t < std::chrono::system_clock::now()) write_expired_ = true;
    }
    cv_.notify_all();
    return inner_->SetWriteDeadline(t);
  }

  void StallWrites(bool on) {
    {
      std::lock_guard<std::mutex> l(mu_);
      stall_writes_ = on;
    }
    cv_.notify_all();
  }
  // Blocks until a write is held by StallWrites.
  bool WaitStalled() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return stalled_; });
  }
  void FailWrites(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    fail_writes_ = on;
  }
  void FailDeadlines(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    fail_deadlines_ = on;
  }
  std::vector<Time> ReadDeadlines() {
    std::lock_guard<std::mutex> l(mu_);
    return read_deadlines_;
  }
  int Writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }

 private:
  net::StreamConnPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stall_writes_ = false, stalled_ = false, fail_writes_ = false, fail_deadlines_ = false;
  bool closed_ = false, write_expired_ = false;
  int writes_ = 0;
  std::vector<Time> read_deadlines_;
};

// The far end of a connection, speaking frames by hand with its own copy of the key.
class RawPeer {
 public:
  RawPeer(net::StreamConnPtr raw, std::shared_ptr<crypto::Cipher> cipher)
      : raw_(std::move(raw)), cipher_(std::move(cipher)) {}

  // Seals plaintext (already containing any sequence prefix and wrapping) into one frame.
  std::vector<uint8_t> Frame(std::span<const uint8_t> plaintext) {
    auto sealed = cipher_->Encrypt(plaintext);
    EXPECT_TRUE(sealed.ok());
    uint32_t l = uint32_t(sealed->size());
    std::vector<uint8_t> f(4 + sealed->size());
    f[0] = uint8_t(l >> 24);
    f[1] = uint8_t(l >> 16);
    f[2] = uint8_t(l >> 8);
    f[3] = uint8_t(l);
    std::copy(sealed->begin(), sealed->end(), f.begin() + 4);
    return f;
  }
  static std::vector<uint8_t> WithSeq(uint64_t seq, std::span<const uint8_t> p) {
    std::vector<uint8_t> v(8);
    for (int i = 7; i >= 0; --i, seq >>= 8) v[i] = uint8_t(seq);
    v.insert(v.end(), p.begin(), p.end());
    return v;
  }
  void Send(std::span<const uint8_t> bytes) {
    auto r = net::WriteAll(*raw_, bytes);
    ASSERT_FALSE(r.err) << Text(r.err);
  }
  void SendFrame(std::span<const uint8_t> plaintext) { Send(Frame(plaintext)); }

  // Reads one frame: its L and its opened plaintext.
  struct Got {
    uint32_t len = 0;
    std::vector<uint8_t> plaintext;
  };
  Got ReadFrame() {
    Got g;
    uint8_t h[4];
    auto r = net::ReadFull(*raw_, h);
    EXPECT_FALSE(r.err) << Text(r.err);
    if (r.err) return g;
    g.len = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    std::vector<uint8_t> body(g.len);
    r = net::ReadFull(*raw_, body);
    EXPECT_FALSE(r.err) << Text(r.err);
    auto pt = cipher_->Decrypt(body);
    EXPECT_TRUE(pt.ok()) << Text(pt.error());
    if (pt.ok()) g.plaintext = *pt;
    return g;
  }
  net::StreamConn& raw() { return *raw_; }

 private:
  net::StreamConnPtr raw_;
  std::shared_ptr<crypto::Cipher> cipher_;
};

}  // namespace nv::tunnel::testing
