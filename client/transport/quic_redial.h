// A dialled QUIC stream that the transport may carry to another connection until the server
// first answers on it. A stream opens on a connection without a word from the server (stream
// credit is local), so a connection whose server restarted, or whose path went away, takes new
// streams whose sign-in would wait for its idle timeout. When such a stream is lost with its
// connection (a stateless reset, the connection's end, or nothing from the server on it for a
// short while; see kNoAnswerMin) before anything came on it, what was written on it goes again
// on a stream the transport opens anew, once, and the caller sees nothing of it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/transport/quic_conn.h"

namespace nv::transport::quic {

// What is kept to write again; a caller that writes more before any answer is not carried.
inline constexpr size_t kRedialReplayMax = 64 << 10;

class RedialStream : public net::StreamConn,
                     public std::enable_shared_from_this<RedialStream> {
 public:
  using OpenFn = std::function<Result<std::shared_ptr<QStream>>()>;
  // open: a stream on a usable connection of the same server (null: never carried).
  RedialStream(std::shared_ptr<QStream> first, OpenFn open)
      : s_(std::move(first)), open_(std::move(open)) {}

  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error Abort() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  // Readiness is the stream's once the server has answered (a relay starts after the sign-in).
  // Before that, ReadableWithin and WaitReadable leave the wait to Read, so that a lost stream
  // can be carried; NotifyReadable carries it itself (on a worker, as the new stream may wait
  // for a handshake) and calls ready only once a Read would not wait.
  bool WaitsForInput() const override { return true; }
  bool ReadPending() override;
  bool ReadableWithin(std::chrono::milliseconds wait) override;
  Error WaitReadable() override;
  bool NotifyReadable(std::function<void()> ready) override;
  void LimitInput(std::function<size_t()> room) override;
  // The stream's TryRead; a loss to carry first reads as nothing yet, left to NotifyReadable.
  net::IoResult TryRead(std::span<uint8_t> buf) override;
  bool ReadsWithoutWaiting() const override { return true; }
  bool ClosesWithoutWaiting() const override { return true; }  // the stream's Close
  // Write readiness is the stream's once the server has answered; before that a write must be
  // kept for a carry, so it goes through Write.
  net::IoResult TryWrite(std::span<const uint8_t> buf) override;
  // Once answered, TryWrite is the stream's own, which stops at any byte; before that it takes
  // everything, waiting as Write does, which a writer that hands it one buffer may rely on too.
  bool WritesWithoutWaiting() const override { return true; }
  bool WritableWithin(std::chrono::milliseconds wait) override;
  bool NotifyWritable(std::function<void()> ready) override;

  // The stream now carrying it (tests).
  std::shared_ptr<QStream> Current() const;

 private:
  // The server answered on cur: nothing written needs keeping for a carry any longer.
  void NoteAnswer(const std::shared_ptr<QStream>& cur);
  // A stream to use after `failed` ended: the one that replaced it already, or a new one with
  // what was written sent again. Null: not carried (the caller keeps failed's error).
  std::shared_ptr<QStream> Carry(const std::shared_ptr<QStream>& failed);
  // Whether a Read after cur woke would carry the stream first (or read another one already).
  bool WouldCarry(const std::shared_ptr<QStream>& cur);
  // NotifyReadable's waiter, woken by cur: called once a Read would not wait, after carrying.
  static void Woken(std::weak_ptr<RedialStream> weak, std::shared_ptr<QStream> cur,
                    std::shared_ptr<std::function<void()>> ready);
  static void CarryThenPark(std::weak_ptr<RedialStream> weak, std::shared_ptr<QStream> cur,
                            std::shared_ptr<std::function<void()>> ready);

  mutable std::mutex mu_;
  std::shared_ptr<QStream> s_;  // guarded by mu_ until answered_, then fixed
  std::atomic<bool> answered_{false};
  OpenFn open_;
  std::string written_;  // before the first answer
  bool carriable_ = true;
  bool closed_ = false;
  Time rdl_{}, wdl_{};
  std::function<size_t()> room_;  // guarded by mu_
};

}  // namespace nv::transport::quic
