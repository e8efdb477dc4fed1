// For tests of a stream that queues output for its carrier (TLS records, WebSocket frames,
// HTTP/2 frames) and has the carrier's readiness send it on: a carrier whose sends the test holds
// up, one that has no room until the test lets it go, and a close that comes while such a send
// is held. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "common/net/stream_conn.h"

namespace nv::net {

// A carrier whose sends the test can hold up once armed: the carrier's readiness then sends a
// stream's queued output on while the test decides when that send goes ahead, as a loaded
// machine decides. For a carrier whose close waits, a write deadline (the one a close sets) lets
// it go, as it does a real send. One that closes without waiting, as a socket does, keeps it held
// until Release: a close that must not wait has to return without it.
class HeldSends : public ForwardingConn {
 public:
  explicit HeldSends(StreamConnPtr inner, bool closes_without_waiting = false)
      : ForwardingConn(std::move(inner)), without_waiting_(closes_without_waiting) {}
  IoResult TryWrite(std::span<const uint8_t> b) override {
    Hold();
    return inner_->TryWrite(b);
  }
  IoResult Write(std::span<const uint8_t> b) override {
    Hold();
    return inner_->Write(b);
  }
  bool NotifyWritable(std::function<void()> ready) override {
    return inner_->NotifyWritable(std::move(ready));
  }
  bool WritesWithoutWaiting() const override { return without_waiting_; }
  bool ClosesWithoutWaiting() const override { return without_waiting_; }
  Error SetWriteDeadline(Time t) override {
    if (!without_waiting_) Release();
    return inner_->SetWriteDeadline(t);
  }
  void Arm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Hold() {
    std::unique_lock<std::mutex> l(mu_);
    if (armed_ && !released_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
  }

  const bool without_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, released_ = false;
};

// A wrapper of a carrier whose input readiness is the inner stream's, so that a reader parks on
// the watch as it would on the socket itself; tests override how it takes output.
class WatchedInput : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult TryRead(std::span<uint8_t> b) override { return inner_->TryRead(b); }
  bool ReadsWithoutWaiting() const override { return inner_->ReadsWithoutWaiting(); }
  bool ClosesWithoutWaiting() const override { return inner_->ClosesWithoutWaiting(); }
  bool WaitsForInput() const override { return inner_->WaitsForInput(); }
  bool ReadableWithin(std::chrono::milliseconds wait) override {
    return inner_->ReadableWithin(wait);
  }
  Error WaitReadable() override { return inner_->WaitReadable(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
};

// A carrier with no room for output until the test lets it go, as a socket whose peer has not
// read yet: TryWrite takes nothing, Write waits, and NotifyWritable keeps its waiters until
// Release (or Close) calls them, on the thread that lets go.
class HeldRoom : public WatchedInput {
 public:
  using WatchedInput::WatchedInput;
  IoResult TryWrite(std::span<const uint8_t> b) override {
    if (Held()) return {};
    return inner_->TryWrite(b);
  }
  IoResult Write(std::span<const uint8_t> b) override {
    WaitReleased();
    return inner_->Write(b);
  }
  IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    WaitReleased();
    return inner_->WriteGather(parts);
  }
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, wait, [&] { return released_; });
  }
  bool NotifyWritable(std::function<void()> ready) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!released_) {
        waiters_.push_back(std::move(ready));
        return true;
      }
    }
    return inner_->NotifyWritable(std::move(ready));
  }
  Error Close() override {
    Error e = inner_->Close();
    Release();
    return e;
  }
  // Writers that wait for room now.
  size_t Waiters() {
    std::lock_guard<std::mutex> l(mu_);
    return waiters_.size();
  }
  void Release() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
      waiters.swap(waiters_);
      cv_.notify_all();
    }
    for (auto& w : waiters) w();
  }

 private:
  bool Held() {
    std::lock_guard<std::mutex> l(mu_);
    return !released_;
  }
  void WaitReleased() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct HeldCloseOutcome {
  bool filled = false;    // the writer's carrier filled and output stayed queued
  bool held = false;      // the send came to the carrier, and was held
  bool returned = false;  // the close returned while that send was still held
  size_t taken = 0;       // bytes the writer's writes took
  size_t got = 0;         // bytes the reader read before the end
  Error end;              // how the reader's stream ended
};

namespace held_detail {

// Starts `reader` reading to the end; once `held` holds a send, closes `writer` and then lets
// the send go; then waits for the reader.
inline void CloseWhileHeld(StreamConn& writer, StreamConn& reader, HeldSends& held,
                           const std::function<void()>& start, HeldCloseOutcome& out) {
  using namespace std::chrono_literals;
  held.Arm();
  auto reading = std::async(std::launch::async, [&] {
    size_t got = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = reader.Read(buf);
      got += r.n;
      if (r.err) return std::make_pair(got, r.err);
    }
  });
  start();
  out.held = held.WaitHeld();
  if (out.held) {
    auto closed = std::async(std::launch::async, [&] { return writer.Close(); });
    out.returned = closed.wait_for(20s) == std::future_status::ready;
    held.Release();
  } else {
    held.Release();
    writer.Close();
  }
  if (reading.wait_for(20s) != std::future_status::ready) {
    reader.Close();
    reading.wait();
    return;
  }
  std::tie(out.got, out.end) = reading.get();
}

inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + (i >> 11));
  return b;
}

}  // namespace held_detail

// Writes into `writer` without waiting until its carrier (held, armed by this) is full and
// output stays queued; has `reader` read all it can; closes `writer` once the carrier's
// readiness sends the queued output on, while that send is held; then lets the send go. A
// writer that takes whole messages or nothing takes chunk-sized messages.
inline HeldCloseOutcome CloseDuringHeldSend(StreamConn& writer, StreamConn& reader,
                                            HeldSends& held) {
  HeldCloseOutcome out;
  const std::vector<uint8_t> chunk = held_detail::Pattern(1 << 20);
  for (int i = 0; i < 256; i++) {
    auto r = writer.TryWrite(chunk);
    if (r.err) return out;
    out.taken += r.n;
    if (r.n < chunk.size()) {
      out.filled = true;
      break;
    }
  }
  if (!out.filled) return out;
  held_detail::CloseWhileHeld(
      writer, reader, held, [] {}, out);
  return out;
}

// Has `writer` Write a message (on a thread of its own), holds that write in the carrier (a
// loaded machine's delay), closes `writer` meanwhile, then lets the write go. taken: what the
// Write reported.
inline HeldCloseOutcome CloseDuringHeldWrite(StreamConn& writer, StreamConn& reader,
                                             HeldSends& held) {
  HeldCloseOutcome out;
  out.filled = true;
  const std::vector<uint8_t> msg = held_detail::Pattern(48 << 10);
  std::future<IoResult> writing;
  held_detail::CloseWhileHeld(
      writer, reader, held,
      [&] { writing = std::async(std::launch::async, [&] { return writer.Write(msg); }); }, out);
  const IoResult w = writing.get();
  out.taken = w.err ? 0 : w.n;
  if (w.err) out.end = w.err;
  return out;
}

}  // namespace nv::net
